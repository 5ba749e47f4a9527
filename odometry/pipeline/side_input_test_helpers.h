#ifndef ORVANDEL_ODOMETRY_PIPELINE_SIDE_INPUT_TEST_HELPERS_H_
#define ORVANDEL_ODOMETRY_PIPELINE_SIDE_INPUT_TEST_HELPERS_H_

// Shared by the tests of the odometry's side inputs (external poses, GNSS,
// lidar, point clouds, pose priors): what the filter tests of the absolute
// updates use, and a read view over known trail poses.

#include <algorithm>
#include <cmath>
#include <vector>

#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/filter_run_test_helpers.h"
#include "testing/trajectory.h"
#include "util/filter_pose.h"

namespace odometry {
namespace test {

// A read view over known poses: poses[0] is the current pose (index -1),
// poses[i + 1] trail pose i, newest first.
class PoseListAdapter : public VioAdapter {
 public:
  struct Pose {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);  // filter quaternion
  };

  // Trail poses at the given times (any order), truth from the trajectory.
  static PoseListAdapter fromTrajectory(const testing_support::Trajectory &trajectory,
                                        std::vector<double> times) {
    std::sort(times.begin(), times.end(), [](double a, double b) { return a > b; });
    PoseListAdapter adapter;
    for (double t : times) {
      const testing_support::TrajectoryState s = trajectory.at(t);
      adapter.poses.push_back({t, s.position, s.filterQuaternion()});
    }
    return adapter;
  }

  bool hasPoses() const override { return true; }
  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &x) const override {
    return util::poseMatrix(posePosition(-1), poseOrientation(-1)) * x.inverse();
  }
  Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &x) const override {
    return util::poseMatrix(posePosition(0), poseOrientation(0)) * x.inverse();
  }
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &x) const override {
    return util::worldToCameraMatrix(posePosition(-1), poseOrientation(-1), x);
  }
  Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &x) const override {
    return util::worldToCameraMatrix(posePosition(0), poseOrientation(0), x);
  }
  bool trackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override {
    return false;
  }
  int poseCount() const override { return static_cast<int>(poses.size()) - 1; }
  Eigen::Vector3d posePosition(int i) const override { return pose(i).position; }
  Eigen::Vector4d poseOrientation(int i) const override { return pose(i).orientation; }
  double poseTime(int i) const override { return pose(i).time; }
  int poseFrameId(int i) const override { return i; }
  int nearestPose(double t) const override {
    std::size_t best = 0;
    for (std::size_t k = 1; k < poses.size(); ++k) {
      if (std::abs(poses[k].time - t) < std::abs(poses[best].time - t)) best = k;
    }
    return static_cast<int>(best) - 1;
  }

  std::vector<Pose> poses;

 private:
  const Pose &pose(int i) const { return poses.at(static_cast<std::size_t>(i + 1)); }
};

}  // namespace test
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_SIDE_INPUT_TEST_HELPERS_H_
