/*
 * Records every DebugPublisher call as one line of text in `calls`, in call order, so a test can
 * compare the whole sequence at once. Each override builds its line from the operation name and
 * its id, flag or count arguments, and passes it to record. wants() both records the query and
 * answers it from wantedChannels. publishImage also keeps the image, and publishRecognitionDebug
 * keeps the latest stats. The state is held in public fields that a test reads directly and may
 * also reset.
 */
#ifndef ORVANDEL_SLAM_MAP_RECORDING_DEBUG_PUBLISHER_H_
#define ORVANDEL_SLAM_MAP_RECORDING_DEBUG_PUBLISHER_H_

// For tests: a debug publisher that records every call as one line of text
// (operation name and its main arguments) and keeps the values tests check
// most. Which channels it wants is set by the test.

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "slam/map/debug_publisher.h"

namespace slam {

class RecordingDebugPublisher : public DebugPublisher {
 public:
  // With the default empty set, wants answers false for every channel, but each query is still
  // recorded.
  explicit RecordingDebugPublisher(std::set<int> wantedChannels = {})
      : wantedChannels(std::move(wantedChannels)) {}

  bool wants(int channel) override {
    // The query is recorded before it is answered, so "wants 3" appears in calls whether or not
    // channel 3 is wanted.
    record("wants " + std::to_string(channel));
    return wantedChannels.count(channel) != 0;
  }
  void beginMap() override { record("beginMap"); }
  void publishMapPoint(int id, const Eigen::Vector3d &, int flags) override {
    record("mapPoint " + std::to_string(id) + " " + std::to_string(flags));
  }
  void publishKeyFrame(int id, double, const Eigen::Matrix4d &,
                       const KeyFrameFlags &flags) override {
    // The flags go through their own to_string, so the line carries them in full, after the id.
    record("keyFrame " + std::to_string(id) + " " + flags.to_string());
  }
  void publishKeyFrameLink(int a, int b, int kind) override {
    record("keyFrameLink " + std::to_string(a) + " " + std::to_string(b) + " " +
           std::to_string(kind));
  }
  void publishPointCloud(int keyFrameId, const std::shared_ptr<const util::PointCloud> &) override {
    record("pointCloud " + std::to_string(keyFrameId));
  }
  void publishVioIcp(bool success, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                     const Eigen::Matrix4d &, const std::shared_ptr<const util::PointCloud> &,
                     const std::shared_ptr<const util::PointCloud> &) override {
    // std::to_string on a bool takes the int overload, so success prints as 1 or 0, e.g. "vioIcp
    // 1".
    record("vioIcp " + std::to_string(success));
  }
  void publishLoopClosureIcp(bool success, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                             const Eigen::Matrix4d &,
                             const std::shared_ptr<const util::PointCloud> &,
                             const std::shared_ptr<const util::PointCloud> &) override {
    record("loopClosureIcp " + std::to_string(success));
  }
  void publishProximityIcp(bool success, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                           const Eigen::Matrix4d &, const std::shared_ptr<const util::PointCloud> &,
                           const std::shared_ptr<const util::PointCloud> &) override {
    record("proximityIcp " + std::to_string(success));
  }
  void publishLoopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &,
                              double weight) override {
    std::ostringstream line;
    // Written through a stream rather than std::to_string, so the weight uses default stream
    // formatting: 0.5 gives "loopClosureLink 0.5", not "0.500000".
    line << "loopClosureLink " << weight;
    record(line.str());
  }
  void publishRecognitionDebug(const RecognitionDebug &debug,
                               const CurrentLoopClosureStats &stats) override {
    // Only the most recent call's stats survive; the line itself holds just the match count and
    // loopClosed.
    lastStats = stats;
    record("recognitionDebug " + std::to_string(debug.matches.size()) + " " +
           std::to_string(stats.loopClosed));
  }
  void setStage(int stage) override { record("stage " + std::to_string(stage)); }
  void publishPosePrior(const KeyFrameAttachment &attachment, const Eigen::Matrix4d &) override {
    record("posePrior " + std::to_string(attachment.kind));
  }
  void publishLandmark(const Eigen::Matrix4d &) override { record("landmark"); }
  void publishLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &) override {
    record("landmarkObservation");
  }
  void publishImage(int channel, const cv::Mat &image) override {
    // Images are appended in call order, so images[i] is the i-th published image, whatever its
    // channel.
    images.push_back(image);
    record("image " + std::to_string(channel));
  }
  void endMap() override { record("endMap"); }

  // wants reads this on every call, so a test may change it after construction.
  std::set<int> wantedChannels;
  std::vector<std::string> calls;
  std::vector<cv::Mat> images;
  CurrentLoopClosureStats lastStats;

 private:
  // Every override ends here; lines are only ever appended, never cleared by the publisher.
  void record(std::string line) { calls.push_back(std::move(line)); }
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_RECORDING_DEBUG_PUBLISHER_H_
