#ifndef ORVANDEL_SLAM_ENGINE_SLAM_STEP_H_
#define ORVANDEL_SLAM_ENGINE_SLAM_STEP_H_

// The mapping step (internal to the engine; others use slam_driver.h). One
// key-frame candidate at a time becomes a key frame of the map:
//
//  1. key-frame creation from the candidate (its map pose chained from the
//     previous key frame by the odometry's motion), its point cloud, AprilTag
//     detection;
//  2. ICP against the previous key frame's cloud (with `icpEnabled`), which
//     may replace the odometry constraint and the key frame's pose;
//  3. while placed in the map: re-recognition of an older place and loop
//     closure (or an ICP proximity closure), else pose optimisation against
//     the local map (tracking); while not placed (a loaded map, or lost in a
//     fixed one): relocalisation, whose failure discards the key frame;
//  4. bundle adjustment (local, or global after a loop closure), unless the
//     map is fixed;
//  5. the Result: the key frame and up to four predecessors with their map
//     poses and observations, and the map points the key frame sees;
//  6. the keep-or-drop decision on the previous key frame with map culling,
//     the alignment of a young map to the odometry (whose turn of the map
//     the Result's poses and points take too), the key-frame creator's
//     odometry-to-map correction, the mapper output and the debug map.
//
// Construction (on the first input), the shutdown (final optimisation, map
// save, final mapper output, key-frame dump) and the debug output are in
// slam_step_lifecycle.cpp and slam_step_debug.cpp.
//
// Visual loop closures walk the key-frame chain all the way back to the
// recognised key frame; `icpLoopClosureMaxSpan` bounds only the chain of an
// ICP proximity closure, whose registration constrains the new key frame
// against its immediate surroundings.

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "odometry/pipeline/slam.h"
#include "parameters/parameters.h"
#include "slam/engine/slam_driver.h"
#include "slam/features/key_frame_creator.h"
#include "slam/map/debug_publisher.h"
#include "slam/map/deduplicator.h"
#include "slam/map/map.h"
#include "slam/map/map_culling.h"
#include "slam/map/map_search.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/optimization/pose_optimizer.h"
#include "slam/recognition/april_tag.h"
#include "slam/recognition/landmark_localizer.h"
#include "slam/recognition/localizer.h"
#include "slam/recognition/re_recognition.h"
#include "slam/registration/icp.h"
#include "slam/registration/multiway_registration.h"

namespace api {
class OutputProcessor;
}
namespace reconstruction {
class Reconstruction;
}
namespace tracker {
class Frame;
}

namespace slam {

class Mapper;

// What the loop search of one step found; zeroed at the start of each step.
struct LoopClosureResult {
  bool found = false;  // the loop-closure optimiser accepted a loop
  const KeyFrame *matchKeyFrame = nullptr;
  bool hasRelativePose = false;  // the candidate was refined by ICP
  ICP::Result icp;
  bool proximityAttempted = false;
  bool proximityFound = false;
  KeyFrame *proximityKeyFrame = nullptr;
  ICP::Result proximityIcp;
};

class SyncSlamImpl final : public SyncSlam {
 public:
  // `loadedMap` (may be null): a map already read from `mapLoadPath`;
  // `loadedMapFile`: that file's bytes, when a fixed map is to be saved again
  // as a binary map (else empty).
  SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput,
               api::OutputProcessor *sink, DebugPublisher *debugPublisher,
               std::unique_ptr<Map> loadedMap, std::string loadedMapFile);
  // The shutdown.
  ~SyncSlamImpl() override;

  bool process(const Slam::Input &input, Slam::Result &result) override;

 private:
  struct Localization {
    bool mapLoaded = false;
    bool localized = true;
    bool everLocalized = false;
    std::uint32_t trackingFailures = 0;
    std::uint32_t recognitionMisses = 0;
  };
  struct PriorAlignment {
    Eigen::Vector3d firstPriorPosition = Eigen::Vector3d::Zero();
    std::int32_t state = 0;  // 0 no prior seen, 1 first prior stored, 2 aligned
  };

  // --- The step (slam_step.cpp) ---------------------------------------------
  bool relocalize(KeyFrame &kf, const Camera &firstCamera, bool icpRan, const cv::Mat *image,
                  LoopClosureResult &loop);
  void mergeRecognizedPoints();
  bool refineCandidate(KeyFrame &kf, LoopClosureResult &loop, util::SE3 &pose);
  void closeLoops(KeyFrame &kf, const Camera &firstCamera, const cv::Mat *image, bool icpRan,
                  LoopClosureResult &loop);
  void searchLoopClosure(KeyFrame &kf, const Camera &firstCamera, const cv::Mat *image, bool icpRan,
                         LoopClosureResult &loop);
  void detectProximity(KeyFrame &kf, LoopClosureResult &loop);
  bool localMapTracking(KeyFrame &kf, bool relocalizing);
  bool keyFrameDecision(const KeyFrame &kf) const;
  void dropKeyFrame(std::int32_t newestId, KeyFrame &k);
  Uncertainty linkUncertainty(const KeyFrame &kf) const;
  void addLoopClosureLink(const KeyFrame &kf, const KeyFrame &other, const util::SE3 &relativePose);
  void fillResult(const KeyFrame &kf, Slam::Result &result, bool trackingOk);
  bool resultLocalized(const KeyFrame &kf);
  void publishImage(int channel, const std::function<cv::Mat()> &make);

  // --- Lifecycle (slam_step_lifecycle.cpp) ------------------------------------
  void buildMapper(api::OutputProcessor *sink, const tracker::FrameSet &firstFrameSet);
  void loadMap(std::unique_ptr<Map> loadedMap);
  // A file of the shutdown that was not written: a warning, and the host
  // hears of it through the output delivery.
  void reportSaveFailure(const std::string &text);

  // --- Debug output (slam_step_debug.cpp) -----------------------------------
  void publishDebugMap(const KeyFrame &kf, const ICP::Result *icpResult,
                       const LoopClosureResult &loop);
  void publishMap(DebugPublisher &publisher, const KeyFrame &kf, const ICP::Result *icpResult,
                  const LoopClosureResult &loop);
  void publishDebugKeyFrame(const KeyFrame &keyFrame, DebugPublisher::KeyFrameFlags flags);
  void publishIcp(void (DebugPublisher::*publish)(bool, const Eigen::Matrix4d &,
                                                  const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                                                  const std::shared_ptr<const util::PointCloud> &,
                                                  const std::shared_ptr<const util::PointCloud> &),
                  const util::SE3 &base, const ICP::Result &icp);

  const odometry::SlamParameters &parameters;
  DebugPublisher *debugPublisher;
  api::OutputProcessor *sink;
  std::int32_t nextMapPointId = 1;
  // The first key-frame id of this session when a map was loaded (0: none).
  std::int32_t firstSessionKeyFrameId = 0;
  // The cameras of a loaded map, as read.
  std::vector<Camera> loadedCameras;
  // The loaded map's file, when it is to be saved again (see the constructor).
  const std::string loadedMapFile;

  // Components, in construction order.
  std::unique_ptr<KeyFrameCreator> keyFrameCreator;
  std::unique_ptr<PoseOptimizer> poseOptimizer;
  std::unique_ptr<BundleAdjuster> bundleAdjuster;
  std::unique_ptr<Deduplicator> deduplicator;
  std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
  std::unique_ptr<ReRecognition> reRecognition;
  std::unique_ptr<MapCulling> mapCulling;
  std::unique_ptr<MapSearch> mapSearch;
  std::unique_ptr<reconstruction::Reconstruction> reconstruction;
  std::unique_ptr<Map> map;
  std::unique_ptr<ICP> icp;
  std::unique_ptr<MultiwayRegistration> multiwayRegistration;
  std::unique_ptr<Mapper> mapper;
  std::unique_ptr<Localizer> localizer;
  std::unique_ptr<AprilTag> aprilTag;
  std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;

  Localization localization;
  PriorAlignment priorAlignment;
  std::uint64_t alignmentCount = 0;
  bool usePointCloudInput = false;
  Eigen::Matrix4d outputTransform = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d primaryCameraMatrix = Eigen::Matrix4d::Identity();

  // Per-step state shared by the step's operations.
  bool mapChanged = false;
  bool landmarkLocalized = false;

  // Debug state.
  // Also holds the loop-closure statistics of the step.
  ReRecognition::Result reRecognitionResult;
  IdSet localMapPoints;
  // The map points of the published key frame (a small set, looked up once
  // per map point of the debug map).
  IdSet publishedKeyFramePoints;
  std::vector<tracker::Frame *> cameraFrames;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_SLAM_STEP_H_
