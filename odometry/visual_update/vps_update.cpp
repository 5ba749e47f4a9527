/*
 * Corrects the filter's trail pose with visual positioning correspondences. update picks the
 * window frame nearest the sample time and projects each fixed world point through that frame's
 * filter pose and the chosen camera. It gates the prediction against the ray's normalised
 * coordinates. Each passing correspondence is then applied as its own isotropic update. The
 * scratch members are reused across correspondences and samples.
 */
#include "odometry/visual_update/vps_update.h"

#include <Eigen/Geometry>
#include <cmath>

#include "odometry/filter/ekf.h"
#include "odometry/visual_update/track_measurement.h"
#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/trail_camera_pose.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_visualization.h"
#include "util/filter_pose.h"
#include "util/logging.h"

namespace odometry {
namespace {

// A sample farther than this from every window frame has no pose to correct.
constexpr double kMaxFrameDistance = 0.2;

// Marks a ray or world point that the camera model cannot project; the drawing record keeps one
// entry per correspondence either way.
const Eigen::Vector2f kNoPixel(-1.0f, -1.0f);

class VpsUpdateImplementation : public VpsUpdate {
 public:
  explicit VpsUpdateImplementation(const Parameters &parameters) : parameters(parameters) {}

  int update(EKF &filter, const TrackWindow &window, const std::vector<tracker::Frame *> &frames,
             double time, const std::vector<VpsMatch> &matches,
             FrameVisualization *visualization) final {
    const OdometryParameters &o = parameters.odometry;
    const int k = o.vpsCameraIndex;
    // Checked before anything else, so a bad index returns on every call while warning only once
    // per instance.
    if (k < 0 || k >= static_cast<int>(frames.size())) {
      if (!cameraWarned) util::warn("-vpsCameraIndex is not valid, VPS fusion is disabled.\n");
      cameraWarned = true;
      return kVpsInvalidCamera;
    }
    // Entry 0 is the newest frame, so age is how far the sample lies before it; both numbers only
    // feed the warnings.
    const int b = window.nearestFrame(time);
    const double diff = std::abs(time - window.frameTime(b));
    const double age = window.frameTime(0) - time;
    // An empty sample counts as applied, since there was nothing to reject.
    if (matches.empty()) {
      util::warn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).\n",
                 age, diff);
      return kVpsApplied;
    }
    if (diff > kMaxFrameDistance) {
      util::warn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).\n", age, diff);
      return kVpsTooFarFromFrames;
    }
    const tracker::Frame &camera = *frames[static_cast<std::size_t>(k)];
    if (visualization) {
      visualization->vpsCameraIndex = k;
      visualization->vpsOutcomes.clear();
      visualization->vpsObservedPixels.clear();
      visualization->vpsPredictedPixels.clear();
      visualization->vpsUpdatedPixels.clear();
      for (const VpsMatch &match : matches) {
        visualization->vpsObservedPixels.push_back(project(camera, match.ray));
      }
      projectPoints(filter, b, camera, matches, visualization->vpsPredictedPixels);
    }

    // The pixel deviations become normalised-coordinate deviations through
    // the first camera's focal length, whichever camera the rays refer to.
    const double focalLength = frames.front()->camera->getFocalLength();
    // Not const: each rejection widens the gate for the remaining correspondences of this sample.
    // For example, a growth of 1.5 turns a 3-pixel gate into 4.5 pixels.
    double gateDeviation = o.vpsOutlierPixels / focalLength;
    const double updateDeviation = o.vpsPixelStd / focalLength;
    int applied = 0;
    // One observation: the VPS camera on window entry b.
    refs.assign(1, ObservationRef{b, k});
    for (const VpsMatch &match : matches) {
      // The negated test also skips rays whose z is NaN.
      if (!(match.ray.z() > 0.0)) continue;
      // Normalised coordinates of the ray, e.g. (0.2, -0.1, 2) gives (0.1, -0.05); the ray's
      // length cancels.
      measurement = match.ray.head<2>() / match.ray.z();
      // Recomputed per correspondence because the previous update may have moved the pose.
      computeCameraPoses(filter, frames, refs, cameraPoses);
      point.position = match.point;
      TrackMeasurementInput input;
      input.point = &point;
      input.cameraPoses = &cameraPoses;
      input.observationRefs = &refs;
      input.stateSize = filter.stateSize();
      input.compact = true;
      input.pointIndex = -1;
      input.withTimeShift = false;
      // Stays NotInFront when no prediction is available.
      int outcome = kVpsMatchNotInFront;
      if (predictTrackMeasurement(input, H, prediction, filter.stateLayout()) ==
          kMeasurementAvailable) {
        if (filter.testUpdate(H, prediction, measurement, gateDeviation, -1.0) != 0) {
          gateDeviation *= o.vpsGateGrowth;
          outcome = kVpsMatchRejected;
        } else {
          filter.updateIsotropic(H, prediction, measurement, updateDeviation);
          ++applied;
          outcome = kVpsMatchApplied;
        }
      }
      if (visualization) visualization->vpsOutcomes.push_back(outcome);
    }
    // Done once after all the sequential updates, not after each.
    filter.symmetrizeCovariance();
    if (visualization) projectPoints(filter, b, camera, matches, visualization->vpsUpdatedPixels);
    return applied == 0 ? kVpsNothingApplied : kVpsApplied;
  }

 private:
  static Eigen::Vector2f project(const tracker::Frame &frame, const Eigen::Vector3d &ray) {
    Eigen::Vector2d pixel;
    if (!frame.camera->rayToPixel(ray, pixel)) return kNoPixel;
    return pixel.cast<float>();
  }

  // Pixels of the world points in the VPS camera on the pose of window entry b.
  static void projectPoints(const EKF &filter, int b, const tracker::Frame &camera,
                            const std::vector<VpsMatch> &matches,
                            std::vector<Eigen::Vector2f> &pixels) {
    // Window entry b sits at filter pose index b - 1; the newest entry 0 is the current pose at
    // -1.
    const Eigen::Matrix4d worldToCamera = util::worldToCameraMatrix(
        filter.posePosition(b - 1), filter.poseOrientation(b - 1), camera.getImuToCamera());
    for (const VpsMatch &match : matches) {
      pixels.push_back(project(camera, (worldToCamera * match.point.homogeneous()).head<3>()));
    }
  }

  // A reference: the parameters must outlive the update.
  const Parameters &parameters;
  bool cameraWarned = false;
  // Reused from correspondence to correspondence.
  std::vector<ObservationRef> refs;
  std::vector<TrailCameraPose> cameraPoses;
  TriangulatedPoint point;
  Eigen::MatrixXd H;
  Eigen::VectorXd prediction;
  Eigen::VectorXd measurement;
};

}  // namespace

std::unique_ptr<VpsUpdate> VpsUpdate::create(const Parameters &parameters) {
  return std::make_unique<VpsUpdateImplementation>(parameters);
}

}  // namespace odometry
