/*
 * Runs one of two feature trackers over each frame set and turns the result into view flags. apply
 * refreshes the frames to track, builds the overlap list on the first call only, and calls track.
 * track uses the descriptor tracker when the frame set reports a nonzero descriptor kind, else the
 * optical-flow tracker; each is built on first use and gets the stored debug receiver. Both
 * receive a predictor that points to a PredictorContext on track's stack, so the predictor is
 * valid only during that call. collectRays then fills per-camera bearing maps, which sameView
 * compares with the reference maps; the reference is replaced on each view change.
 */
#include "odometry/pipeline/tracker_control.h"

#include <Eigen/Geometry>
#include <cmath>
#include <limits>

#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/debug_api.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/features/descriptor_tracker.h"
#include "tracker/features/tracker.h"
#include "util/clear_keeping_capacity.h"
#include "util/stage_profile.h"

namespace odometry {
namespace {

using tracker::Feature;
using Point = tracker::Feature::Point;

class TrackerControlImpl final : public TrackerControl {
 public:
  explicit TrackerControlImpl(const Parameters &parameters) : parameters_(&parameters) {}

  void apply(const VioAdapter &adapter, const std::shared_ptr<tracker::FrameSet> &frameSet,
             Output &output) override;

  void removeTrack(int trackId) override {
    if (frameTracker_) frameTracker_->removeTrack(trackId);
  }

  void connectDebugAPI(DebugAPI *debugApi) override {
    debugApi_ = debugApi;
    if (frameTracker_) frameTracker_->setObserver(debugApi);
    if (descriptorTracker_) descriptorTracker_->setObserver(debugApi);
  }

 private:
  // What a predictor reads; it must outlive the predictor.
  struct PredictorContext {
    const VioAdapter *adapter;
    const Parameters *parameters;
    const tracker::FrameSet *set;
    // The track points of the ids last asked for in this frame set: the
    // stereo prediction asks again for the tracks of the temporal one, and
    // the window does not change in between.
    TrackPointBatch *points;
    std::vector<int> *pointIds;
  };
  static tracker::FeaturePredictor makePredictor(const PredictorContext &context);
  void track(const VioAdapter &adapter, const std::shared_ptr<tracker::FrameSet> &frameSet,
             Output &output);
  void collectRays(const std::vector<Feature> &features);

  const Parameters *parameters_;
  DebugAPI *debugApi_ = nullptr;
  std::unique_ptr<tracker::Tracker> frameTracker_;
  std::unique_ptr<tracker::DescriptorTracker> descriptorTracker_;
  // Built from the first frame set's frames and shared with every visualisation record.
  std::shared_ptr<std::vector<tracker::OverlapRect>> overlaps_;
  BearingRays referenceRays_;
  bool firstCall_ = true;
  double lastFrameTime_ = 0.0;
  // Infinity keeps visualStationary false until the first view change, since time minus infinity
  // never reaches the limit.
  double lastViewChangeTime_ = std::numeric_limits<double>::infinity();
  tracker::TrackerOutput descriptorOutput_;
  // Refilled by each apply. collectRays indexes it by a feature's camera.
  std::vector<tracker::Frame *> framesToTrack_;
  BearingRays currentRays_;
  // Cache of the batched predictor lookup: points_ holds the points of the ids in pointIds_.
  TrackPointBatch points_;
  std::vector<int> pointIds_;
};

// Predicts each point of the source frame in the target frame: the track's
// 3-D point from the odometry (or the pixel's ray at the prediction depth)
// moved through the two camera poses. Where that fails, the input position.
// The predictor captures one pointer, which std::function keeps without
// allocating.
tracker::FeaturePredictor TrackerControlImpl::makePredictor(const PredictorContext &context) {
  return [c = &context](const std::vector<Point> &points, const std::vector<int> &trackIds,
                        int sourceFrame, int targetFrame, int sourceTime, int targetTime,
                        std::vector<Point> &predicted) {
    const VioAdapter &adapter = *c->adapter;
    const Parameters *parameters = c->parameters;
    const tracker::FrameSet *set = c->set;
    const tracker::Frame &from = *set->frames.at(static_cast<std::size_t>(sourceFrame));
    const tracker::Frame &to = *set->frames.at(static_cast<std::size_t>(targetFrame));
    const Eigen::Matrix4d Efrom = from.getImuToCamera();
    const Eigen::Matrix4d Eto = to.getImuToCamera();
    const double depth = parameters->tracker.predictionDepth;
    const bool poses = adapter.hasPoses();
    // Starting from a copy of the inputs means any point that fails below keeps its input
    // position. Without poses, only a prediction within the current frame set (both times 0) is
    // possible.
    predicted = points;
    if (!poses && (sourceTime != 0 || targetTime != 0)) return;
    Eigen::Matrix4d fromToWorld, worldToTarget;
    if (poses) {
      // A nonzero time index selects the previous pose of that camera, zero the current one.
      fromToWorld =
          sourceTime ? adapter.previousCameraToWorld(Efrom) : adapter.cameraToWorld(Efrom);
      worldToTarget = targetTime ? adapter.previousWorldToCamera(Eto) : adapter.worldToCamera(Eto);
    } else {
      // Both frames of the current frame set: only the rig moves the point.
      fromToWorld = Efrom.inverse();
      worldToTarget = Eto;
    }
    // Batching needs one track id per point. The lookup is repeated only when the ids differ from
    // the last ones fetched, so a second call with the same ids reuses points_.
    const bool batched = poses && trackIds.size() == points.size();
    if (batched && *c->pointIds != trackIds) {
      adapter.trackPoints(trackIds, !parameters->tracker.useStereo, depth, -1.0, -1.0, *c->points);
      *c->pointIds = trackIds;
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      Eigen::Vector3d world;
      bool known = false;
      if (batched) {
        known = c->points->known[i] != 0;
        if (known) world = c->points->worldPoints[i];
      } else if (poses) {
        known = adapter.trackPoint(trackIds.at(i), !parameters->tracker.useStereo, depth, -1.0,
                                   -1.0, world);
      }
      // For a track with no known point, the pixel's ray is scaled by the prediction depth in the
      // source camera. A pixel with no ray keeps its input position.
      if (!known) {
        Eigen::Vector3d ray;
        if (!from.camera->pixelToRay(Eigen::Vector2d(points[i].x, points[i].y), ray)) continue;
        world = (fromToWorld * (depth * ray).homogeneous()).head<3>();
      }
      const Eigen::Vector3d inTarget = (worldToTarget * world.homogeneous()).head<3>();
      Eigen::Vector2d pixel;
      // A point that does not project into the target camera keeps its input position.
      if (to.camera->rayToPixel(inTarget, pixel)) {
        predicted[i] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
      }
    }
  };
}

void TrackerControlImpl::track(const VioAdapter &adapter,
                               const std::shared_ptr<tracker::FrameSet> &frameSet, Output &output) {
  tracker::FrameSet &set = *frameSet;
  FrameVisualization *visualization = set.visualization.get();
  // Emptying the ids makes the first batched call of this frame set fetch again, so points from
  // the previous frame set are not reused.
  pointIds_.clear();
  const PredictorContext context{&adapter, parameters_, &set, &points_, &pointIds_};
  const tracker::FeaturePredictor predictor = makePredictor(context);
  const int kind = set.descriptorKind();
  if (kind != 0) {
    if (!descriptorTracker_) {
      // Built only once, with the first nonzero kind seen. A later frame set with another kind
      // reuses this tracker.
      descriptorTracker_ = tracker::DescriptorTracker::build(
          static_cast<tracker::FrameDescriptorKind>(kind), overlaps_.get(), *parameters_);
      if (debugApi_) descriptorTracker_->setObserver(debugApi_);
    }
    descriptorOutput_.clear();
    descriptorTracker_->process(framesToTrack_, predictor, set.time, set.frameNumber,
                                descriptorOutput_, visualization);
    // Only the tracker part of output is overwritten by the descriptor tracker's record. The view
    // fields are set later by apply.
    static_cast<tracker::TrackerOutput &>(output) = descriptorOutput_;
  } else {
    std::array<Eigen::Matrix4d, 2> poses;
    tracker::TrackerInput input;
    input.frameSet = frameSet;
    input.overlaps = overlaps_.get();
    input.predictor = &predictor;
    // poses lives in this block and input.poses points to it, so it stays valid for the process
    // call below.
    if (parameters_->tracker.uprightStereoRansac) {
      // The upright model needs the odometry's camera poses, previous first.
      const Eigen::Matrix4d E = framesToTrack_.at(0)->getImuToCamera();
      poses = {{adapter.previousCameraToWorld(E), adapter.cameraToWorld(E)}};
      input.poses = &poses;
    }
    output.tracker::TrackerOutput::clear();
    if (!frameTracker_) {
      frameTracker_ = tracker::Tracker::build(*parameters_);
      if (debugApi_) frameTracker_->setObserver(debugApi_);
    }
    frameTracker_->process(input, output.features);
  }
  if (visualization) {
    // Appended, so features already in the record are kept.
    visualization->features.insert(visualization->features.end(), output.features.begin(),
                                   output.features.end());
  }
}

// The unit bearing of every tracked feature's first observation, per frame.
void TrackerControlImpl::collectRays(const std::vector<Feature> &features) {
  // The size is taken from this call's frame count only when the vector is empty. That happens on
  // the first call and after each swap in apply hands over an empty vector.
  if (currentRays_.empty()) currentRays_.resize(framesToTrack_.size());
  for (auto &rays : currentRays_) util::clearKeepingCapacity(rays);
  for (const Feature &f : features) {
    // Only features whose first observation is tracked count. The ray comes from that
    // observation's camera and pixel.
    if (!tracker::isTracked(f.status[0])) continue;
    const int c = f.cameras[0];
    if (c < 0 || static_cast<std::size_t>(c) >= currentRays_.size() ||
        static_cast<std::size_t>(c) >= framesToTrack_.size()) {
      continue;
    }
    Eigen::Vector3d ray;
    if (!framesToTrack_[c]->camera->pixelToRay(Eigen::Vector2d(f.points[0].x, f.points[0].y),
                                               ray)) {
      continue;
    }
    // A second feature with the same id in the same camera overwrites the first.
    currentRays_[c][f.id] = ray.cast<float>();
  }
}

void TrackerControlImpl::apply(const VioAdapter &adapter,
                               const std::shared_ptr<tracker::FrameSet> &frameSet, Output &output) {
  const util::ScopedStage stage(util::Stage::TrackBookkeeping);
  tracker::FrameSet &set = *frameSet;
  output.tracker::TrackerOutput::clear();
  set.getFramesToTrack(framesToTrack_);
  // Later frame sets keep this overlap list even if their frames differ.
  if (!overlaps_) {
    // Once per run: the overlapping pairs among the frames to track.
    std::vector<tracker::OverlappingFramePair> pairs;
    tracker::FrameSet::findOverlappingFramePairs(framesToTrack_, pairs);
    overlaps_ = std::make_shared<std::vector<tracker::OverlapRect>>();
    for (const tracker::OverlappingFramePair &pair : pairs) {
      overlaps_->push_back({pair.i, pair.j, pair.x0, pair.y0, pair.x1, pair.y1});
    }
  }
  if (set.visualization) set.visualization->overlaps = overlaps_;
  track(adapter, frameSet, output);

  collectRays(output.features);
  // On the first call the reference is empty, so sameView returns false and the view counts as
  // changed. The same happens whenever no track ids match.
  output.viewChanged = !sameView(referenceRays_, currentRays_, *parameters_);
  if (output.viewChanged) {
    // The current rays are refilled next frame: taking them over saves a copy.
    referenceRays_.swap(currentRays_);
    lastViewChangeTime_ = set.time;
  }
  // For example, with stillFrameSeconds 0.2 and the last change at 1.0 s, the view is still from
  // 1.2 s on.
  output.visualStationary = set.time - lastViewChangeTime_ >=
                            static_cast<double>(parameters_->odometry.stillFrameSeconds);
  output.timeDelta = firstCall_ ? 0.0 : set.time - lastFrameTime_;
  lastFrameTime_ = set.time;
  firstCall_ = false;
}

}  // namespace

bool sameView(const BearingRays &reference, const BearingRays &current,
              const Parameters &parameters) {
  if (reference.empty() || current.empty()) return false;
  const TrackerParameters &p = parameters.tracker;
  // For example, 0.2 degrees gives a cosine of about 0.9999939.
  const float cosLimit =
      std::cos(static_cast<float>(p.visualStationarityAngle) * static_cast<float>(M_PI) / 180.0f);
  int matched = 0, unmoved = 0;
  // Maps are compared by camera index up to the shorter vector, so the same id in another camera
  // never matches.
  for (std::size_t k = 0; k < current.size() && k < reference.size(); ++k) {
    for (const auto &[id, ray] : current[k]) {
      const auto it = reference[k].find(id);
      if (it == reference[k].end()) continue;
      ++matched;
      // For unit rays, a dot product at or above the cosine means they turned by at most the angle
      // limit.
      if (ray.dot(it->second) >= cosLimit) ++unmoved;
    }
  }
  if (matched == 0) return false;
  // For example, 200 x 0.15 is 30.000002 in single precision, so 31 matches are needed.
  if (static_cast<float>(p.maxTracks) * p.visualStationarityMinFeatureFraction >
      static_cast<float>(matched)) {
    return false;
  }
  // For example, with 31 matched and a fraction of 0.9: 3 moved gives 28/31 ≈ 0.903, which is the
  // same view, while 4 moved gives 27/31 ≈ 0.871, which is not.
  return static_cast<float>(unmoved) / static_cast<float>(matched) >=
         p.visualStationarityStillFraction;
}

std::unique_ptr<TrackerControl> TrackerControl::create(const Parameters &parameters) {
  return std::make_unique<TrackerControlImpl>(parameters);
}

}  // namespace odometry
