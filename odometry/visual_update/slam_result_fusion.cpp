#include "odometry/visual_update/slam_result_fusion.h"

#include <Eigen/Geometry>
#include <stdexcept>
#include <string>

#include "odometry/filter/ekf.h"
#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/track_measurement.h"
#include "odometry/visual_update/track_selection.h"
#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/trail_camera_pose.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "util/filter_pose.h"
#include "util/logging.h"

namespace odometry {
namespace {

namespace method = parameter_codes::vioFeedbackMethod;

// The trail pose of a window entry (entry 0: the current pose).
int trailIndex(const SlamKeyFrameMatch &match) { return match.windowIndex - 1; }

const SlamKeyFrame &keyFrameOf(const SlamResult &result, int64_t index) {
  if (index < 0) throw std::out_of_range("invalid vector subscript");
  return checkedAt(result.keyFrames, static_cast<std::size_t>(index));
}

// The IMU pose (position, filter quaternion) of the camera pose whose
// world-to-camera matrix is `worldToCamera`, for the camera mounted by
// `imuToCamera`: inverse(worldToCamera) * imuToCamera.
void imuPoseOf(const Eigen::Matrix4d &worldToCamera, const Eigen::Matrix4d &imuToCamera,
               Eigen::Vector3d &position, Eigen::Vector4d &orientation) {
  util::relativePose(worldToCamera, imuToCamera, position, orientation);
}

}  // namespace

SlamResultFusion::SlamResultFusion(const Parameters &parameters) : parameters_(parameters) {
  if (parameters.slam.useSlam && parameters.slam.maxRejectedMapPointUpdates < 1) {
    throw std::invalid_argument("maxRejectedMapPointUpdates must be at least 1, got " +
                                std::to_string(parameters.slam.maxRejectedMapPointUpdates));
  }
}

void SlamResultFusion::update(EKF &filter, TrackWindow &window,
                              const std::vector<tracker::Frame *> &frames, const SlamResult &result,
                              const std::vector<SlamKeyFrameMatch> &matches, std::mt19937 &random,
                              DebugAPI *debug) {
  if (!result.valid || matches.empty()) return;
  const int code = parameters_.slam.vioFeedbackMethod;
  if (code == method::PROJECTED_POINTS || code == method::OBSERVED_POINTS) {
    const int applied = updateFromMapPoints(filter, frames, result, matches, random);
    if (applied == 0) reanchor(filter, frames, result, matches.front());
  } else if (code == method::STATE_POINTS) {
    seedStatePoints(filter, window, result);
  } else if (code == method::POSE_TRAIL || code == method::ICP_POSE_TRAIL) {
    updateFromKeyFramePoses(filter, frames, result, matches, debug);
  }
}

bool SlamResultFusion::formMapPointMeasurement(int code, const SlamMapPoint &point,
                                               const SlamResult &result,
                                               const std::vector<SlamKeyFrameMatch> &matches) {
  observationRefs_.clear();
  if (code == method::PROJECTED_POINTS) {
    // Where each matched key frame sees the point, by its map pose.
    measurement_.resize(2 * static_cast<Eigen::Index>(matches.size()));
    for (std::size_t j = 0; j < matches.size(); ++j) {
      const SlamKeyFrame &keyFrame = keyFrameOf(result, matches[j].keyFrameIndex);
      const Eigen::Vector4d v = keyFrame.worldToCamera * point.position.homogeneous();
      const Eigen::Vector3d y = v.head<3>() / v.w();
      if (j == 0 && !(y.z() > 0.0)) {
        // The first key frame is the one that made the point: a point behind
        // it gives no observation to form.
        util::warn("should not happen\n");
        return false;
      }
      measurement_.segment<2>(2 * static_cast<Eigen::Index>(j)) = y.head<2>() / y.z();
      observationRefs_.push_back({matches[j].windowIndex, 0});
    }
    // A key frame in whose camera plane the point lies gives no number.
    return measurement_.allFinite();
  }

  // The key frames' own observations of a point that no live track carries.
  if (point.trackId >= 0) return false;
  measurement_.resize(2 * static_cast<Eigen::Index>(point.observations.size()));
  Eigen::Index rows = 0;
  for (const SlamMapPointObservation &o : point.observations) {
    const int64_t k = static_cast<int64_t>(o.keyFrameIndex);
    const int64_t slot =
        k < static_cast<int64_t>(keyFrameSlots_.size()) ? keyFrameSlots_[std::size_t(k)] : -1;
    if (slot < 0) continue;
    const SlamKeyFrame &keyFrame = keyFrameOf(result, k);
    const Eigen::Vector2f &keyPoint = checkedAt(keyFrame.keyPoints, o.keyPointIndex);
    observationRefs_.push_back({matches[std::size_t(slot)].windowIndex, 0});
    measurement_.segment<2>(rows) = keyPoint.cast<double>();
    rows += 2;
  }
  measurement_.conservativeResize(rows);
  // Seen in no matched key frame: nothing to measure.
  return rows > 0;
}

int SlamResultFusion::updateFromMapPoints(EKF &filter, const std::vector<tracker::Frame *> &frames,
                                          const SlamResult &result,
                                          const std::vector<SlamKeyFrameMatch> &matches,
                                          std::mt19937 &random) {
  const SlamParameters &slam = parameters_.slam;
  const int code = slam.vioFeedbackMethod;
  const double f = checkedAt(frames, 0)->camera->getFocalLength();
  // The map point is held fixed here: its error in the map is not carried
  // over, so its observations are weighed with the map-point noise, the same
  // the gate assumes, not with a track's pixel noise. At a track's noise the
  // hundreds of points of one result (the gate, at this noise, refuses
  // almost none) would each count as a perfectly known point seen that
  // sharply, and would drag the odometry onto the map's own errors.
  const double noiseStd = slam.mapPointUpdateStd / f;
  velocities_.clear();
  point_.positionJacobians.clear();
  point_.orientationJacobians.clear();
  if (code == method::OBSERVED_POINTS) {
    // Result key frame -> its (last) position in the match list.
    keyFrameSlots_.assign(result.keyFrames.size(), -1);
    for (std::size_t j = 0; j < matches.size(); ++j) {
      const int64_t k = matches[j].keyFrameIndex;
      if (k >= 0 && k < static_cast<int64_t>(keyFrameSlots_.size())) {
        keyFrameSlots_[std::size_t(k)] = static_cast<int64_t>(j);
      }
    }
  }

  order_.clear();
  for (const SlamMapPoint &point : result.mapPoints) order_.push_back(&point);
  shuffleInPlace(order_.begin(), order_.end(), random);

  int applied = 0;
  int rejected = 0;
  for (const SlamMapPoint *point : order_) {
    if (!formMapPointMeasurement(code, *point, result, matches)) continue;
    velocities_.assign(observationRefs_.size(), Eigen::Vector2d::Zero());
    computeCameraPoses(filter, frames, observationRefs_, cameraPoses_);
    point_.position = point->position;

    TrackMeasurementInput input;
    input.point = &point_;
    input.velocities = &velocities_;
    input.cameraPoses = &cameraPoses_;
    input.observationRefs = &observationRefs_;
    input.stateSize = filter.stateSize();
    input.compact = true;
    input.pointIndex = -1;
    input.withTimeShift = false;
    const bool usable =
        predictTrackMeasurement(input, jacobian_, prediction_, filter.stateLayout()) ==
            kMeasurementAvailable &&
        filter.testUpdate(jacobian_, prediction_, measurement_, noiseStd, -1.0) == 0;
    if (!usable) {
      if (++rejected >= slam.maxRejectedMapPointUpdates) break;
      continue;
    }
    filter.updateIsotropic(jacobian_, prediction_, measurement_, noiseStd);
    ++applied;
  }
  return applied;
}

void SlamResultFusion::reanchor(EKF &filter, const std::vector<tracker::Frame *> &frames,
                                const SlamResult &result, const SlamKeyFrameMatch &first) {
  const SlamKeyFrame &keyFrame = keyFrameOf(result, first.keyFrameIndex);
  const Eigen::Matrix4d T = checkedAt(frames, 0)->getImuToCamera();
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  imuPoseOf(keyFrame.worldToCamera, T, position, orientation);
  const int i = trailIndex(first);
  // The heading from the map, roll and pitch from the filter.
  const Eigen::Vector4d turned = util::removeYawOffset(orientation, filter.poseOrientation(i));
  filter.transform(position, turned, i);
}

void SlamResultFusion::seedStatePoints(EKF &filter, TrackWindow &window, const SlamResult &result) {
  for (const SlamMapPoint &point : result.mapPoints) {
    if (point.trackId < 0) continue;
    // A track already holding a block takes the position there: a second
    // block would only tie up a slot.
    const std::vector<int32_t> &tracks = window.pointSlotTracks();
    int slot = -1;
    for (std::size_t s = 0; s < tracks.size(); ++s) {
      if (tracks[s] == point.trackId) slot = static_cast<int>(s);
    }
    if (slot < 0) slot = window.assignPointSlot(point.trackId);
    if (slot < 0) return;
    filter.resetPoint(slot, point.position);
  }
}

void SlamResultFusion::updateFromKeyFramePoses(EKF &filter,
                                               const std::vector<tracker::Frame *> &frames,
                                               const SlamResult &result,
                                               const std::vector<SlamKeyFrameMatch> &matches,
                                               DebugAPI *debug) {
  const SlamParameters &slam = parameters_.slam;
  const bool icpOnly = slam.vioFeedbackMethod == method::ICP_POSE_TRAIL;
  if (icpOnly && !(slam.icpEnabled && result.icpSucceeded)) return;

  std::vector<const SlamKeyFrame *> keyFrames;
  std::vector<int> trail;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (icpOnly && matches[i].keyFrameIndex != static_cast<int64_t>(i)) return;
    keyFrames.push_back(&keyFrameOf(result, matches[i].keyFrameIndex));
    trail.push_back(trailIndex(matches[i]));
    if (icpOnly && keyFrames.size() == 2) break;
  }
  const std::size_t n = keyFrames.size();
  if (n < 2) return;

  const Eigen::Matrix4d T = checkedAt(frames, 0)->getImuToCamera();
  if (debug) debug->clearSlamPoseTargets();
  std::vector<EKF::PoseMeasurement> targets(n);
  const Eigen::Matrix4d &last = keyFrames[n - 1]->worldToCamera;
  Eigen::Matrix4d anchor;
  for (std::size_t e = n; e-- > 0;) {
    EKF::PoseMeasurement &target = targets[e];
    target.poseIndex = trail[e];
    Eigen::Matrix4d camera;
    if (e == n - 1 && slam.poseUpdateSelect) {
      // The newest matched key frame stays where the filter has it.
      target.position = filter.posePosition(trail[e]);
      target.orientation = filter.poseOrientation(trail[e]);
      anchor = util::worldToCameraMatrix(target.position, target.orientation, T);
      camera = anchor;
    } else {
      if (e == n - 1) {
        anchor = last;
        camera = last;
      } else if (slam.poseUpdateSelect) {
        // The mapping side's motion from the newest key frame to this one,
        // applied to the anchor.
        camera = keyFrames[e]->worldToCamera * last.inverse() * anchor;
      } else {
        camera = keyFrames[e]->worldToCamera;
      }
      imuPoseOf(camera, T, target.position, target.orientation);
    }
    if (debug) debug->addSlamPoseTarget(camera.inverse().cast<float>());
  }
  const double variance = slam.poseUpdateNoise;
  if (slam.poseUpdateIsotropic) {
    filter.updatePoses(targets, variance, slam.poseUpdateWithOrientation);
  } else {
    filter.updatePoseDifferences(targets, variance, slam.poseUpdateWithOrientation);
  }
}

}  // namespace odometry
