#ifndef ORVANDEL_ODOMETRY_PIPELINE_NEXT_GEN_VIO_ADAPTER_H_
#define ORVANDEL_ODOMETRY_PIPELINE_NEXT_GEN_VIO_ADAPTER_H_

// The key-frame back end's read view (vio_adapter.h). There is no filter to
// ask: the adapter answers from a copy of the engine's latest output. Its
// poses count only while that output says tracking (status label 2);
// otherwise every camera matrix is the identity and there are no trail
// poses. Track points come from the output's point list whatever the status
// (the triangulation flag and the distance limits of trackPoint are not
// used). A trail index outside the output's trail throws std::out_of_range.

#include <Eigen/Core>
#include <memory>

#include "odometry/pipeline/output.h"
#include "odometry/pipeline/vio_adapter.h"

namespace odometry {

class NextGenVioAdapter : public VioAdapter {
 public:
  // Makes the engine's prediction at time t the current pose and the
  // previous current pose the only trail pose, so that the tracker's
  // previous and current camera poses follow the IMU prediction. The time
  // inside the current pose record stays that of the engine's output.
  virtual void setPredictedPose(double t, const Eigen::Vector3d &position,
                                const Eigen::Vector4d &orientation) = 0;
  // Copies the output (sharing what it holds by pointer) and indexes its
  // points by track id; a later point with the same id wins, points without
  // a track (negative ids) are left out.
  virtual void setOutput(const Output &output) = 0;

  static std::unique_ptr<NextGenVioAdapter> create();
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_NEXT_GEN_VIO_ADAPTER_H_
