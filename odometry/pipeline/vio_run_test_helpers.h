#ifndef ORVANDEL_ODOMETRY_PIPELINE_VIO_RUN_TEST_HELPERS_H_
#define ORVANDEL_ODOMETRY_PIPELINE_VIO_RUN_TEST_HELPERS_H_

// Whole odometry runs on the scene kit's EuRoC-motion sequences: frame sets
// built from rendered images as the public interface builds them (each frame
// with its camera, bitmap and the run's configuration), IMU samples and
// frames fed through odometry::Control in time order, outputs recorded as
// plain values (the pooled lists of an output must not be held), and the
// trajectory error after a yaw + translation alignment.
//
// One rendering can feed several runs at once (stereo, mono from the first
// camera, other settings): render each frame set once and hand its images to
// every run.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "odometry/pipeline/control.h"
#include "odometry/pipeline/output.h"
#include "parameters/parameters.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/trajectory_evaluation.h"
#include "testing/tum_file.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_set_config.h"
#include "tracker/image/pre_tracked_image.h"
#include "util/bitmap.h"

namespace odometry {
namespace test {

// Tags of trigger outputs start here; frame outputs carry the frame index.
constexpr int kTriggerTagBase = 1000000;

// What a test keeps of one delivered output.
struct OutputRecord {
  double time = 0.0;
  int tag = 0;
  int statusLabel = 0;
  int frameNumber = -1;
  int poseTrailSize = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();  // filter quaternion
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
  Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
  int pointCount = 0;
  bool stationaryVisual = false;

  bool isTrigger() const { return tag >= kTriggerTagBase; }
  bool operator==(const OutputRecord &o) const {
    return time == o.time && tag == o.tag && statusLabel == o.statusLabel &&
           frameNumber == o.frameNumber && poseTrailSize == o.poseTrailSize &&
           position == o.position && orientation == o.orientation && velocity == o.velocity &&
           positionCovariance == o.positionCovariance &&
           velocityCovariance == o.velocityCovariance && gyroscopeBias == o.gyroscopeBias &&
           accelerometerBias == o.accelerometerBias && angularVelocity == o.angularVelocity &&
           pointCount == o.pointCount && stationaryVisual == o.stationaryVisual;
  }
};

inline OutputRecord recordOf(const Output &o) {
  OutputRecord r;
  r.time = o.time;
  r.tag = o.tag;
  r.statusLabel = o.statusLabel;
  r.frameNumber = o.frameNumber();
  r.poseTrailSize = o.poseTrailSize();
  r.position = o.position();
  r.orientation = o.orientation();
  r.velocity = o.velocity;
  r.positionCovariance = o.positionCovariance;
  r.velocityCovariance = o.velocityCovariance;
  r.gyroscopeBias = o.gyroscopeBias;
  r.accelerometerBias = o.accelerometerBias;
  r.angularVelocity =
      Eigen::Vector3f(o.angularVelocity[0], o.angularVelocity[1], o.angularVelocity[2]);
  r.pointCount = o.pointFeatures ? static_cast<int>(o.pointFeatures->size()) : 0;
  r.stationaryVisual = o.stationaryVisual;
  return r;
}

// The pipeline's settings for the scene kit's EuRoC-level IMU: the filter's
// noise densities are the simulator's, the camera rate is known, and the
// odometry runs on the caller's thread unless a test says otherwise.
inline Parameters eurocRunParameters(bool stereo) {
  Parameters p;
  const testing_support::ImuNoiseDensities imu;
  p.odometry.gyroNoiseStd = imu.gyroscopeNoise;
  p.odometry.accNoiseStd = imu.accelerometerNoise;
  p.odometry.gyroBiasRandomWalk = imu.gyroscopeBiasRandomWalk;
  // A tenth of the simulated density: with the full one the bias wanders
  // at rest along the direction that cannot be told from tilt, and the
  // attitude follows it by up to 1.5 degrees.
  p.odometry.accBiasRandomWalk = 0.1 * imu.accelerometerBiasRandomWalk;
  p.odometry.vioThread = false;
  p.tracker.useStereo = stereo;
  p.tracker.frameRate = 20.0;
  return p;
}

// One odometry instance fed by a test: its own parameters, control, frame-set
// configuration and recorded outputs.
class VioRun {
 public:
  // `cameras` are the rig cameras that make up each frame set, in order.
  VioRun(const Parameters &parameters, const testing_support::CameraRig &rig,
         std::vector<int> cameras)
      : parameters(parameters), rig_(rig), cameras_(std::move(cameras)) {
    control = Control::create(
        this->parameters, [this](const Output &o) { record(o); }, nullptr);
  }
  // The back end holds images of the pre-tracked factory: it goes first.
  ~VioRun() { control.reset(); }

  void addImu(const testing_support::ImuSample &s) {
    control->addGyro(s.time, s.gyroscope);
    control->addAcc(s.time, s.accelerometer);
  }

  // A frame set of these images, one per camera of the run.
  void addFrame(int index, double time, const std::vector<cv::Mat> &images) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->resizeFrames(cameras_.size());
    frameSet->time = time;
    frameSet->index = index;
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (std::size_t f = 0; f < cameras_.size(); ++f) {
      const testing_support::RigCamera &camera = rig_.cameras.at(cameras_[f]);
      cv::Mat image = images.at(f);
      tracker::Frame &frame = *frameSet->frames[f];
      frame.camera = camera.camera;
      frame.image = util::Bitmap::createReference(image);
      imuToCameras.push_back(camera.imuToCamera);
    }
    config_ = tracker::FrameSetConfig::update(config_, *frameSet, imuToCameras, {}, parameters);
    control->addFrameSet(std::move(frameSet));
  }

  // A frame set of features tracked before input (stable ids, a point per
  // camera of the run), without images.
  void addPreTrackedFrame(int index, double time, const std::vector<tracker::Feature> &features) {
    if (!preTracked_) preTracked_ = tracker::Image::PreTrackedFactory::build(parameters);
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->resizeFrames(cameras_.size());
    frameSet->time = time;
    frameSet->index = index;
    std::vector<Eigen::Matrix4d> imuToCameras;
    int width = 0, height = 0;
    for (std::size_t f = 0; f < cameras_.size(); ++f) {
      const testing_support::RigCamera &camera = rig_.cameras.at(cameras_[f]);
      camera.camera->getImageSize(width, height);
      tracker::Frame &frame = *frameSet->frames[f];
      frame.camera = camera.camera;
      frame.setWidth(width);
      frame.setHeight(height);
      imuToCameras.push_back(camera.imuToCamera);
    }
    const auto &first = rig_.cameras.at(cameras_[0]).camera;
    if (cameras_.size() == 1) {
      frameSet->images[0] = preTracked_->makeMono(width, height, features, first, imuToCameras);
    } else {
      auto images = preTracked_->makeStereo(width, height, features, first,
                                            rig_.cameras.at(cameras_[1]).camera, nullptr, nullptr,
                                            imuToCameras);
      frameSet->images[0] = std::move(images.first);
      frameSet->images[1] = std::move(images.second);
    }
    config_ = tracker::FrameSetConfig::update(config_, *frameSet, imuToCameras, {}, parameters);
    control->addFrameSet(std::move(frameSet));
  }

  void addTrigger(double time, int tag) { control->addTrigger(time, tag); }

  // Stops the worker (when there is one) after it has processed all it can.
  void finish() { control.reset(); }

  std::vector<OutputRecord> outputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }
  std::vector<OutputRecord> frameOutputs() const {
    std::vector<OutputRecord> out;
    for (const OutputRecord &r : outputs()) {
      if (!r.isTrigger()) out.push_back(r);
    }
    return out;
  }
  std::vector<OutputRecord> triggerOutputs() const {
    std::vector<OutputRecord> out;
    for (const OutputRecord &r : outputs()) {
      if (r.isTrigger()) out.push_back(r);
    }
    return out;
  }

  Parameters parameters;
  std::unique_ptr<Control> control;

 private:
  void record(const Output &o) {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(recordOf(o));
  }

  const testing_support::CameraRig &rig_;
  std::vector<int> cameras_;
  std::unique_ptr<tracker::Image::PreTrackedFactory> preTracked_;
  std::shared_ptr<const tracker::FrameSetConfig> config_;
  mutable std::mutex mutex_;
  std::vector<OutputRecord> outputs_;
};

// Calls onImu(sample) for every IMU sample up to endTime and onFrame(i) for
// every frame set, in time order: frame set i right after the IMU sample at
// (or just after) its time.
template <class OnImu, class OnFrame>
void feedInTimeOrder(const testing_support::SyntheticSequence &sequence, double endTime,
                     OnImu onImu, OnFrame onFrame) {
  int frame = 0;
  const int frames = sequence.frameCount();
  for (const testing_support::ImuSample &s : sequence.imu()) {
    if (s.time > endTime) break;
    onImu(s);
    while (frame < frames && sequence.frameTime(frame) <= s.time + 1e-9) onFrame(frame++);
  }
}

// Points spread over the room's surfaces, by area.
inline std::vector<Eigen::Vector3d> surfacePoints(const testing_support::Scene &scene, int count,
                                                  unsigned seed) {
  std::vector<double> areas;
  for (const testing_support::TexturedPlane &plane : scene.planes()) {
    areas.push_back(plane.luminance.cols * plane.luminance.rows /
                    (plane.texelsPerMetre * plane.texelsPerMetre));
  }
  std::mt19937 random(seed);
  std::discrete_distribution<int> pick(areas.begin(), areas.end());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Eigen::Vector3d> points;
  for (int k = 0; k < count; ++k) {
    const testing_support::TexturedPlane &plane = scene.planes()[pick(random)];
    points.push_back(plane.origin +
                     plane.uAxis * unit(random) * plane.luminance.cols / plane.texelsPerMetre +
                     plane.vAxis * unit(random) * plane.luminance.rows / plane.texelsPerMetre);
  }
  return points;
}

// Features as a camera that tracks by itself would deliver them: the true
// pixels of the surface points in view of every camera of the run (id = the
// point's index), plus Gaussian pixel noise. Occlusion is ignored: the
// points are only geometry for the estimator.
inline std::vector<tracker::Feature> preTrackedFeatures(
    const testing_support::SyntheticSequence &sequence, const std::vector<Eigen::Vector3d> &points,
    const std::vector<int> &cameras, double time, double pixelNoise, std::mt19937 &random) {
  const testing_support::TrajectoryState truth = sequence.trajectory().at(time);
  std::normal_distribution<double> noise(0.0, pixelNoise);
  std::vector<tracker::Feature> features;
  for (std::size_t id = 0; id < points.size(); ++id) {
    tracker::Feature f;
    f.id = static_cast<int>(id);
    bool seen = true;
    for (std::size_t c = 0; c < cameras.size() && seen; ++c) {
      const testing_support::RigCamera &camera = sequence.rig().cameras[cameras[c]];
      const Eigen::Vector3d y =
          (truth.worldToCamera(camera.imuToCamera) * points[id].homogeneous()).head<3>();
      int width = 0, height = 0;
      camera.camera->getImageSize(width, height);
      Eigen::Vector2d pixel;
      seen = y.z() > 0.2 && camera.camera->rayToPixel(y, pixel) && pixel.x() >= 1.0 &&
             pixel.y() >= 1.0 && pixel.x() < width - 2.0 && pixel.y() < height - 2.0;
      if (!seen) break;
      f.points[c] = {static_cast<float>(pixel.x() + noise(random)),
                     static_cast<float>(pixel.y() + noise(random))};
    }
    if (seen) features.push_back(f);
  }
  return features;
}

// The true IMU pose at each output's time, and the outputs' poses.
inline testing_support::PoseSample estimatedPose(const OutputRecord &r) {
  testing_support::PoseSample pose;
  pose.time = r.time;
  pose.position = r.position;
  // The filter quaternion rotates world into IMU; TUM poses are body to world.
  const Eigen::Vector4d q = r.orientation.normalized();
  pose.orientation = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).conjugate();
  return pose;
}

inline testing_support::TrajectoryErrors evaluate(
    const testing_support::Trajectory &trajectory, const std::vector<OutputRecord> &outputs,
    std::vector<testing_support::PoseSample> *estimate = nullptr,
    std::vector<testing_support::PoseSample> *truth = nullptr) {
  std::vector<testing_support::PoseSample> e, g;
  for (const OutputRecord &r : outputs) {
    e.push_back(estimatedPose(r));
    g.push_back(testing_support::poseSampleOf(trajectory.at(r.time)));
  }
  testing_support::EvaluationOptions options;
  options.rpeDistances = {1.0};
  const testing_support::TrajectoryErrors errors =
      testing_support::evaluateTrajectory(e, g, options);
  if (estimate) *estimate = e;
  if (truth) *truth = g;
  return errors;
}

// Symmetric, finite and positive semi-definite (eigenvalues above
// -tolerance x the largest).
inline bool isCovariance(const Eigen::Matrix3d &c) {
  if (!c.allFinite()) return false;
  if ((c - c.transpose()).cwiseAbs().maxCoeff() > 1e-9 * (1.0 + c.cwiseAbs().maxCoeff())) {
    return false;
  }
  const Eigen::Vector3d l = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(c).eigenvalues();
  return l.minCoeff() >= -1e-9 * std::max(1.0, l.maxCoeff());
}

}  // namespace test
}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_VIO_RUN_TEST_HELPERS_H_
