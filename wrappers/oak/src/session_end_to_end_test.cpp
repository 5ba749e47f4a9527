// The camera session running the whole engine: a device of our own streams
// a rendered run of real (EuRoC) motion as a camera would (IMU packets,
// stereo frames stamped at the end of their exposure, sequence numbers) and
// holds a factory calibration of the rendering rig. The poses the host reads
// through getOutput and waitForOutput are accurate, and the colour camera's
// pose follows the primary camera's.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/mapping.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/trajectory_evaluation.h"
#include "testing/tum_file.h"
#include "wrappers/oak/src/fake_session_device_test_helpers.h"
#include "wrappers/oak/src/recording_vendor_test_helpers.h"
#include "wrappers/oak/src/session.h"

namespace orvandel {
namespace daiPlugin {
namespace {

using fakes::FakeDevice;
using fakes::FakeFrame;
using fakes::FakeImuMessage;
using fakes::FakeLock;
using testing_support::PoseSample;

constexpr std::uint32_t kExposureUs = 8000;
constexpr double kFocalLength = 390.0;

NestedList rows(const Eigen::Matrix4d &m, double translationScale) {
  NestedList result(4, std::vector<double>(4));
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) result[i][j] = m(i, j) * (j == 3 && i < 3 ? translationScale : 1);
  }
  return result;
}

// The factory calibration of the rendering rig: its cameras are already
// rectified as far as the device is concerned (identity rectification), and
// the left-to-right transform carries the rig's small relative rotation.
class RigCalibration : public DeviceCalibrationReader {
 public:
  explicit RigCalibration(const testing_support::CameraRig &rig)
      : leftToRight_(rig.cameras[1].imuToCamera * rig.cameras[0].imuToCamera.inverse()) {}
  NestedList cameraExtrinsics(CameraSocket source, CameraSocket) override {
    // Centimetres, as the device gives them.
    if (source == CameraSocket::CAM_B) return rows(leftToRight_, 100.0);
    // The colour camera sits 3.75 cm to the right of the left camera.
    Eigen::Matrix4d colorToLeft = Eigen::Matrix4d::Identity();
    colorToLeft(0, 3) = 0.0375;
    return rows(colorToLeft, 100.0);
  }
  std::string boardName() override { return "OAK-D-S2"; }
  NestedList stereoLeftRectificationRotation() override { return identity3(); }
  NestedList stereoRightRectificationRotation() override { return identity3(); }
  NestedList cameraIntrinsics(CameraSocket, int width, int height) override {
    return {{kFocalLength, 0, width / 2.0}, {0, kFocalLength, height / 2.0}, {0, 0, 1}};
  }
  std::vector<double> distortionCoefficients(CameraSocket) override {
    return std::vector<double>(8, 0.0);
  }

 private:
  static NestedList identity3() { return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }
  Eigen::Matrix4d leftToRight_;
};

class RigDevice : public FakeDevice {
 public:
  explicit RigDevice(const testing_support::CameraRig &rig) : rig_(rig) {}
  std::unique_ptr<DeviceCalibrationReader> readCalibration() override {
    return std::make_unique<RigCalibration>(rig_);
  }

 private:
  testing_support::CameraRig rig_;
};

std::shared_ptr<FakeFrame> frameOf(const cv::Mat &image, int index, double midExposure) {
  auto frame = std::make_shared<FakeFrame>();
  frame->sequence = index;
  frame->time = midExposure + 0.5e-6 * kExposureUs;
  frame->exposureUs = kExposureUs;
  frame->w = image.cols;
  frame->h = image.rows;
  frame->bytes.assign(image.datastart, image.dataend);
  return frame;
}

// Gives the worker the lock until it has taken everything from `queue`;
// false when it has not within two minutes (it stopped).
template <typename Queue>
bool waitUntilTaken(Queue &queue, FakeLock &lock) {
  lock.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool taken = queue.empty();
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    taken = queue.empty();
  }
  lock.acquire();
  return taken;
}

PoseSample sampleOf(const VioOutput &output) {
  PoseSample sample;
  sample.time = output.pose.time;
  sample.position = {output.pose.position.x, output.pose.position.y, output.pose.position.z};
  const Quaternion &q = output.pose.orientation;
  sample.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized();
  return sample;
}

// The colour camera's pose is the primary camera's moved by the colour
// camera's offset, at the output's time, with the colour pinhole camera.
void checkColorCameraPose(Session &session, const VioOutput &output) {
  const CameraPose color = session.getRgbCameraPose(output);
  const Pose primary = output.getCameraPose(0).pose;
  EXPECT_EQ(color.pose.time, primary.time);
  const Matrix4d m = primary.asMatrix();
  const Vector3d &p = color.pose.position;
  EXPECT_NEAR(p.x, m[0][3] + 0.0375 * m[0][0], 1e-6);
  EXPECT_NEAR(p.y, m[1][3] + 0.0375 * m[1][0], 1e-6);
  EXPECT_NEAR(p.z, m[2][3] + 0.0375 * m[2][0], 1e-6);
  const Quaternion &a = color.pose.orientation;
  const Quaternion &b = primary.orientation;
  EXPECT_NEAR(std::abs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w), 1.0, 1e-6);
  ASSERT_NE(color.camera, nullptr);
  EXPECT_EQ(color.camera.get(), session.getRgbCameraPose(output).camera.get());
}

TEST(SessionEndToEnd, StereoImagesFromTheDeviceGiveAccuratePoses) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 20.0, true);
  // The device's 400p images.
  options.rig.definition = testing_support::pinholeDefinition(640, 400);
  options.rig.definition.focalLengthX = options.rig.definition.focalLengthY = kFocalLength;
  options.rig.width = 640;
  options.rig.height = 400;
  const testing_support::SyntheticSequence sequence(options);

  Configuration configuration;
  configuration.useFeatureTracker = false;
  const testing_support::ImuNoiseDensities imu;
  configuration.internalParameters = {
      {"blockingReplay", "true"},
      {"gyroNoiseStd", std::to_string(imu.gyroscopeNoise)},
      {"accNoiseStd", std::to_string(imu.accelerometerNoise)},
      {"gyroBiasRandomWalk", std::to_string(imu.gyroscopeBiasRandomWalk)},
      {"accBiasRandomWalk", std::to_string(imu.accelerometerBiasRandomWalk)}};
  auto dai = std::make_shared<fakes::RecordingHandle>(std::make_shared<fakes::VendorLog>(), "p");
  Pipeline pipeline(*dai, configuration);
  const Eigen::Matrix4d imuToLeft = sequence.rig().cameras[0].imuToCamera;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) pipeline.imuToCameraLeft[i][j] = imuToLeft(i, j);
  }

  auto device = std::make_shared<RigDevice>(sequence.rig());
  auto lock = std::make_shared<FakeLock>();
  lock->acquire();
  std::unique_ptr<Session> session = startSession(pipeline, device, lock);

  // The device delivers packets and frame pairs as they happen; the host
  // reads outputs while they come.
  // The plug-in's settings report the first camera's pose.
  std::vector<PoseSample> estimate, truth;
  const Eigen::Isometry3d cameraToImu(imuToLeft.inverse());
  const auto take = [&](const std::shared_ptr<const VioOutput> &output) {
    estimate.push_back(sampleOf(*output));
    PoseSample imuPose = testing_support::poseSampleOf(sequence.trajectory().at(output->pose.time));
    Eigen::Isometry3d imuToWorld = Eigen::Isometry3d::Identity();
    imuToWorld.linear() = imuPose.orientation.toRotationMatrix();
    imuToWorld.translation() = imuPose.position;
    const Eigen::Isometry3d cameraToWorld = imuToWorld * cameraToImu;
    imuPose.position = cameraToWorld.translation();
    imuPose.orientation = Eigen::Quaterniond(cameraToWorld.linear());
    truth.push_back(imuPose);
  };
  const double lastFrameTime = sequence.imu().back().time - 0.2;
  int next = 0;
  for (const testing_support::ImuSample &s : sequence.imu()) {
    auto message = std::make_shared<FakeImuMessage>();
    message->list.push_back(
        {{s.time, static_cast<float>(s.accelerometer.x()), static_cast<float>(s.accelerometer.y()),
          static_cast<float>(s.accelerometer.z())},
         {s.time, static_cast<float>(s.gyroscope.x()), static_cast<float>(s.gyroscope.y()),
          static_cast<float>(s.gyroscope.z())}});
    device->imuQueue->push(message);
    while (sequence.frameTime(next) <= std::min(s.time + 1e-9, lastFrameTime)) {
      const testing_support::SyntheticFrameSet set = sequence.frameSet(next);
      // The packets up to the frame's time are out of the device first.
      ASSERT_TRUE(waitUntilTaken(*device->imuQueue, *lock));
      device->stream("primary").push(frameOf(set.frames[0].image, next, set.time));
      device->stream("secondary").push(frameOf(set.frames[1].image, next, set.time));
      ++next;
      // Room for the worker, as a camera paces its frames.
      ASSERT_TRUE(waitUntilTaken(device->stream("primary"), *lock));
      if (next == 100) {
        // One output through the blocking read, before the queue is read
        // empty: the output of the frame just taken may already be there,
        // and no later frame comes while this thread waits. A watchdog
        // closes the session (and so ends the wait with an error) if none
        // comes.
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
          for (int i = 0; i < 12000 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (done) return;
          lock->acquire();
          session->close();
          lock->release();
        });
        try {
          const std::shared_ptr<const VioOutput> output = session->waitForOutput();
          take(output);
          checkColorCameraPose(*session, *output);
        } catch (const std::runtime_error &error) {
          ADD_FAILURE() << error.what();
        }
        done = true;
        lock->release();
        watchdog.join();
        lock->acquire();
      }
      while (auto output = session->getOutput()) take(output);
    }
  }
  // The rest, until the engine has been quiet for a second.
  for (int quiet = 0; quiet < 10;) {
    lock->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock->acquire();
    ++quiet;
    while (auto output = session->getOutput()) {
      take(output);
      quiet = 0;
    }
  }
  session->close();
  lock->release();

  ASSERT_GT(estimate.size(), 100u);
  const testing_support::TrajectoryErrors errors =
      testing_support::evaluateTrajectory(estimate, truth);
  std::printf("session stereo: %zu outputs, ATE %.4f m = %.3f %% of %.1f m\n", estimate.size(),
              errors.ateRmse, errors.atePercent, errors.pathLength);
  // Near twice the measured error (0.36 %) with the plug-in's parameter sets,
  // which are tuned for the device; the same run with the odometry's own
  // settings measured 0.14 to 0.22 %.
  EXPECT_LT(errors.atePercent, 0.75);
}

// Mapping on the camera: a mapper callback given to the pipeline switches
// mapping on; while the device streams, the host's callback gets mapper
// outputs whose new key frames carry the device's images, and closing the
// session delivers the final map.
TEST(SessionEndToEnd, WithMappingTheHostGetsMapperOutputs) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 8.0, true);
  options.rig.definition = testing_support::pinholeDefinition(640, 400);
  options.rig.definition.focalLengthX = options.rig.definition.focalLengthY = kFocalLength;
  options.rig.width = 640;
  options.rig.height = 400;
  const testing_support::SyntheticSequence sequence(options);

  Configuration configuration;
  configuration.useFeatureTracker = false;
  const testing_support::ImuNoiseDensities imu;
  configuration.internalParameters = {
      {"blockingReplay", "true"},
      {"gyroNoiseStd", std::to_string(imu.gyroscopeNoise)},
      {"accNoiseStd", std::to_string(imu.accelerometerNoise)},
      {"gyroBiasRandomWalk", std::to_string(imu.gyroscopeBiasRandomWalk)},
      {"accBiasRandomWalk", std::to_string(imu.accelerometerBiasRandomWalk)}};
  std::mutex mutex;
  std::vector<std::shared_ptr<const mapping::MapperOutput>> outputs;
  auto dai = std::make_shared<fakes::RecordingHandle>(std::make_shared<fakes::VendorLog>(), "p");
  Pipeline pipeline(*dai, configuration, [&](std::shared_ptr<const mapping::MapperOutput> output) {
    std::lock_guard<std::mutex> guard(mutex);
    outputs.push_back(std::move(output));
  });
  EXPECT_TRUE(pipeline.configuration.useSlam);
  const Eigen::Matrix4d imuToLeft = sequence.rig().cameras[0].imuToCamera;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) pipeline.imuToCameraLeft[i][j] = imuToLeft(i, j);
  }

  auto device = std::make_shared<RigDevice>(sequence.rig());
  auto lock = std::make_shared<FakeLock>();
  lock->acquire();
  std::unique_ptr<Session> session = startSession(pipeline, device, lock);
  const double lastFrameTime = sequence.imu().back().time - 0.2;
  int next = 0;
  int poses = 0;
  for (const testing_support::ImuSample &s : sequence.imu()) {
    auto message = std::make_shared<FakeImuMessage>();
    message->list.push_back(
        {{s.time, static_cast<float>(s.accelerometer.x()), static_cast<float>(s.accelerometer.y()),
          static_cast<float>(s.accelerometer.z())},
         {s.time, static_cast<float>(s.gyroscope.x()), static_cast<float>(s.gyroscope.y()),
          static_cast<float>(s.gyroscope.z())}});
    device->imuQueue->push(message);
    while (sequence.frameTime(next) <= std::min(s.time + 1e-9, lastFrameTime)) {
      const testing_support::SyntheticFrameSet set = sequence.frameSet(next);
      ASSERT_TRUE(waitUntilTaken(*device->imuQueue, *lock));
      device->stream("primary").push(frameOf(set.frames[0].image, next, set.time));
      device->stream("secondary").push(frameOf(set.frames[1].image, next, set.time));
      ++next;
      ASSERT_TRUE(waitUntilTaken(device->stream("primary"), *lock));
      while (session->getOutput()) ++poses;
    }
  }
  lock->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  lock->acquire();
  std::size_t whileRunning = 0;
  {
    std::lock_guard<std::mutex> guard(mutex);
    whileRunning = outputs.size();
  }
  session->close();
  lock->release();
  session.reset();

  std::printf("session mapping: %d poses, %zu mapper outputs before closing, %zu in all\n", poses,
              whileRunning, outputs.size());
  EXPECT_GT(poses, 50);
  EXPECT_GE(whileRunning, 1u);
  ASSERT_FALSE(outputs.empty());
  int finals = 0;
  for (const auto &output : outputs) finals += output->finalMap ? 1 : 0;
  EXPECT_EQ(finals, 1);
  EXPECT_TRUE(outputs.back()->finalMap);
  const auto &keyFrames = outputs.back()->map->keyFrames;
  EXPECT_GE(keyFrames.size(), 2u);
  // Each key frame's first output carries the device's image of it.
  std::set<std::int64_t> seen;
  int images = 0;
  for (const auto &output : outputs) {
    for (const auto &[id, keyFrame] : output->map->keyFrames) {
      ASSERT_NE(keyFrame->frameSet, nullptr);
      const std::shared_ptr<mapping::Frame> &primary = keyFrame->frameSet->primaryFrame;
      ASSERT_NE(primary, nullptr);
      if (!seen.insert(id).second) continue;
      ASSERT_NE(primary->image, nullptr) << id;
      EXPECT_EQ(primary->image->getWidth(), 640);
      EXPECT_EQ(primary->image->getHeight(), 400);
      ++images;
    }
  }
  EXPECT_GE(images, 2);
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
