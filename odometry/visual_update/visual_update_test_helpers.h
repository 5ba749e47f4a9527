#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_TEST_HELPERS_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_TEST_HELPERS_H_

// Shared set-up of the visual update's tests: a trail of true camera poses
// from the scene kit's hand-held motion in its textured room, points on the
// room's surfaces, a real filter holding the trail, a real frame set carrying
// the rig's IMU-to-camera transforms, a track window filled with the points'
// observations, and trail camera poses that finite differences can move.

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "odometry/filter/ekf.h"
#include "odometry/visual_update/track_update.h"
#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/trail_camera_pose.h"
#include "orvandel/types.h"
#include "parameters/parameters.h"
#include "testing/scene_sequence.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_set_config.h"
#include "tracker/camera/stereo_triangulation.h"
#include "util/transform.h"

namespace odometry {
namespace test {

// A real frame set with one grey frame per rig camera, built by the
// frame-set configuration with the rig's IMU-to-camera transforms. The frames
// are 8 x 6 pixels unless `fullSize` gives them their camera's image size;
// `readoutTime` is every camera's rolling-shutter readout time.
class RigFrames {
 public:
  RigFrames(const testing_support::CameraRig &rig, const Parameters &parameters,
            bool fullSize = false, double readoutTime = 0.0) {
    std::vector<orvandel::InputFrame> inputs(rig.cameras.size());
    std::vector<Eigen::Matrix4d> imuToCamera;
    for (std::size_t i = 0; i < rig.cameras.size(); ++i) {
      int width = 8, height = 6;
      if (fullSize) rig.cameras[i].camera->getImageSize(width, height);
      buffers_.emplace_back(static_cast<std::size_t>(width * height), 128);
      inputs[i].data = buffers_[i].data();
      inputs[i].width = width;
      inputs[i].height = height;
      inputs[i].colorFormat = orvandel::ColorFormat::GRAY;
      imuToCamera.push_back(rig.cameras[i].imuToCamera);
    }
    orvandel::InputFrameSet input;
    input.frames = inputs.data();
    input.frameCount = inputs.size();
    input.time = 0.0;
    frameSet_.setFromInputFrames(input, nullptr, -1);
    std::vector<tracker::RollingShutter> shutters(rig.cameras.size());
    for (std::size_t i = 0; i < rig.cameras.size(); ++i) {
      frameSet_.frames[i]->camera = rig.cameras[i].camera;
      shutters[i].shutterRollTimeSeconds = readoutTime;
    }
    config_ = tracker::FrameSetConfig::create();
    config_->build(frameSet_, imuToCamera, shutters, parameters);
    for (auto &frame : frameSet_.frames) pointers_.push_back(frame.get());
  }

  const std::vector<tracker::Frame *> &frames() const { return pointers_; }

 private:
  std::vector<std::vector<std::uint8_t>> buffers_;
  tracker::FrameSet frameSet_;
  std::unique_ptr<tracker::FrameSetConfig> config_;
  std::vector<tracker::Frame *> pointers_;
};

// The scene kit's stereo sequence: frames at 30 Hz of hand-held motion in the
// room, starting at once. With firstCameraAtImu the first camera's centre is
// the IMU's (its mount keeps its rotation).
inline testing_support::SequenceOptions trailSequenceOptions(std::uint64_t seed,
                                                             bool firstCameraAtImu) {
  testing_support::SequenceOptions options;
  options.seed = seed;
  options.duration = 3.0;
  options.trajectory.restDuration = 0.0;
  options.trajectory.rampDuration = 0.2;
  if (firstCameraAtImu) options.rig.imuToFirstCamera.block<3, 1>(0, 3).setZero();
  return options;
}

// Parameters of the tests' filters: the time shift and two point blocks in
// the state, no camera overlaps to compute.
inline Parameters trailParameters(int pointStateCount = 2) {
  Parameters parameters;
  parameters.odometry.pointStateCount = pointStateCount;
  parameters.tracker.cameraOverlapMode = parameter_codes::cameraOverlapMode::NONE;
  return parameters;
}

// A trail of true poses (window entry e at truth[e], newest first), a filter
// whose current pose and trail hold exactly them, and the rig's frames.
class TrueTrail {
 public:
  explicit TrueTrail(std::uint64_t seed = 3, bool firstCameraAtImu = false, double newestTime = 1.6,
                     int pointStateCount = 2)
      : parameters(trailParameters(pointStateCount)),
        sequence(trailSequenceOptions(seed, firstCameraAtImu)),
        frames(sequence.rig(), parameters),
        filter(EKF::create(parameters)) {
    const int entries = parameters.odometry.cameraTrailLength + 1;
    const double frameInterval = 1.0 / sequence.options().frameRate;
    for (int e = 0; e < entries; ++e) {
      truth.push_back(sequence.trajectory().at(newestTime - e * frameInterval));
    }
    Eigen::VectorXd mean = Eigen::VectorXd::Zero(filter->stateSize());
    const EkfStateLayout &layout = filter->stateLayout();
    for (int e = 0; e < entries; ++e) {
      mean.segment<3>(layout.posePositionIndex(e - 1)) = truth[e].position;
      mean.segment<4>(layout.poseOrientationIndex(e - 1)) = truth[e].filterQuaternion();
    }
    mean.segment<3>(layout.vel) = truth[0].velocity;
    mean(layout.sft) = 0.004;
    filter->setMean(mean);
  }

  int entries() const { return static_cast<int>(truth.size()); }
  const testing_support::CameraRig &rig() const { return sequence.rig(); }
  const tracker::Camera &camera(int index) const { return *rig().cameras[index].camera; }
  Eigen::Matrix4d worldToCamera(int entry, int cameraIndex) const {
    return truth[entry].worldToCamera(rig().cameras[cameraIndex].imuToCamera);
  }

  // Normalised coordinates of world point X in a camera of an entry, through
  // the camera model's pixels; false when the camera does not see it.
  bool observe(const Eigen::Vector3d &X, int entry, int cameraIndex,
               Eigen::Vector2d &normalized) const {
    const Eigen::Vector3d y = (worldToCamera(entry, cameraIndex) * X.homogeneous()).head<3>();
    Eigen::Vector2d pixel;
    int width = 0, height = 0;
    camera(cameraIndex).getImageSize(width, height);
    if (y.z() <= 0.1 || !camera(cameraIndex).rayToPixel(y, pixel)) return false;
    if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > width - 1 || pixel.y() > height - 1) {
      return false;
    }
    return tracker::Camera::pixelToNormalized(camera(cameraIndex), pixel, normalized);
  }

  // Points of the room's surfaces seen by every camera of every entry, found
  // by casting rays through random pixels of the newest first camera.
  std::vector<Eigen::Vector3d> scenePoints(int count, unsigned seed) const {
    std::mt19937 generator(seed);
    int width = 0, height = 0;
    camera(0).getImageSize(width, height);
    std::uniform_real_distribution<double> column(0.0, width - 1.0), row(0.0, height - 1.0);
    const Eigen::Matrix4d cameraToWorld = truth[0].cameraToWorld(rig().cameras[0].imuToCamera);
    std::vector<Eigen::Vector3d> points;
    for (int attempt = 0; attempt < 100 * count && static_cast<int>(points.size()) < count;
         ++attempt) {
      Eigen::Vector3d ray;
      if (!camera(0).pixelToRay(Eigen::Vector2d(column(generator), row(generator)), ray)) continue;
      testing_support::RayHit hit;
      const Eigen::Vector3d direction = (cameraToWorld.topLeftCorner<3, 3>() * ray).normalized();
      if (!sequence.scene().intersect(cameraToWorld.block<3, 1>(0, 3), direction, hit)) continue;
      bool seen = true;
      Eigen::Vector2d z;
      for (int e = 0; e < entries() && seen; ++e) {
        for (int c = 0; c < static_cast<int>(rig().cameras.size()) && seen; ++c) {
          seen = observe(hit.point, e, c, z);
        }
      }
      if (seen) points.push_back(hit.point);
    }
    return points;
  }

  Parameters parameters;
  testing_support::SyntheticSequence sequence;
  RigFrames frames;
  std::unique_ptr<EKF> filter;
  std::vector<testing_support::TrajectoryState> truth;
};

// The partner-to-primary transform of a stereo observation, as the
// observation intake forms it: M0 M1^-1 of the IMU-to-camera transforms.
inline Eigen::Matrix4d stereoTransform(const testing_support::CameraRig &rig) {
  return rig.cameras[0].imuToCamera * rig.cameras[1].imuToCamera.inverse();
}

// Observation of a stereo track in one entry: both views with their
// velocities, and the stereo point with its Jacobian and covariance.
inline TrackObservation stereoObservation(const testing_support::CameraRig &rig,
                                          const Eigen::Vector2d &z0, const Eigen::Vector2d &z1,
                                          const Eigen::Vector2d &v0 = Eigen::Vector2d::Zero(),
                                          const Eigen::Vector2d &v1 = Eigen::Vector2d::Zero()) {
  TrackObservation o;
  o.cameraIndex = 0;
  o.stereoCameraIndex = 1;
  o.views[0].normalized = o.views[0].rawNormalized = z0;
  o.views[1].normalized = o.views[1].rawNormalized = z1;
  o.views[0].velocity = v0;
  o.views[1].velocity = v1;
  o.hasStereoDepth = triangulateStereo(z0, z1, stereoTransform(rig), o.inverseDepthPoint,
                                       &o.inverseDepthCovariance, &o.inverseDepthJacobian);
  return o;
}

// A window of `entries` frames (oldest added first) whose every entry
// observes each point, by both cameras. Noise of `pixelNoise` pixels (over
// the focal length) is added to the normalised coordinates; velocities are
// drawn at random when `velocityScale` is positive.
inline void fillWindow(TrackWindow &window, const TrueTrail &trail,
                       const std::vector<Eigen::Vector3d> &points, double pixelNoise,
                       double velocityScale, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  const double noise = pixelNoise / trail.camera(0).getFocalLength();
  auto noisy = [&](Eigen::Vector2d z) {
    return Eigen::Vector2d(z + noise * Eigen::Vector2d(normal(generator), normal(generator)));
  };
  auto velocity = [&]() {
    return Eigen::Vector2d(velocityScale * Eigen::Vector2d(normal(generator), normal(generator)));
  };
  for (int e = trail.entries() - 1; e >= 0; --e) {
    window.addFrame(1000 - e, -e / 30.0);
    for (std::size_t id = 0; id < points.size(); ++id) {
      Eigen::Vector2d z0, z1;
      if (!trail.observe(points[id], e, 0, z0) || !trail.observe(points[id], e, 1, z1)) continue;
      window.frame(0).observations[static_cast<int32_t>(id)] =
          stereoObservation(trail.rig(), noisy(z0), noisy(z1), velocity(), velocity());
    }
  }
}

// Everything a triangulation reads for one track, gathered from the window
// and the filter as the visual update does it.
struct GatheredTrack {
  std::vector<ObservationRef> refs;
  std::vector<Eigen::Vector2d> observations;
  std::vector<Eigen::Vector2d> velocities;
  std::vector<TrailCameraPose> cameraPoses;
  util::GrowOnlyVector z;
  int paired = 0;
  bool allStereo = false;

  TrackUpdateInput input(bool computeJacobians, bool withTimeShift) const {
    TrackUpdateInput in;
    in.observationRefs = refs;
    in.observations = &observations;
    in.velocities = &velocities;
    in.cameraPoses = &cameraPoses;
    in.pairedObservations = paired;
    in.allStereo = allStereo;
    in.computeJacobians = computeJacobians;
    in.withTimeShift = withTimeShift;
    return in;
  }
};

inline GatheredTrack gatherTrack(TrackWindow &window, const EKF &filter,
                                 const std::vector<tracker::Frame *> &frames, int32_t trackId,
                                 bool stereo) {
  GatheredTrack track;
  std::mt19937 unused;
  uint64_t count = 0;
  track.paired = window.selectObservationRefs(
      trackId, track.refs, parameter_codes::observationSelection::ALL, unused, stereo, count);
  window.gatherObservations(trackId, track.refs, track.observations, track.velocities, track.z);
  computeCameraPoses(filter, frames, track.refs, track.cameraPoses);
  track.allStereo = window.gatherStereoPoints(trackId, track.refs, track.cameraPoses);
  return track;
}

// --- Camera poses that finite differences can move -------------------------

// The pose a trail camera sits on, and its mount.
struct CameraMount {
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  Eigen::Matrix4d imuToCamera;
};

// [p_0, q_0, p_1, q_1, ..., time shift]: 7 entries per camera, then one.
inline Eigen::VectorXd flatten(const std::vector<CameraMount> &mounts, double timeShift = 0.0) {
  Eigen::VectorXd x(7 * mounts.size() + 1);
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    x.segment<3>(7 * i) = mounts[i].p;
    x.segment<4>(7 * i + 3) = mounts[i].q;
  }
  x(x.size() - 1) = timeShift;
  return x;
}

// Camera poses at x. With leverArm the centre moves with the quaternion as
// c = p - M^T t; without, the centre moves with p only (the convention of
// the variants that hold a camera centre fixed when its orientation moves).
inline std::vector<TrailCameraPose> posesAt(const Eigen::VectorXd &x,
                                            const std::vector<CameraMount> &mounts, bool leverArm) {
  std::vector<TrailCameraPose> poses;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const Eigen::Vector3d p = x.segment<3>(7 * i);
    const Eigen::Vector4d q = x.segment<4>(7 * i + 3);
    TrailCameraPose pose = makeTrailCameraPose(p, q, mounts[i].imuToCamera);
    if (!leverArm) {
      pose.center = makeTrailCameraPose(p, mounts[i].q, mounts[i].imuToCamera).center;
    }
    poses.push_back(pose);
  }
  return poses;
}

inline std::vector<CameraMount> mountsOf(const EKF &filter,
                                         const std::vector<tracker::Frame *> &frames,
                                         const std::vector<ObservationRef> &refs) {
  std::vector<CameraMount> mounts;
  for (const ObservationRef &ref : refs) {
    mounts.push_back(CameraMount{filter.posePosition(ref.frameIndex - 1),
                                 filter.poseOrientation(ref.frameIndex - 1),
                                 frames[ref.cameraIndex]->getImuToCamera()});
  }
  return mounts;
}

// The point's Jacobian lists as one 3 x (7n + 1) matrix in the order of
// flatten().
inline Eigen::MatrixXd stackedJacobian(const TriangulatedPoint &point) {
  const std::size_t n = point.positionJacobians.size();
  Eigen::MatrixXd J(3, 7 * n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    J.middleCols<3>(7 * i) = point.positionJacobians[i];
    J.middleCols<4>(7 * i + 3) = point.orientationJacobians[i];
  }
  J.col(7 * n) = point.timeShiftJacobian;
  return J;
}

// Largest entry of |a - b| relative to the larger of 1 and the largest
// entry of |b|.
inline double relativeDifference(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
  return (a - b).cwiseAbs().maxCoeff() / std::max(1.0, b.cwiseAbs().maxCoeff());
}

}  // namespace test
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_TEST_HELPERS_H_
