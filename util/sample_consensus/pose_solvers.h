#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_POSE_SOLVERS_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_POSE_SOLVERS_H_

// Absolute-pose solvers of a calibrated camera (the minimal three-point one
// is in three_point_pose.h). Features are normalised image
// coordinates (x/z, y/z of the viewing ray, no distortion); every solution
// maps world into camera coordinates: x_camera = R * X + t.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <vector>

namespace theia {

// Least-squares pose from four or more matches (OpenCV's SQPnP, a globally
// optimal solver of the squared object-space error). Replaces the lists with
// the solutions found; false when there is none or fewer than four matches.
bool leastSquaresPnp(const std::vector<Eigen::Vector2d> &features,
                     const std::vector<Eigen::Vector3d> &points,
                     std::vector<Eigen::Quaterniond> *rotations,
                     std::vector<Eigen::Vector3d> *translations);

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_POSE_SOLVERS_H_
