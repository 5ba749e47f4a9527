#ifndef ORVANDEL_SLAM_ENGINE_LOOP_COUNTER_TEST_HELPER_H_
#define ORVANDEL_SLAM_ENGINE_LOOP_COUNTER_TEST_HELPER_H_

// A debug receiver for end-to-end runs and benchmarks that counts the loops
// the mapping step closes and keeps a digest of the map it is shown.

#include <Eigen/Core>
#include <cstdint>
#include <map>
#include <memory>
#include <opencv2/core.hpp>

#include "odometry/visual_update/debug_api.h"
#include "slam/map/debug_publisher.h"

namespace slam {
namespace engine_testing {

// Counts the loops the mapping step closes and folds the ids and flags of
// the published map points, key frames and key-frame links, in call order,
// into `digest` (to compare two builds' debug output); keeps the step
// summaries' count of loops and the last summary; with `keepLastMap`, the
// key-frame poses and map-point positions of the last map published;
// everything else it reports is dropped. With `mapWanted` cleared it asks for
// no map after the steps. Read the counts once the run has finished.
class LoopCounter : public slam::DebugPublisher {
 public:
  bool wants(int) override { return false; }
  bool wantsMap() override { return mapWanted; }
  void publishStepSummary(const StepSummary &summary) override {
    ++steps;
    if (summary.loopClosed) ++summaryLoops;
    lastSummary = summary;
  }
  void beginMap() override {
    keyFramePoses.clear();
    mapPointPositions.clear();
  }
  void publishMapPoint(int id, const Eigen::Vector3d &position, int flags) override {
    mix(1);
    mix(static_cast<std::uint64_t>(id));
    mix(static_cast<std::uint64_t>(flags));
    if (keepLastMap) mapPointPositions[id] = position;
  }
  void publishKeyFrame(int id, double, const Eigen::Matrix4d &pose,
                       const KeyFrameFlags &flags) override {
    mix(2);
    mix(static_cast<std::uint64_t>(id));
    mix(flags.to_ullong());
    if (keepLastMap && id >= 0) keyFramePoses[id] = pose;
  }
  void publishKeyFrameLink(int a, int b, int kind) override {
    mix(3);
    mix(static_cast<std::uint64_t>(a));
    mix(static_cast<std::uint64_t>(b));
    mix(static_cast<std::uint64_t>(kind));
  }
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

  bool mapWanted = true;
  bool keepLastMap = false;
  int loops = 0;
  int steps = 0;
  int summaryLoops = 0;
  StepSummary lastSummary;
  std::map<int, Eigen::Matrix4d> keyFramePoses;
  std::map<int, Eigen::Vector3d> mapPointPositions;
  std::uint64_t digest = 1469598103934665603ull;

 private:
  void mix(std::uint64_t value) { digest = (digest ^ value) * 1099511628211ull; }
};

class LoopCounterApi : public odometry::DebugAPI {
 public:
  slam::DebugPublisher *slamDebugPublisher() override { return &counter; }
  LoopCounter counter;
};

}  // namespace engine_testing
}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_LOOP_COUNTER_TEST_HELPER_H_
