#ifndef ORVANDEL_ODOMETRY_PIPELINE_FILTER_OUTPUT_H_
#define ORVANDEL_ODOMETRY_PIPELINE_FILTER_OUTPUT_H_

#include <memory>
#include <vector>

#include "odometry/pipeline/output.h"

namespace odometry {

class EKF;
class TrackWindow;

// Copies the filter's current pose, velocity, covariances, biases,
// accelerometer scale and their variances into `out`, empties `trail` (when
// given) and refills it with the filter's trail poses that have a window
// entry, makes it the output's pose trail, and sets the angular velocity
// between trail pose 0 and the current pose over the time between window
// entries 1 and 0 (zero with fewer than two entries).
void fillOutputFromFilter(Output &out, const EKF &filter, const TrackWindow &window,
                          std::shared_ptr<std::vector<Output::PoseTrailPose>> trail);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_FILTER_OUTPUT_H_
