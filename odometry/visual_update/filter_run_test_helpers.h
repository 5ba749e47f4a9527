#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_FILTER_RUN_TEST_HELPERS_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_FILTER_RUN_TEST_HELPERS_H_

// A real filter driven by simulated IMU samples in the back end's rhythm of
// frames, a vehicle-like drive with analytic truth to drive it, and angle
// helpers: shared by the tests of the updates that correct the filter with
// absolute information (VPS here, external poses and GNSS in the pipeline).

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <vector>

#include "odometry/filter/ekf.h"
#include "odometry/visual_update/track_window.h"
#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/imu_simulator.h"
#include "testing/trajectory.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_set_config.h"
#include "util/bitmap.h"
#include "util/transform.h"

namespace odometry {
namespace test {

constexpr double kDegree = M_PI / 180.0;

inline Eigen::Matrix3d yawRotation(double yaw) {
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// IMU-to-world rotation of a filter quaternion.
inline Eigen::Matrix3d imuToWorldOf(const Eigen::Vector4d &q) {
  return util::quaternionToRotationMatrix(q.normalized()).transpose();
}

// Heading difference (radians) of two IMU-to-world rotations, a against b.
inline double yawDifference(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
  const Eigen::Matrix3d d = a * b.transpose();
  return std::atan2(d(1, 0) - d(0, 1), d(0, 0) + d(1, 1));
}

// The world's up direction seen from the IMU: what roll and pitch fix.
inline Eigen::Vector3d upInImu(const Eigen::Matrix3d &imuToWorld) {
  return imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
}

// A drive along a circle of `radius` metres turning left, starting at
// `start` heading along +x: at rest until `restDuration`, then speeding up
// smoothly (zero jerk at both ends) over `rampDuration` to `speed`. The IMU
// keeps the mounting `mounting` (IMU-to-vehicle rotation) and its heading
// follows the track, so it turns with the vehicle.
class CircleDrive : public testing_support::Trajectory {
 public:
  struct Options {
    double radius = 25.0;
    double speed = 4.0;
    double restDuration = 1.0;
    double rampDuration = 1.5;
    Eigen::Vector3d start = Eigen::Vector3d(0.0, 0.0, 1.0);
    Eigen::Matrix3d mounting = Eigen::Matrix3d::Identity();
  };

  explicit CircleDrive(const Options &options) : o(options) {}

  testing_support::TrajectoryState at(double t) const override {
    double s = 0.0, v = 0.0, a = 0.0;
    const double x = (t - o.restDuration) / o.rampDuration;
    if (x >= 1.0) {
      s = o.speed * o.rampDuration * 0.5 + o.speed * (t - o.restDuration - o.rampDuration);
      v = o.speed;
    } else if (x > 0.0) {
      s = o.speed * o.rampDuration * (x * x * x - 0.5 * x * x * x * x);
      v = o.speed * (3 * x * x - 2 * x * x * x);
      a = o.speed / o.rampDuration * (6 * x - 6 * x * x);
    }
    const double theta = s / o.radius;
    const Eigen::Vector3d tangent(std::cos(theta), std::sin(theta), 0.0);
    const Eigen::Vector3d inward(-std::sin(theta), std::cos(theta), 0.0);
    testing_support::TrajectoryState state;
    state.time = t;
    state.position =
        o.start + o.radius * Eigen::Vector3d(std::sin(theta), 1.0 - std::cos(theta), 0.0);
    state.velocity = v * tangent;
    state.acceleration = a * tangent + v * v / o.radius * inward;
    state.imuToWorld = yawRotation(theta) * o.mounting;
    state.angularVelocity = state.imuToWorld.transpose() * Eigen::Vector3d(0, 0, v / o.radius);
    return state;
  }

  double restDuration() const override { return o.restDuration; }

 private:
  Options o;
};

// A real filter driven by simulated IMU samples (EuRoC-level noise and start
// biases unless told otherwise), with the back end's rhythm of frames: at
// every frame time the window's newest entry takes the frame and the window
// and the filter's trail advance together.
class FilterRun {
 public:
  FilterRun(
      const Parameters &parameters, const testing_support::Trajectory &trajectory, double duration,
      double frameRate,
      const testing_support::ImuSimulatorOptions &imu = testing_support::eurocLevelImuOptions())
      : parameters(parameters),
        filter(EKF::create(parameters)),
        window(parameters),
        samples(testing_support::simulateImu(trajectory, imu, 0.0, duration)),
        frameInterval(1.0 / frameRate) {
    window.addFrame(0, 0.0);
    filter->initializeOrientation(samples.front().accelerometer);
  }

  // Propagates through every sample up to time t; calls onFrame(time) at each
  // frame time after the window and trail advanced.
  template <class OnFrame>
  void runUntil(double t, OnFrame onFrame) {
    while (next < samples.size() && samples[next].time <= t + 1e-9) {
      const testing_support::ImuSample &s = samples[next++];
      filter->predict(s.time, s.gyroscope, s.accelerometer);
      filter->normalizeOrientation(true);
      if (s.time + 1e-9 >= nextFrameTime) {
        advance(s.time);
        nextFrameTime += frameInterval;
        onFrame(s.time);
      }
    }
  }
  void runUntil(double t) {
    runUntil(t, [](double) {});
  }

  const testing_support::ImuSample &last() const { return samples[next - 1]; }

  const Parameters &parameters;
  std::unique_ptr<EKF> filter;
  TrackWindow window;
  std::vector<testing_support::ImuSample> samples;

 private:
  void advance(double t) {
    window.frame(0).frameId = frameNumber;
    window.frame(0).time = t;
    const int dropped = window.addFrame(frameNumber, t);
    filter->shiftTrail(dropped - 1);
    ++frameNumber;
  }

  double frameInterval;
  double nextFrameTime = 0.0;
  std::size_t next = 0;
  int frameNumber = 0;
};

// EuRoC-level IMU noise without the start biases. The filter's bias priors
// are tuned for visual odometry, where the images keep heading and tilt;
// with absolute positions alone a start bias would take longer to learn than
// these tests run.
inline testing_support::ImuSimulatorOptions unbiasedImu() {
  testing_support::ImuSimulatorOptions options = testing_support::eurocLevelImuOptions();
  options.gyroscopeBias.setZero();
  options.accelerometerBias.setZero();
  return options;
}

// A frame set of the rig's cameras with blank images, its configuration built
// as the frame-set input builds it, so that every frame answers its camera and
// IMU-to-camera matrix; `frames` lists them by camera index.
struct BlankRigFrames {
  BlankRigFrames(const testing_support::CameraRig &rig, const Parameters &parameters)
      : frameSet(std::make_shared<tracker::FrameSet>()) {
    frameSet->resizeFrames(rig.cameras.size());
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (std::size_t c = 0; c < rig.cameras.size(); ++c) {
      int width = 0, height = 0;
      rig.cameras[c].camera->getImageSize(width, height);
      images.emplace_back(height, width, CV_8UC1, cv::Scalar(0));
      tracker::Frame &frame = *frameSet->frames[c];
      frame.camera = rig.cameras[c].camera;
      frame.image = util::Bitmap::createReference(images.back());
      imuToCameras.push_back(rig.cameras[c].imuToCamera);
    }
    config = tracker::FrameSetConfig::update(nullptr, *frameSet, imuToCameras, {}, parameters);
    for (auto &frame : frameSet->frames) frames.push_back(frame.get());
  }

  std::shared_ptr<tracker::FrameSet> frameSet;
  std::shared_ptr<const tracker::FrameSetConfig> config;
  std::vector<cv::Mat> images;
  std::vector<tracker::Frame *> frames;
};

}  // namespace test
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_FILTER_RUN_TEST_HELPERS_H_
