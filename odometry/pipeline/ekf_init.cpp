#include "odometry/pipeline/ekf_init.h"

#include <absl/container/flat_hash_map.h>

#include <Eigen/Geometry>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/relative_pose_update.h"
#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/track_window.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/features/tracker_output.h"
#include "util/filter_pose.h"
#include "util/logging.h"

namespace odometry {
namespace {

// Stereo points of one frame needed to take a reference, and reference points
// a later frame must see for the reference to stay.
constexpr std::size_t kMinReferencePoints = 20;
constexpr std::size_t kMinMatchedPoints = 3;

class EkfInitImplementation : public EkfInit {
 public:
  explicit EkfInitImplementation(const Parameters &parameters)
      : solver(util::FindPose::create(findPoseParameters(parameters),
                                      parameters.odometry.ekfInitMinInliers, false)),
        parameters(parameters) {
    if (!parameters.tracker.useStereo) util::fatal("EkfInit requires -useStereo.");
  }

  void connectDebugAPI(DebugAPI *api) final { debugApi = api; }

  bool isInitialized() const final {
    return givenUp || successCount >= parameters.odometry.cameraTrailLength / 2;
  }

  bool measuresStartMotion() const final { return !givenUp; }

  bool initialize(EKF &filter, const TrackWindow &window, const tracker::Camera &camera,
                  const tracker::TrackerOutput &trackerOutput,
                  const std::vector<tracker::Frame *> &frames,
                  const tracker::FrameSet &frameSet) final {
    if (firstCall) {
      firstCall = false;
      std::vector<tracker::OverlappingFramePair> pairs;
      tracker::FrameSet::findOverlappingFramePairs(frames, pairs);
      if (pairs.empty()) {
        givenUp = true;
        return true;
      }
    }
    const Eigen::Matrix4d E = frames.at(0)->getImuToCamera();
    if (!referenceSet) {
      takeReference(filter, window, trackerOutput, E, frameSet.frameNumber);
      return false;
    }
    return solvePose(filter, window, camera, trackerOutput, E);
  }

 private:
  // The first camera's stereo points of window entry 0, in the world as the
  // filter sees it now.
  void takeReference(const EKF &filter, const TrackWindow &window,
                     const tracker::TrackerOutput &trackerOutput, const Eigen::Matrix4d &E,
                     int frameNumber) {
    referenceCameraToWorld = util::cameraToWorldMatrix(filter.position(), filter.orientation(), E);
    debugPoints.clear();
    referencePoints.clear();
    for (const tracker::Feature &feature : trackerOutput.features) {
      Eigen::Vector3d point;
      if (!newestStereoPoint(window, feature.id, point)) continue;
      referencePoints[feature.id] = (referenceCameraToWorld * point.homogeneous()).head<3>();
    }
    if (referencePoints.size() >= kMinReferencePoints) {
      referenceFrameNumber = frameNumber;
      referenceSet = true;
    }
  }

  bool solvePose(EKF &filter, const TrackWindow &window, const tracker::Camera &camera,
                 const tracker::TrackerOutput &trackerOutput, const Eigen::Matrix4d &E) {
    if (debugApi) debugApi->addInitPoints(debugPoints);
    collectCorrespondences(window, camera, trackerOutput);
    if (correspondences.size() < kMinMatchedPoints) {
      referenceSet = false;
      successCount = 0;
      return false;
    }
    const Eigen::Matrix4d guess =
        util::worldToCameraMatrix(filter.position(), filter.orientation(), E);
    if (!solver->compute(correspondences, currentStereoPoints, guess, solverResult, 0)) {
      return false;
    }
    const int referenceEntry = window.findFrame(referenceFrameNumber);
    if (referenceEntry < 0) {
      referenceSet = false;
      return false;
    }
    // The solved pose maps the reference world (the filter's world when the
    // reference was taken) into the current camera, so F · referenceCameraToWorld
    // is the camera's motion since the reference frame: all the solve knows.
    // It enters the filter as a constraint between the reference frame's
    // trail pose and the current pose. Pinning the current pose absolutely
    // (through the reference pose as the filter saw it) would also pin the
    // filter's tilt at that time, which the accelerometer gets wrong while
    // the device accelerates, and collapse its uncertainty, so that neither
    // gravity nor the visual update that follows could correct it.
    const Eigen::Matrix4d referenceToCurrent = solverResult.pose * referenceCameraToWorld;
    // The same motion between IMU poses: T_ref⁻¹ · T_cur = E⁻¹ · (camera motion)⁻¹ · E.
    const Eigen::Matrix4d motion = E.inverse() * referenceToCurrent.inverse() * E;
    // For the debug view: the current camera pose re-anchored to the filter's
    // present estimate of the reference pose.
    const Eigen::Matrix4d referenceWorldToCamera = util::worldToCameraMatrix(
        filter.posePosition(referenceEntry - 1), filter.poseOrientation(referenceEntry - 1), E);
    const Eigen::Matrix4d M = referenceToCurrent * referenceWorldToCamera;
    updateRelativePose(filter, referenceEntry - 1, motion, parameters.odometry.initialPoseVariance);
    if (debugApi) debugApi->addInitPose(M.inverse().cast<float>());
    ++successCount;
    return true;
  }

  // Reference tracks that window entry 0 sees in the first camera, with a
  // pixel that unprojects and a stereo point there.
  void collectCorrespondences(const TrackWindow &window, const tracker::Camera &camera,
                              const tracker::TrackerOutput &trackerOutput) {
    correspondences.clear();
    currentStereoPoints.clear();
    for (const tracker::Feature &feature : trackerOutput.features) {
      const auto reference = referencePoints.find(feature.id);
      if (reference == referencePoints.end()) continue;
      Eigen::Vector2f pixel;
      std::size_t index = 0;
      int32_t cameraIndex = -1;
      if (!window.findRecentObservation(feature.id, pixel, index, cameraIndex) || index != 0 ||
          cameraIndex != 0) {
        continue;
      }
      Eigen::Vector2d normalized;
      Eigen::Vector3d stereoPoint;
      if (!tracker::Camera::pixelToNormalized(camera, pixel.cast<double>(), normalized) ||
          !newestStereoPoint(window, feature.id, stereoPoint)) {
        continue;
      }
      currentStereoPoints.push_back(stereoPoint);
      correspondences.push_back({normalized, reference->second});
      if (debugApi) debugPoints.push_back(reference->second.cast<float>());
    }
  }

  // The track's stereo point in window entry 0, when the first camera saw it.
  static bool newestStereoPoint(const TrackWindow &window, int32_t trackId,
                                Eigen::Vector3d &point) {
    std::size_t index = 0;
    int32_t cameraIndex = -1;
    return window.findObservationWithDepth(trackId, index, cameraIndex, point, 0, 1) &&
           cameraIndex == 0;
  }

  std::unique_ptr<util::FindPose> solver;
  const Parameters &parameters;
  DebugAPI *debugApi = nullptr;
  bool referenceSet = false;
  bool firstCall = true;
  bool givenUp = false;
  int referenceFrameNumber = -1;
  Eigen::Matrix4d referenceCameraToWorld = Eigen::Matrix4d::Identity();
  int successCount = 0;
  std::vector<Eigen::Vector3f> debugPoints;
  absl::flat_hash_map<int32_t, Eigen::Vector3d> referencePoints;
  util::FindPose::Result solverResult;
  std::vector<theia::FeatureCorrespondence2D3D> correspondences;
  std::vector<Eigen::Vector3d> currentStereoPoints;
};

}  // namespace

std::unique_ptr<EkfInit> EkfInit::create(const Parameters &parameters) {
  if (!parameters.odometry.useStereoTriangulation) return nullptr;
  return std::make_unique<EkfInitImplementation>(parameters);
}

util::FindPoseParameters findPoseParameters(const Parameters &parameters) {
  const TrackerParameters &t = parameters.tracker;
  util::FindPoseParameters p;
  p.ransacSeed = t.ransacSeed;
  p.ransacErrorThreshold = t.ransacErrorThreshold;
  p.ransacFailureProbability = t.ransacFailureProbability;
  p.ransacMinInlierRatio = t.ransacMinInlierRatio;
  p.ransacMinIterations = t.ransacMinIterations;
  p.ransacMaxIterations = t.ransacMaxIterations;
  p.ransacUseMle = t.ransacUseMle;
  p.findPoseUsePnp = parameters.odometry.findPoseUsePnp;
  p.findPoseUse3dAlignment = parameters.odometry.findPoseUse3dAlignment;
  return p;
}

}  // namespace odometry
