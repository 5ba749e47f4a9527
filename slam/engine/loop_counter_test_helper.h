#ifndef ORVANDEL_SLAM_ENGINE_LOOP_COUNTER_TEST_HELPER_H_
#define ORVANDEL_SLAM_ENGINE_LOOP_COUNTER_TEST_HELPER_H_

// A debug receiver for end-to-end runs and benchmarks that only counts the
// loops the mapping step closes.

#include <Eigen/Core>
#include <memory>
#include <opencv2/core.hpp>

#include "odometry/visual_update/debug_api.h"
#include "slam/map/debug_publisher.h"

namespace slam {
namespace engine_testing {

// Counts the loops the mapping step closes; everything else it reports is
// dropped. Read `loops` once the run has finished.
class LoopCounter : public slam::DebugPublisher {
 public:
  bool wants(int) override { return false; }
  void beginMap() override {}
  void publishMapPoint(int, const Eigen::Vector3d &, int) override {}
  void publishKeyFrame(int, double, const Eigen::Matrix4d &, const KeyFrameFlags &) override {}
  void publishKeyFrameLink(int, int, int) override {}
  void publishPointCloud(int, const std::shared_ptr<const util::PointCloud> &) override {}
  void publishVioIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                     const Eigen::Matrix4d &, const std::shared_ptr<const util::PointCloud> &,
                     const std::shared_ptr<const util::PointCloud> &) override {}
  void publishLoopClosureIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                             const Eigen::Matrix4d &,
                             const std::shared_ptr<const util::PointCloud> &,
                             const std::shared_ptr<const util::PointCloud> &) override {}
  void publishProximityIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                           const Eigen::Matrix4d &, const std::shared_ptr<const util::PointCloud> &,
                           const std::shared_ptr<const util::PointCloud> &) override {}
  void publishLoopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &, double) override {}
  void publishRecognitionDebug(const RecognitionDebug &, const CurrentLoopClosureStats &) override {
  }
  void setStage(int stage) override {
    if (stage == kLoopFound) ++loops;
  }
  void publishPosePrior(const slam::KeyFrameAttachment &, const Eigen::Matrix4d &) override {}
  void publishLandmark(const Eigen::Matrix4d &) override {}
  void publishLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &) override {}
  void publishImage(int, const cv::Mat &) override {}
  void endMap() override {}

  int loops = 0;
};

class LoopCounterApi : public odometry::DebugAPI {
 public:
  slam::DebugPublisher *slamDebugPublisher() override { return &counter; }
  LoopCounter counter;
};

}  // namespace engine_testing
}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_LOOP_COUNTER_TEST_HELPER_H_
