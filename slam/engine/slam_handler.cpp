/*
 * Hands the odometry's key-frame candidates to a mapping driver and applies the mapping results
 * back to the odometry, one frame at a time through SlamHandlerImpl::process. Each frame updates
 * the camera poses, buffers lidar sweeps, may take the frame as a candidate (a pooled Input filled
 * with the tracker output and per-track depths), hands over candidates that are delayFrames old
 * together with a pose trail, a lidar cloud and a pose prior, and then takes the results that are
 * due. An applied result feeds the matched key frames into the visual update, may replace the
 * map-to-odometry transforms held by the CoordinateTransformer, and rebuilds the map points and
 * the track lookup that the accessors return. The free functions check the mapping parameters
 * before a handler is built, and turn the filter's covariance into the trail's per-step
 * uncertainties.
 */
#include "slam/engine/slam_handler.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/back_end.h"
#include "odometry/pipeline/coordinate_transformer.h"
#include "odometry/pipeline/external_pose_state.h"
#include "odometry/pipeline/gnss_state.h"
#include "odometry/pipeline/point_cloud_handler.h"
#include "odometry/pipeline/pose_prior.h"
#include "odometry/pipeline/synced_sample.h"
#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/visual_update.h"
#include "parameters/parameters.h"
#include "slam/engine/slam_driver.h"
#include "slam/features/image_pyramid.h"
#include "slam/optimization/problem_adapter.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/image.h"
#include "util/filter_pose.h"
#include "util/logging.h"

namespace slam {
namespace {

using odometry::SlamHandler;

// Lidar sweeps kept for the key frames' clouds.
constexpr std::size_t kLidarSamplesKept = 15;

using InputStore = util::Allocator<Slam::Input>;

// The hand-over's pool of inputs lives in the back end's resources, so that
// it outlives a reset of the back end (results may still refer to inputs).
std::shared_ptr<InputStore> inputStoreOf(odometry::SessionResources &resources) {
  // The pool is made on first use; every later handler built on the same resources gets the same
  // pool back.
  if (!resources.slamInputStore) {
    resources.slamInputStore = std::shared_ptr<InputStore>(Slam::makeInputStore());
  }
  return std::static_pointer_cast<InputStore>(resources.slamInputStore);
}

// Pooled inputs are reused, so every part of the cloud is emptied, the centroid included;
// otherwise a new key frame would carry an older frame's points.
void clearCloud(util::PointCloud &cloud) {
  cloud.points.clear();
  cloud.normals.clear();
  cloud.colors.clear();
  cloud.centroid.setZero();
}

// The result as the odometry's records carry it (map coordinates).
std::shared_ptr<odometry::SlamResult> odometryResultOf(const Slam::Result &result) {
  // Copies field by field; of each observation only the pixel position (x, y) is kept as a key
  // point, and the map point's observation index pairs are widened to 64 bits.
  auto out = std::make_shared<odometry::SlamResult>();
  out->valid = result.localized;
  out->icpSucceeded = result.icpApplied;
  out->mesh = result.mesh;
  out->keyFrames.reserve(result.keyFrames.size());
  for (const Slam::Result::KeyFrame &k : result.keyFrames) {
    odometry::SlamKeyFrame keyFrame;
    keyFrame.frameId = k.frameNumber;
    keyFrame.worldToCamera = k.worldToCamera;
    keyFrame.keyPoints.reserve(k.observations.size());
    for (const Slam::Result::Observation &o : k.observations) {
      keyFrame.keyPoints.emplace_back(o.x, o.y);
    }
    out->keyFrames.push_back(std::move(keyFrame));
  }
  out->mapPoints.reserve(result.mapPoints.size());
  for (const Slam::Result::MapPoint &m : result.mapPoints) {
    odometry::SlamMapPoint point;
    point.id = m.id;
    point.trackId = m.trackId;
    point.position = m.position;
    for (const auto &[keyFrame, keyPoint] : m.observations) {
      point.observations.push_back(
          {static_cast<std::uint64_t>(keyFrame), static_cast<std::uint64_t>(keyPoint)});
    }
    out->mapPoints.push_back(std::move(point));
  }
  return out;
}

// Holds the state shared between frames: candidates waiting out delayFrames, results waiting in
// the driver, and the map points of the last applied result.
class SlamHandlerImpl final : public SlamHandler {
 public:
  // A candidate interval of 0 starts in every-frame mode; isCandidate can also switch this on
  // later, and it is never switched off.
  SlamHandlerImpl(odometry::SessionResources &resources,
                  odometry::CoordinateTransformer &coordinateTransformer,
                  odometry::PointCloudHandler &pointCloudHandler, std::unique_ptr<Slam> driver)
      : parameters_(*resources.parameters),
        resources_(resources),
        coordinateTransformer_(coordinateTransformer),
        pointCloudHandler_(pointCloudHandler),
        inputStore_(inputStoreOf(resources)),
        everyFrameMode_(parameters_.slam.keyframeCandidateInterval == 0),
        trackToMapPoint_(8),
        driver_(std::move(driver)) {
    // Together with the 8 initial buckets, this makes the table grow as soon as it holds more
    // entries than buckets.
    trackToMapPoint_.max_load_factor(1.0f);
  }

  ~SlamHandlerImpl() override {
    // Results still pending are waited for and discarded; only then may the
    // driver (and with it the mapping's shutdown) go.
    for (Pending &pending : pendingResults_) {
      try {
        pending.result->future.wait();
      } catch (...) {
      }
    }
    // By now every pending future is ready, so clearing the handles cannot leave a waiter behind.
    pendingResults_.clear();
    driver_.reset();
  }

  bool process(const FrameContext &frame, bool &candidateTaken) override;
  const std::vector<odometry::SlamMapPoint> &mapPoints() const override { return mapPoints_; }
  const std::unordered_map<int32_t, int32_t> &trackToMapPoint() const override {
    return trackToMapPoint_;
  }
  std::shared_ptr<const odometry::SlamResult> latestResult() const override { return latest_; }
  bool isLocalized() const override { return localized_; }
  // With the driver from createSlam, the step is built with the publisher stored at its first
  // input, so connecting after that point no longer reaches it.
  void connectDebugAPI() override {
    if (odometry::DebugAPI *debug = resources_.connectedDebugApi()) {
      driver_->setDebugPublisher(debug->slamDebugPublisher());
    }
  }

 private:
  // The frame number is kept beside the input so that handOver can measure its age without reading
  // the input.
  struct Candidate {
    int32_t frameNumber = 0;
    std::shared_ptr<Slam::Input> input;
  };
  // The frame number is used by takeResults to decide when the result falls due.
  struct Pending {
    int32_t frameNumber = 0;
    std::shared_ptr<Slam::AsyncResult> result;
  };

  void bufferLidar(const FrameContext &frame);
  bool isCandidate(const FrameContext &frame);
  void takeCandidate(const FrameContext &frame);
  void handOver(const FrameContext &frame);
  void buildPoseTrail(const FrameContext &frame, int32_t candidateFrame, Slam::Input &input);
  void fillCloudAndPrior(const FrameContext &frame, Slam::Input &input);
  bool takeResults(const FrameContext &frame);
  bool applyResult(const FrameContext &frame, Slam::AsyncResult &handle);
  void alignToMap(const FrameContext &frame, const Slam::Result &result);
  bool correctsOwnOdometry(const FrameContext &frame) const;
  bool plausibleCorrection(const FrameContext &frame, const Eigen::Vector3d &change);
  Eigen::Matrix4d trailWorldToCamera(const odometry::EKF &filter, int poseIndex) const;

  const odometry::Parameters &parameters_;
  odometry::SessionResources &resources_;
  odometry::CoordinateTransformer &coordinateTransformer_;
  odometry::PointCloudHandler &pointCloudHandler_;
  std::shared_ptr<InputStore> inputStore_;
  // Once true, every frame that passes the other checks of isCandidate is on the grid.
  bool everyFrameMode_;
  std::vector<odometry::SlamMapPoint> mapPoints_;
  std::shared_ptr<const odometry::SlamResult> latest_;
  // Maps a track id to the index of its point in mapPoints_; it is rebuilt from scratch on each
  // applied result.
  std::unordered_map<int32_t, int32_t> trackToMapPoint_;
  std::deque<Candidate> pendingCandidates_;
  std::deque<Pending> pendingResults_;
  bool localized_ = false;
  // Outputs follow the map since a first result was applied.
  bool aligned_ = false;
  // The last result's correction was refused (warned once per run of them).
  bool refusingCorrections_ = false;
  // Scratch lists for applyResult, cleared on each call and kept as members so their storage is
  // reused.
  std::vector<odometry::SlamKeyFrameMatch> matches_;
  std::vector<int32_t> matchedFrames_;
  odometry::LidarSampleList lidarSamples_;
  std::unique_ptr<Slam> driver_;
};

// The order matters: camera poses are refreshed before the candidate's depths are computed, and
// candidates are handed over before results are taken, so that with no delay a frame can be
// submitted and then taken in the same call. Returns whether a result was applied on this frame.
bool SlamHandlerImpl::process(const FrameContext &frame, bool &candidateTaken) {
  frame.adapter->updateCameraPoses(*frame.frames);
  bufferLidar(frame);
  candidateTaken = false;
  if (isCandidate(frame)) {
    takeCandidate(frame);
    candidateTaken = true;
  }
  tracker::FrameSet &frameSet = *frame.sample->frameSet;
  const odometry::TrackerParameters &tracker = parameters_.tracker;
  // Key-frame clouds are coloured for candidates, or for every frame when pointCloudsForAllFrames
  // is set; depth is prepared only for a candidate with a stereo cloud on rectified or undistorted
  // images.
  if (candidateTaken || tracker.pointCloudsForAllFrames) {
    if (candidateTaken && tracker.computeStereoPointCloud &&
        (tracker.useRectification || tracker.undistortImages)) {
      pointCloudHandler_.prepareDepth(frameSet);
    }
    pointCloudHandler_.colorKeyFrameCloud(frameSet, *frame.frames);
  }
  handOver(frame);
  return takeResults(frame);
}

void SlamHandlerImpl::bufferLidar(const FrameContext &frame) {
  // A negative model filter keeps sweeps of every model.
  const int model = parameters_.odometry.lidarModelFilter;
  for (const auto &sweep : frame.sample->lidarSamples) {
    if (model < 0 || sweep->model == model) lidarSamples_.push_back(sweep);
  }
  const odometry::EKF &filter = *frame.filter;
  // Sweeps older than the second-newest-from-the-end pose of the filter's trail can no longer be
  // placed and are dropped from the front; after that only the newest kLidarSamplesKept remain, so
  // a burst of 20 sweeps leaves 15.
  const double oldest = filter.poseTime(filter.trailSize() - 2);
  while (!lidarSamples_.empty() && oldest > lidarSamples_.front()->time) {
    lidarSamples_.erase(lidarSamples_.begin());
  }
  while (lidarSamples_.size() > kLidarSamplesKept) lidarSamples_.erase(lidarSamples_.begin());
}

bool SlamHandlerImpl::isCandidate(const FrameContext &frame) {
  const odometry::SlamParameters &slam = parameters_.slam;
  const tracker::FrameSet &frameSet = *frame.sample->frameSet;
  // A frame counts as having an image if it has tracking frames or a bitmap in its first image; a
  // frame with neither but with descriptors still qualifies, and one without descriptors either
  // forces every-frame mode.
  bool hasImage =
      frameSet.hasTrackingFrames() || (frameSet.images[0] && frameSet.images[0]->hasBitmap());
  if (!hasImage) {
    hasImage = frameSet.usesDescriptors();
    if (!hasImage) everyFrameMode_ = true;
  }
  if (everyFrameMode_ && frameSet.usesDescriptors()) util::warn("Switching SLAM mode.\n");
  const std::uint32_t n = slam.keyframeCandidateInterval;
  // For example, with an interval of 3, frames 0, 3, 6 … are on the grid; with 0 (every-frame
  // mode) all frames are.
  const bool onGrid =
      everyFrameMode_ || (n > 0 && static_cast<std::uint32_t>(frameSet.frameNumber) % n == 0);
  // A frame not kept by the odometry still qualifies when results are neither delayed nor waited
  // for and the interval is at most 1.
  const bool eligible =
      frame.keepFrame || (slam.delayFrames + slam.waitForResultsFrames == 0 && n <= 1);
  // A limit of 0 means no limit. Otherwise a candidate may still be taken while the count equals
  // the limit, so with a limit of 2 up to three results can be pending.
  const bool room =
      slam.maxPendingSlamResults == 0 || pendingResults_.size() <= slam.maxPendingSlamResults;
  // The frame's status label must equal 2; handOver applies the same test before submitting.
  return eligible && onGrid && frame.statusLabel == 2 && hasImage && room;
}

void SlamHandlerImpl::takeCandidate(const FrameContext &frame) {
  const tracker::FrameSet &frameSet = *frame.sample->frameSet;
  // The input comes from the pool, so every field is reset here, not just the ones this candidate
  // sets.
  std::shared_ptr<Slam::Input> input = inputStore_->acquire();
  input->poseTrail.clear();
  input->trackerOutput = *frame.trackerOutput;
  input->frameSet = frame.sample->frameSet;
  input->externalPoseActive = frame.externalPoses && frame.externalPoses->isAligned();
  input->frameNumber = frameSet.frameNumber;
  input->posePrior = odometry::PosePrior();
  clearCloud(input->pointCloud);
  // The distance from each track's camera to the odometry's point of the
  // track: the key frame places new map points there.
  const std::vector<tracker::Frame *> &frames = *frame.frames;
  // Each track's depth starts at -1 (no depth) and stays so when its camera index is out of range
  // or the odometry has no point for it in range. For example, a point at (3, 4, 0) seen from a
  // camera at the origin gets depth 5.
  for (tracker::Feature &feature : input->trackerOutput.features) {
    Eigen::Vector3d point;
    feature.depth = -1.0f;
    const int camera = feature.cameras[0];
    if (camera < 0 || camera >= static_cast<int>(frames.size())) continue;
    if (!odometry::VioAdapter::trackPointInRange(*frame.adapter, feature.id, parameters_, false,
                                                 point)) {
      continue;
    }
    const Eigen::Matrix4d cameraToWorld =
        frame.adapter->cameraToWorld(frames[std::size_t(camera)]->getImuToCamera());
    feature.depth = static_cast<float>((point - cameraToWorld.block<3, 1>(0, 3)).norm());
  }
  // The track window records the candidate's frame id; handOver drops ids older than each
  // candidate it hands over.
  frame.window->addSlamFrameId(frameSet.frameNumber);
  pendingCandidates_.push_back({frameSet.frameNumber, std::move(input)});
}

void SlamHandlerImpl::handOver(const FrameContext &frame) {
  const int32_t current = frame.sample->frameSet->frameNumber;
  const std::int64_t delay = parameters_.slam.delayFrames;
  // A candidate is handed over once its age reaches delayFrames: with a delay of 2, candidate 10
  // leaves at frame 12, and with no delay it leaves on the frame that took it. The status test
  // uses the current frame's status, not the candidate's.
  while (!pendingCandidates_.empty() &&
         std::int64_t(current) - pendingCandidates_.front().frameNumber >= delay) {
    Candidate candidate = std::move(pendingCandidates_.front());
    pendingCandidates_.pop_front();
    frame.window->dropSlamFrameIdsBefore(candidate.frameNumber);
    // A candidate whose tracking broke down meanwhile is not mapped.
    if (frame.statusLabel != 2) continue;
    buildPoseTrail(frame, candidate.frameNumber, *candidate.input);
    // The candidate's frame has left the trail: nothing to map it from.
    if (candidate.input->poseTrail.empty()) continue;
    fillCloudAndPrior(frame, *candidate.input);
    // The handle is kept in submission order; takeResults relies on this order and reads the front
    // first.
    pendingResults_.push_back(
        {candidate.frameNumber, driver_->process(std::move(candidate.input))});
  }
}

Eigen::Matrix4d SlamHandlerImpl::trailWorldToCamera(const odometry::EKF &filter,
                                                    int poseIndex) const {
  // Trail poses are meaningless before the IMU-to-camera transform is known, so this is required.
  ORVANDEL_CHECK(coordinateTransformer_.imuToCameraSet);
  return util::worldToCameraMatrix(filter.posePosition(poseIndex),
                                   filter.poseOrientation(poseIndex),
                                   coordinateTransformer_.imuToCamera);
}

void SlamHandlerImpl::buildPoseTrail(const FrameContext &frame, int32_t candidateFrame,
                                     Slam::Input &input) {
  const odometry::EKF &filter = *frame.filter;
  const odometry::TrackWindow &window = *frame.window;
  const double scale = trailUncertaintyScale(parameters_);
  // Only poses present in both the track window and the filter's trail are used; window entry 0 is
  // skipped, so entry w maps to trail pose w - 1.
  const int n = std::min(window.frameCount(), filter.trailSize());
  input.poseTrail.clear();
  for (int w = 1; w < n; ++w) {
    const int i = w - 1;
    // With a delay, window entries newer than the candidate are left out, so the trail starts at
    // the candidate's frame or earlier.
    if (parameters_.slam.delayFrames != 0 && window.frameId(w) > candidateFrame) continue;
    Slam::Input::PoseTrailEntry entry;
    // Each entry except the last gets the uncertainty of its pose relative to the next one; the
    // last keeps the default.
    if (w + 1 < n) {
      const std::array<double, 18> u = relativePoseUncertainty(filter, i, scale);
      std::copy(u.begin(), u.end(), entry.uncertainty.begin());
    }
    // Window entry 1 is the frame just processed: the current pose.
    const int poseIndex = i == 0 ? -1 : i;
    entry.pose = trailWorldToCamera(filter, poseIndex);
    entry.time = filter.poseTime(poseIndex);
    entry.frameNumber = i == 0 ? frame.sample->frameSet->frameNumber : window.frameId(w);
    input.poseTrail.push_back(entry);
  }
}

void SlamHandlerImpl::fillCloudAndPrior(const FrameContext &frame, Slam::Input &input) {
  // handOver only calls this when the trail is not empty. The first trail entry gives the time,
  // pose and frame number that the lidar cloud and the prior are taken at.
  const Slam::Input::PoseTrailEntry &first = input.poseTrail.front();
  clearCloud(input.pointCloud);
  if (!lidarSamples_.empty()) {
    // Camera poses are refreshed again because the lidar processing reads them from the adapter.
    frame.adapter->updateCameraPoses(*frame.frames);
    pointCloudHandler_.processLidar(*frame.adapter, lidarSamples_, input.pointCloud,
                                    static_cast<unsigned>(first.frameNumber), first.time,
                                    first.pose);
  }
  odometry::ExternalPosePriorInput prior;
  prior.adapter = frame.adapter;
  prior.keyFrameMode = false;
  prior.frames = frame.frames;
  prior.parameters = &parameters_;
  // Both sources are queried before choosing; an external pose is preferred, and a GNSS fix is
  // used only when no pose sample is found.
  const std::unique_ptr<odometry::SampleSync::PoseSample> pose =
      frame.externalPoses ? frame.externalPoses->takeNearestSample(first.time) : nullptr;
  const std::unique_ptr<odometry::GnssSample> fix =
      frame.gnss ? frame.gnss->takeNearestSample(first.time) : nullptr;
  if (pose) {
    prior.sample = pose.get();
    odometry::makeExternalPosePrior(input.posePrior, prior);
  } else if (fix) {
    // The fix becomes a position-only pose sample in its ENU position and covariance, marked as
    // GNSS for the prior.
    odometry::SampleSync::PoseSample fixPose;
    fixPose.time = fix->time;
    fixPose.position = fix->enuPosition;
    fixPose.positionCovariance = fix->covariance;
    prior.sample = &fixPose;
    prior.isGnss = true;
    odometry::makeExternalPosePrior(input.posePrior, prior);
  }
}

bool SlamHandlerImpl::takeResults(const FrameContext &frame) {
  const odometry::SlamParameters &slam = parameters_.slam;
  const int32_t current = frame.sample->frameSet->frameNumber;
  // In frame-count mode a result falls due delayFrames + waitForResultsFrames after its candidate:
  // with 2 and 3, candidate 10's result is taken at frame 15, and get() then blocks until the
  // driver has finished it.
  const std::int64_t due = std::int64_t(slam.delayFrames) + slam.waitForResultsFrames;
  bool applied = false;
  while (!pendingResults_.empty()) {
    Pending &front = pendingResults_.front();
    if (slam.applySlamResultsWhenReady) {
      // In when-ready mode the front is only polled; a result not yet ready stops the loop, so
      // later results are never applied ahead of earlier ones.
      if (front.result->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return applied;
      }
    } else if (std::int64_t(current) - front.frameNumber < due) {
      return applied;
    }
    // Only the first result applied in a call takes effect; later due ones
    // are consumed.
    Pending taken = std::move(front);
    pendingResults_.pop_front();
    if (applied) {
      // Consumed results still go through get(), so an exception stored by the step is thrown from
      // here as well.
      taken.result->future.get();
    } else {
      // A result that matches no window frame leaves applied false, so the next due result still
      // gets its turn.
      applied = applyResult(frame, *taken.result);
    }
  }
  return applied;
}

bool SlamHandlerImpl::applyResult(const FrameContext &frame, Slam::AsyncResult &handle) {
  // get() rethrows an exception that the step stored for this input.
  const std::shared_ptr<Slam::Result> taken = handle.future.get();
  const Slam::Result &result = *taken;
  odometry::TrackWindow &window = *frame.window;
  matches_.clear();
  matchedFrames_.clear();
  // Key frames whose frame has already left the track window are skipped; the result only counts
  // if at least one frame still matches.
  for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
    const int32_t frameNumber = result.keyFrames[k].frameNumber;
    const int w = window.findFrame(frameNumber);
    if (w < 0) continue;
    matches_.push_back({w, static_cast<int64_t>(k), frameNumber});
    matchedFrames_.push_back(frameNumber);
  }
  if (matches_.empty()) return false;
  localized_ = result.localized;

  std::shared_ptr<odometry::SlamResult> converted = odometryResultOf(result);
  const odometry::SlamParameters &slam = parameters_.slam;
  // Key frames feed back into the filter only with a fixed map or vioFeedbackWithoutFixedMap, and
  // only when a feedback method is set.
  if ((slam.fixedMap || slam.vioFeedbackWithoutFixedMap) &&
      slam.vioFeedbackMethod != odometry::parameter_codes::vioFeedbackMethod::NONE) {
    frame.visualUpdate->updateFromSlam(*frame.filter, window, *frame.frames, *converted, matches_);
    window.setSlamFrameIds(matchedFrames_);
  }
  // Alignment comes before the map points are rebuilt, so they are placed with the transform it
  // may have just replaced.
  alignToMap(frame, result);
  if (converted->mesh) {
    if (odometry::DebugAPI *debug = resources_.connectedDebugApi()) {
      debug->setSlamMesh(converted->mesh);
    }
  }

  const Eigen::Matrix4d &mapToOdometry = coordinateTransformer_.poseTransform;
  trackToMapPoint_.clear();
  mapPoints_.clear();
  for (std::size_t j = 0; j < result.mapPoints.size(); ++j) {
    const Slam::Result::MapPoint &m = result.mapPoints[j];
    // A track seen by several map points keeps the last one's index; points with a negative track
    // id are left out of the lookup but kept in mapPoints_.
    if (m.trackId >= 0) trackToMapPoint_[m.trackId] = static_cast<int32_t>(j);
    odometry::SlamMapPoint point = converted->mapPoints[j];
    point.position = (mapToOdometry * m.position.homogeneous()).head<3>();
    mapPoints_.push_back(std::move(point));
  }
  latest_ = std::move(converted);
  return true;
}

// The odometry's output frame follows the map: the first matched key frame's
// map pose M against the odometry's pose O of the same frame gives the
// map-to-odometry transform inverse(O) M. It replaces the one in use when it
// moves the current output position by more than the set distance: that is
// the jump a host sees, and the key frame lies some frames back, where a
// small turn of the transform moves the output less than at the device.
void SlamHandlerImpl::alignToMap(const FrameContext &frame, const Slam::Result &result) {
  const odometry::SlamKeyFrameMatch &first = matches_.front();
  // Window index w corresponds to trail pose w - 1, the same mapping buildPoseTrail uses.
  const Eigen::Matrix4d O = trailWorldToCamera(*frame.filter, first.windowIndex - 1);
  const Eigen::Matrix4d &M =
      result.keyFrames[static_cast<std::size_t>(first.keyFrameIndex)].worldToCamera;
  const Eigen::Matrix4d mapToOdometry = O.inverse() * M;
  const Eigen::Matrix4d odometryToMap = M.inverse() * O;
  const Eigen::Vector4d p = frame.filter->position().homogeneous();
  // The change is how far the current device position would move in the output: its image under
  // the new odometry-to-map transform minus its image under the one in use.
  const Eigen::Vector3d change =
      (odometryToMap * p - coordinateTransformer_.pointTransform * p).head<3>();
  const double minChange = parameters_.odometry.mapTransformMinChange;
  // For example, with a minimum change of 0.1 m a 0.05 m shift keeps the old transform. This holds
  // for the first alignment too: it then waits for a result that moves the outputs by more than
  // that.
  if (change.squaredNorm() <= minChange * minChange) return;
  // The first alignment is always taken; only later corrections of a map grown from the odometry
  // alone are tested against its uncertainty.
  if (aligned_ && correctsOwnOdometry(frame) && !plausibleCorrection(frame, change)) return;
  coordinateTransformer_.poseTransform = mapToOdometry;
  coordinateTransformer_.pointTransform = odometryToMap;
  aligned_ = true;
  // Applying a correction ends a run of refusals, so the next refusal warns again.
  refusingCorrections_ = false;
}

// A map grown from this session's odometry alone differs from it only by
// the odometry's drift. A loaded map, landmarks and absolute poses place the
// map on their own, by any amount.
bool SlamHandlerImpl::correctsOwnOdometry(const FrameContext &frame) const {
  const odometry::SlamParameters &slam = parameters_.slam;
  // An aligned external pose source also anchors the map, so it counts like landmarks.
  return !slam.fixedMap && slam.mapLoadPath.empty() && !slam.useLandmarks &&
         !slam.useAbsolutePosePrior && !(frame.externalPoses && frame.externalPoses->isAligned());
}

// Whether moving the outputs by `change` (at the device) fits the filter's
// uncertainty of its position: a squared Mahalanobis distance within the
// threshold of the map's pose-graph residuals, with the filter's covariance
// taken to the map's noise units, as the key-frame uncertainties are. A
// wrong loop closure that slipped through moves the map by metres where the
// odometry can have drifted by centimetres; the outputs then keep the last
// alignment, and say so.
bool SlamHandlerImpl::plausibleCorrection(const FrameContext &frame,
                                          const Eigen::Vector3d &change) {
  const odometry::EKF &filter = *frame.filter;
  const int position = filter.stateLayout().index(odometry::EkfVariable::POS);
  // A millimetre of spread keeps a covariance that has not grown yet (at the
  // start) invertible.
  const Eigen::Matrix3d covariance =
      filter.covariance().block<3, 3>(position, position) / trailUncertaintyScale(parameters_) +
      1e-6 * Eigen::Matrix3d::Identity();
  // For example, with a position variance of 0.01 m² (0.1 m) along x and a 0.3 m change along x,
  // the squared distance is 0.09 / 0.01 = 9; the warning then reports 0.3 / 3 = 0.1 m as the
  // uncertainty in that direction.
  const double squaredDistance = change.dot(covariance.ldlt().solve(change));
  if (squaredDistance <= parameters_.slam.poseGraphOutlierThreshold) return true;
  if (!refusingCorrections_) {
    util::warn(
        "Map correction of %.2f m not applied: the odometry's position is uncertain by %.2f m "
        "in that direction; outputs keep the map alignment they had\n",
        change.norm(), change.norm() / std::sqrt(squaredDistance));
  }
  refusingCorrections_ = true;
  return false;
}

// Map settings only mapping reads: with mapping off they would do nothing,
// a map to load that does not exist included. Refused, naming them.
void refuseMapSettingsWithoutMapping(const odometry::SlamParameters &slam) {
  // Every offending setting is collected before throwing, so one error names them all.
  std::vector<std::string> set;
  if (!slam.mapLoadPath.empty()) set.push_back("mapLoadPath");
  if (slam.fixedMap) set.push_back("fixedMap: true");
  if (!slam.mapSavePath.empty()) set.push_back("mapSavePath");
  if (!slam.keyFrameJsonPath.empty()) set.push_back("keyFrameJsonPath");
  if (!slam.meshSavePath.empty()) set.push_back("meshSavePath");
  if (set.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < set.size(); ++i) {
    // Names are joined as "a, b and c"; a single name gets "is" and "it", several get "are" and
    // "them".
    if (i > 0) names += i + 1 == set.size() ? " and " : ", ";
    names += set[i];
  }
  throw std::invalid_argument(
      names + (set.size() == 1 ? " is" : " are") +
      " set but mapping is off, so nothing would use " + (set.size() == 1 ? "it" : "them") +
      ": set useSlam: true (or give a mapper callback) to turn mapping on, or leave " +
      (set.size() == 1 ? "it" : "them") + " out");
}

}  // namespace

void checkSlamParameters(const odometry::Parameters &parameters) {
  const odometry::SlamParameters &slam = parameters.slam;
  // With mapping off, only the map settings are refused; the other checks apply only when mapping
  // is on.
  if (!slam.useSlam) {
    refuseMapSettingsWithoutMapping(slam);
    return;
  }
  const std::int64_t trail = parameters.odometry.cameraTrailLength;
  // A result is looked up in the track window by its frame number delayFrames +
  // waitForResultsFrames frames after the candidate, so the trail must be longer than that plus
  // one: with 2 and 3, a trail of at least 7.
  if (trail <= std::int64_t(slam.delayFrames) + slam.waitForResultsFrames + 1) {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%d) "
                  "+ slam.waitForResultsFrames (%d) + 1",
                  parameters.odometry.cameraTrailLength, static_cast<int>(slam.delayFrames),
                  static_cast<int>(slam.waitForResultsFrames));
    throw std::invalid_argument(text);
  }
  if (!slam.useReconstruction && !slam.meshSavePath.empty()) {
    throw std::invalid_argument(
        "meshSavePath is set but useReconstruction is off, so no mesh would be made: set "
        "useReconstruction: true to build and save a mesh, or leave meshSavePath out");
  }
  checkMapLoading(slam);
  checkOrbPyramidParameters(slam);
}

double trailUncertaintyScale(const odometry::Parameters &parameters) {
  const double noiseScale = parameters.odometry.noiseScale;
  const double mapNoiseScale = ProblemAdapter::NoiseParameters::mapNoiseScale(parameters);
  // A zero visual noise makes the map's scale infinite, and the quotient
  // zero would turn every trail uncertainty infinite.
  const double scale = (noiseScale * noiseScale) / (mapNoiseScale * mapNoiseScale);
  // Zero, negative, NaN and infinite inputs or quotients all fall back to 1, leaving the
  // covariances unscaled.
  if (!(noiseScale > 0.0) || !(mapNoiseScale > 0.0) || !(scale > 0.0) || !std::isfinite(scale)) {
    return 1.0;
  }
  return scale;
}

std::array<double, 18> relativePoseUncertainty(const odometry::EKF &filter, int a, double scale) {
  using Matrix7d = Eigen::Matrix<double, 7, 7>;
  const Eigen::MatrixXd &P = filter.covariance();
  const odometry::EkfStateLayout &layout = filter.stateLayout();
  const int ia = layout.posePositionIndex(a);
  const int ib = layout.posePositionIndex(a + 1);
  const Matrix7d Saa = P.block<7, 7>(ia, ia);
  const Matrix7d Sab = P.block<7, 7>(ia, ib);
  const Matrix7d Sbb = P.block<7, 7>(ib, ib);
  // Pose a given pose b.
  const Matrix7d C = (Saa - Sab * Sbb.partialPivLu().solve(Sab.transpose())) / scale;
  // The 4×4 block after the first three rows and columns is reduced to one number, its Frobenius
  // norm.
  const double s = C.block<4, 4>(3, 3).norm();
  std::array<double, 18> out = {};
  // Entries 0, 4 and 8 form the diagonal of a 3×3 matrix with that number on it; entries 9 to 17
  // hold the top-left 3×3 block of C, column by column.
  for (int k = 0; k < 3; ++k) out[std::size_t(4 * k)] = s;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) out[std::size_t(9 + 3 * c + r)] = C(r, c);
  }
  return out;
}

std::unique_ptr<odometry::SlamHandler> createSlamHandler(
    odometry::SessionResources &resources, odometry::CoordinateTransformer &coordinateTransformer,
    odometry::PointCloudHandler &pointCloudHandler, std::unique_ptr<Slam> driver) {
  // Parameters are checked before the handler is built, so a refused configuration never reaches
  // the driver.
  checkSlamParameters(*resources.parameters);
  return std::make_unique<SlamHandlerImpl>(resources, coordinateTransformer, pointCloudHandler,
                                           std::move(driver));
}

std::unique_ptr<odometry::SlamHandler> createSlamHandler(
    odometry::SessionResources &resources, odometry::CoordinateTransformer &coordinateTransformer,
    odometry::PointCloudHandler &pointCloudHandler) {
  checkSlamParameters(*resources.parameters);
  // The check runs before createSlam is called, so a refused configuration starts no worker and
  // opens no map or tag file.
  return createSlamHandler(resources, coordinateTransformer, pointCloudHandler,
                           createSlam(*resources.parameters, resources.outputProcessor));
}

}  // namespace slam
