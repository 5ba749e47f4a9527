#ifndef ORVANDEL_SLAM_MAP_DEBUG_PUBLISHER_H_
#define ORVANDEL_SLAM_MAP_DEBUG_PUBLISHER_H_

// The optional sink through which the mapping components report what they do,
// for display or inspection: the map after every step, key-frame links, point
// clouds and ICP results, re-recognition details, landmarks, progress stages
// and debug images on numbered channels. The engine holds no implementation:
// a host supplies one through the odometry's debug interface.
//
// A component given a null publisher skips all debug work, including the
// computation of what it would publish. Calls come only from the thread that
// runs the mapping step; which calls are made, with which arguments and in
// which order, is fixed by the components that make them.

#include <Eigen/Core>
#include <bitset>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "slam/map/map_records.h"

namespace util {
struct PointCloud;
}

namespace slam {

class DebugPublisher {
 public:
  // Image channels (`wants`, `publishImage`) and who publishes on them.
  enum Channel : int {
    kDetectorKeyPoints = 0,    // map-point creation: the detector's key points
    kCurrentKeyPoints = 1,     // map-point creation: current key points on the image
    kTriangulation = 2,        // map-point creation: two-view triangulation
    kReprojectionSearch = 3,   // map-point creation: reprojection search
    kReRecognition = 4,        // mapping step: re-recognition
    kLocalMapTracking = 5,     // mapping step: pose optimisation against the local map
    kSingleShotLocalizer = 6,  // mapping step: the single-shot localiser
  };

  // Progress markers (`setStage`).
  enum Stage : int {
    kLoopSearchStarted = 0,      // mapping step, before a loop-closure search
    kNoCandidates = 1,           // re-recognition
    kTooFewMatchInliers = 2,     // re-recognition: descriptor-match inliers
    kTooFewMatches = 3,          // re-recognition
    kVerificationFailed = 4,     // re-recognition
    kNoKeyFrameElected = 5,      // re-recognition
    kLoopSearchWithoutLoop = 6,  // mapping step
    kLoopFound = 7,              // mapping step
  };

  // Bits of the key-frame flags passed with `publishKeyFrame`; a pose that is
  // re-recognition's estimate carries all of them.
  static constexpr std::size_t kKeyFrameFlagCount = 11;
  using KeyFrameFlags = std::bitset<kKeyFrameFlagCount>;
  enum KeyFrameFlag : std::size_t {
    kKeyFrameInSlice = 0,       // in the bundle adjuster's last slice
    kKeyFrameConstant = 1,      // constant there
    kKeyFrameDiscarded = 2,     // the new key frame was discarded
    kKeyFrameOdometryPose = 4,  // the pose is the new key frame's odometry pose
    kKeyFrameGauge = 10,        // the slice's gauge key frame
  };

  // Bits of the map-point flags passed with `publishMapPoint`.
  enum MapPointFlag : int {
    kMapPointFewObservers = 1 << 0,  // fewer than 2 observers
    kMapPointInSlice = 1 << 1,       // in the bundle adjuster's last slice
    kMapPointConstant = 1 << 2,      // constant there
    kMapPointHasDescriptors = 1 << 3,
    kMapPointSeenByNewKeyFrame = 1 << 4,
    kMapPointInLocalMap = 1 << 5,         // in the new key frame's local map
    kMapPointCreatorFlag = 1 << 6,        // key-frame creator's debug query
    kMapPointRecognitionFlag = 1 << 7,    // re-recognition's debug query
    kMapPointPoseOptimizerFlag = 1 << 8,  // pose optimiser's flag query
    kMapPointPoseOptimizerOutlier = 1 << 9,
  };

  // Kinds of `publishKeyFrameLink`.
  enum LinkKind : int { kChainLink = 0, kCovisibilityLink = 1, kRecognitionLink = 2 };

  // Loop-closure statistics of one mapping step: filled by re-recognition and
  // the loop-closure optimiser (only when a publisher is present) and read by
  // the publisher with `publishRecognitionDebug`.
  struct CurrentLoopClosureStats {
    std::uint64_t keyFrameMapPointsWithDescriptors = 0;
    std::uint64_t candidateCount = 0;
    std::uint64_t descriptorMatchCount = 0;
    std::uint64_t ransacInlierCount = 0;
    std::uint64_t reprojectionMatchCount = 0;
    std::int32_t bestVotes = 0;
    std::uint64_t verifiedInlierCount = 0;
    double votedKeyFrameDistance = 0.0;
    bool refinedFirst = false;
    bool refinedSecond = false;
    bool attempted = false;
    std::uint64_t chainLength = 0;
    bool optimizationFailed = false;
    bool odometryLinksInvalid = false;
    double maxTiltDegrees = 0.0;
    // The loop solve's odometry constraints: their squared Mahalanobis
    // distances summed over the chain.
    double chainSquaredError = 0.0;
    bool loopClosed = false;
  };

  // One match of the loop-closure pose search, for display.
  struct RecognitionMatch {
    Eigen::Vector3f candidatePoint = Eigen::Vector3f::Zero();
    Eigen::Vector3f currentPoint = Eigen::Vector3f::Zero();
    // The candidate point mapped into the current key frame's map frame by
    // the found pose.
    Eigen::Vector3f mappedCandidatePoint = Eigen::Vector3f::Zero();
    bool inlier = false;
  };

  // The debug fields of a loop-closure pose search.
  struct RecognitionDebug {
    std::vector<RecognitionMatch> matches;
    Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
    // The pose search's debug list (indices of its inliers).
    std::vector<int> list;
    Eigen::Matrix4f firstMatrix = Eigen::Matrix4f::Identity();
    Eigen::Matrix4f secondMatrix = Eigen::Matrix4f::Identity();
    bool refinedFirst = false;
    bool refinedSecond = false;

    // Back to the state of a search that found nothing.
    void clear() { *this = RecognitionDebug(); }
  };

  // What the map holds after one mapping step: its committed key frames (of
  // them those read from a stored map) and map points, and whether the step
  // closed a loop (by re-recognition or by an ICP proximity search).
  struct StepSummary {
    std::size_t keyFrames = 0;
    std::size_t loadedKeyFrames = 0;
    std::size_t mapPoints = 0;
    bool loopClosed = false;
  };

  virtual ~DebugPublisher() = default;

  // True when the publisher wants the images of that channel.
  virtual bool wants(int channel) = 0;
  // Whether the whole map is wanted after every step (`beginMap` to
  // `endMap`). Publishing it costs the step time that grows with the map: a
  // publisher that only counts answers false and gets the step summary, the
  // stages and the images it wants.
  virtual bool wantsMap() { return true; }
  // After every step, before the map.
  virtual void publishStepSummary(const StepSummary &) {}
  virtual void beginMap() = 0;
  virtual void publishMapPoint(int id, const Eigen::Vector3d &position, int flags) = 0;
  // Id -2 stands for a pose that is not a key frame of the map. The matrix
  // is the key frame's map pose (camera to map), 4x4.
  virtual void publishKeyFrame(int id, double time, const Eigen::Matrix4d &pose,
                               const KeyFrameFlags &flags) = 0;
  virtual void publishKeyFrameLink(int a, int b, int kind) = 0;
  virtual void publishPointCloud(int keyFrameId,
                                 const std::shared_ptr<const util::PointCloud> &cloud) = 0;
  // ICP between consecutive key frames, of a re-recognition candidate, and
  // of a proximity search: success, three poses, and the two clouds.
  virtual void publishVioIcp(bool success, const Eigen::Matrix4d &first,
                             const Eigen::Matrix4d &second, const Eigen::Matrix4d &third,
                             const std::shared_ptr<const util::PointCloud> &cloudA,
                             const std::shared_ptr<const util::PointCloud> &cloudB) = 0;
  virtual void publishLoopClosureIcp(bool success, const Eigen::Matrix4d &first,
                                     const Eigen::Matrix4d &second, const Eigen::Matrix4d &third,
                                     const std::shared_ptr<const util::PointCloud> &cloudA,
                                     const std::shared_ptr<const util::PointCloud> &cloudB) = 0;
  virtual void publishProximityIcp(bool success, const Eigen::Matrix4d &first,
                                   const Eigen::Matrix4d &second, const Eigen::Matrix4d &third,
                                   const std::shared_ptr<const util::PointCloud> &cloudA,
                                   const std::shared_ptr<const util::PointCloud> &cloudB) = 0;
  virtual void publishLoopClosureLink(const Eigen::Vector3d &from, const Eigen::Vector3d &to,
                                      double weight) = 0;
  virtual void publishRecognitionDebug(const RecognitionDebug &debug,
                                       const CurrentLoopClosureStats &stats) = 0;
  virtual void setStage(int stage) = 0;
  virtual void publishPosePrior(const KeyFrameAttachment &attachment,
                                const Eigen::Matrix4d &keyFramePose) = 0;
  virtual void publishLandmark(const Eigen::Matrix4d &pose) = 0;
  virtual void publishLandmarkObservation(const Eigen::Matrix4d &landmarkPose,
                                          const Eigen::Matrix4d &observationPose) = 0;
  virtual void publishImage(int channel, const cv::Mat &image) = 0;
  virtual void endMap() = 0;
};

// Publishes an image of a channel only when there is a publisher, it wants
// the channel and the image exists (is not empty). True when published.
bool publishDebugImage(DebugPublisher *publisher, int channel, const cv::Mat &image);

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_DEBUG_PUBLISHER_H_
