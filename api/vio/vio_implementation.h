#ifndef ORVANDEL_API_VIO_VIO_IMPLEMENTATION_H_
#define ORVANDEL_API_VIO_VIO_IMPLEMENTATION_H_

// The one implementation of the Vio. Every input runs on the caller's
// thread: it is recorded first (with a recording folder), a recording-only
// session stops there, and otherwise the input reaches the odometry; there is
// no queue in this layer. Outputs come back on the odometry's thread, are
// converted into public outputs, recorded and delivered on the output
// thread.
//
// After shutdown every input does nothing. Destruction shuts down first,
// then closes the recording, so the outputs produced while the odometry stops
// are still recorded and delivered.

#include <memory>
#include <vector>

#include "api/vio/builder_data.h"
#include "api/vio/internal_api.h"
#include "parameters/camera_calibration.h"

namespace api {

// The session of `record`, taking the front end over, with the parsed
// cameras. Throws std::invalid_argument for settings it cannot run with.
std::unique_ptr<InternalAPI> createVioImplementation(const DebugParameters &record,
                                                     std::unique_ptr<orvandel::Frontend> frontend,
                                                     const std::vector<CameraCalibration> &cameras);

}  // namespace api

#endif  // ORVANDEL_API_VIO_VIO_IMPLEMENTATION_H_
