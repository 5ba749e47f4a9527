#ifndef ORVANDEL_ODOMETRY_PIPELINE_COORDINATE_TRANSFORMER_H_
#define ORVANDEL_ODOMETRY_PIPELINE_COORDINATE_TRANSFORMER_H_

// The frame that outputs are expressed in. The filter runs in its own world
// frame; the mapping hand-over may move the output frame (when it aligns the
// odometry to a map) by writing the two transforms here. Outputs are filled
// from a second, small filter that holds a rigidly moved copy of the main
// filter's inertial state, so the output covariances are in the output frame
// too.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/output.h"
#include "parameters/parameters.h"
#include "util/allocator.h"

namespace odometry {

struct CoordinateTransformer {
  // Keeps a copy of the parameters with a one-pose trail for its filter.
  explicit CoordinateTransformer(const Parameters &parameters);

  const Parameters *parameters;
  // Applied on the right of world-to-camera matrices of poses.
  Eigen::Matrix4d poseTransform = Eigen::Matrix4d::Identity();
  // Applied to output points.
  Eigen::Matrix4d pointTransform = Eigen::Matrix4d::Identity();
  // The first frame's IMU-to-camera matrix, refreshed on every frame set.
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  bool imuToCameraSet = false;
  // Pose trails of outputs, pool "coordinate transformer pose trail".
  util::Allocator<std::vector<Output::PoseTrailPose>> poseTrailPool;
  Eigen::VectorXd inertialMean;
  Eigen::MatrixXd inertialCovariance;

 private:
  Parameters outputParameters_;

 public:
  std::unique_ptr<EKF> outputFilter;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_COORDINATE_TRANSFORMER_H_
