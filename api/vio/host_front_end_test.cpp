// A host front end that breaks its contract stops the odometry with an
// error the host receives through its next input, not by the end of its
// process. A host front end is only ever asked to track from the previous
// image into the newest one, also while the camera checks a faulty IMU
// reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvandel/frontend.h"
#include "orvandel/vio.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"

namespace api {
namespace {

const char *kHostCalibration = R"({"cameras": [
  {"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 100, "focalLengthY": 100}]})";

// Detects a grid of points and tracks them in place, but gives only half as
// many found flags as there are points.
class ShortFoundFrontend : public orvandel::Frontend {
 public:
  void detectFeatures(int width, int height, const std::uint8_t *,
                      std::vector<orvandel::PixelCoordinates> &points) override {
    points.clear();
    for (int y = 20; y < height - 20; y += 20) {
      for (int x = 20; x < width - 20; x += 20) {
        points.push_back({static_cast<float>(x), static_cast<float>(y)});
      }
    }
  }

  void trackFeatures(int, int, const std::uint8_t *, const std::uint8_t *,
                     const std::vector<orvandel::PixelCoordinates> &previous,
                     std::vector<orvandel::PixelCoordinates> &tracked, std::vector<bool> &found,
                     bool) override {
    tracked = previous;
    found.assign(previous.size() / 2, true);
  }
};

TEST(HostFrontEndTest, TooFewFoundFlagsAreRefusedThroughTheNextInput) {
  for (bool vioThread : {true, false}) {
    SCOPED_TRACE(vioThread ? "odometry thread" : "caller thread");
    std::unique_ptr<orvandel::Vio> vio =
        orvandel::Vio::builder()
            .setCalibrationJSON(kHostCalibration)
            .setConfigurationYAML(std::string("useStereo: false\nvioThread: ") +
                                  (vioThread ? "true" : "false") + "\n")
            .setFrontend(std::make_unique<ShortFoundFrontend>())
            .build();
    constexpr int kWidth = 160, kHeight = 120;
    std::vector<std::uint8_t> image(kWidth * kHeight);
    for (std::size_t k = 0; k < image.size(); ++k)
      image[k] = static_cast<std::uint8_t>(k * 37 % 251);
    std::string message;
    for (int k = 0; k < 2000 && message.empty(); ++k) {
      const double t = k * 0.005;
      try {
        vio->addGyro(t, {0, 0, 0});
        vio->addAcc(t, {0, 0, 9.81});
        if (k % 20 == 10) {
          vio->addMonoFrame(t, kWidth, kHeight, image.data(), orvandel::ColorFormat::GRAY, k);
        }
      } catch (const std::invalid_argument &error) {
        message = error.what();
      }
      // Real time, so that the odometry thread keeps up.
      if (vioThread) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(message,
              "The host front end's trackFeatures returned 12 found flags and 24 tracked points "
              "for 24 tracks; it must return one of each per track.");
  }
}

// Which of the fed images a front end was handed: the test names each image
// by its pixels before it feeds it.
class FedImages {
 public:
  void feed(const cv::Mat &image, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    indices_[hashOf(image.data, image.cols, image.rows)] = index;
  }
  // -1 for pixels never fed.
  int indexOf(const std::uint8_t *pixels, int width, int height) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = indices_.find(hashOf(pixels, width, height));
    return found == indices_.end() ? -1 : found->second;
  }

 private:
  static std::size_t hashOf(const std::uint8_t *pixels, int width, int height) {
    return std::hash<std::string_view>()(std::string_view(
        reinterpret_cast<const char *>(pixels), static_cast<std::size_t>(width) * height));
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::size_t, int> indices_;
};

// One trackFeatures call: the fed images it tracked from and into, and the
// newest image the front end had been handed before it.
struct TrackCall {
  int previous = -1, current = -1, newest = -1;
};

// Detects corners and follows them with pyramidal Lucas-Kanade flow, as a
// host's own tracker might, and notes the images of every tracking call.
class OrderNotingFrontend : public orvandel::Frontend {
 public:
  OrderNotingFrontend(const FedImages &fed, std::vector<TrackCall> &calls)
      : fed_(fed), calls_(calls) {}

  void detectFeatures(int width, int height, const std::uint8_t *pixels,
                      std::vector<orvandel::PixelCoordinates> &newPoints) override {
    seen(fed_.indexOf(pixels, width, height));
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(view(pixels, width, height), corners, 200, 0.01, 8.0);
    newPoints.clear();
    for (const cv::Point2f &c : corners) newPoints.push_back({c.x, c.y});
  }

  void trackFeatures(int width, int height, const std::uint8_t *previousPixels,
                     const std::uint8_t *currentPixels,
                     const std::vector<orvandel::PixelCoordinates> &previousPoints,
                     std::vector<orvandel::PixelCoordinates> &trackedPoints,
                     std::vector<bool> &found, bool useInitialFlow) override {
    const int current = fed_.indexOf(currentPixels, width, height);
    calls_.push_back({fed_.indexOf(previousPixels, width, height), current, newest_});
    seen(current);
    std::vector<cv::Point2f> from, to;
    for (const orvandel::PixelCoordinates &p : previousPoints) from.emplace_back(p.x, p.y);
    for (const orvandel::PixelCoordinates &p : trackedPoints) to.emplace_back(p.x, p.y);
    std::vector<unsigned char> status;
    std::vector<float> error;
    if (!from.empty()) {
      cv::calcOpticalFlowPyrLK(
          view(previousPixels, width, height), view(currentPixels, width, height), from, to, status,
          error, cv::Size(21, 21), 3,
          cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01),
          useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0);
    }
    trackedPoints.clear();
    found.assign(from.size(), false);
    for (std::size_t k = 0; k < from.size(); ++k) {
      trackedPoints.push_back({to[k].x, to[k].y});
      found[k] = status[k] != 0;
    }
  }

 private:
  void seen(int index) { newest_ = std::max(newest_, index); }

  static cv::Mat view(const std::uint8_t *pixels, int width, int height) {
    return cv::Mat(height, width, CV_8UC1, const_cast<std::uint8_t *>(pixels));
  }

  const FedImages &fed_;
  std::vector<TrackCall> &calls_;
  int newest_ = -1;
};

// A gyroscope that reads 90 rad/s for a moment, mid-run, has the camera
// check the motion between the last image before the jump and later ones.
// That check followed the features with the host's front end, from older
// images and backwards, against its "previous into current".
TEST(HostFrontEndTest, TracksOnlyFromThePreviousImageIntoTheNewest) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("MH_01_easy", 50.0, 4.0, false);
  // A quarter of the usual pixels.
  tracker::CameraModelDefinition camera = testing_support::pinholeDefinition(376, 240);
  camera.focalLengthX = options.rig.definition.focalLengthX * 0.5;
  camera.focalLengthY = options.rig.definition.focalLengthY * 0.5;
  options.rig.definition = camera;
  options.rig.width = 376;
  options.rig.height = 240;
  options.render.threads = 2;
  const testing_support::SyntheticSequence sequence(options);
  const double faultFrom = 5.0, faultTo = 5.095;

  FedImages fed;
  std::vector<TrackCall> calls;
  const testing_support::ImuNoiseDensities imu;
  char configuration[512];
  std::snprintf(configuration, sizeof(configuration),
                "useStereo: false\nframeRate: 20\nvioThread: false\nimuSpikeRejection: true\n"
                "gyroNoiseStd: %.9g\naccNoiseStd: %.9g\n"
                "gyroBiasRandomWalk: %.9g\naccBiasRandomWalk: %.9g\n",
                imu.gyroscopeNoise, imu.accelerometerNoise, imu.gyroscopeBiasRandomWalk,
                0.1 * imu.accelerometerBiasRandomWalk);
  std::unique_ptr<orvandel::Vio> vio =
      orvandel::Vio::builder()
          .setCalibrationJSON(testing_support::calibrationJsonOf(sequence))
          .setConfigurationYAML(configuration)
          .setFrontend(std::make_unique<OrderNotingFrontend>(fed, calls))
          .build();
  ::testing::internal::CaptureStderr();
  int frame = 0;
  for (const testing_support::ImuSample &s : sequence.imu()) {
    const bool faulty = s.time >= faultFrom - 1e-9 && s.time <= faultTo + 1e-9;
    const Eigen::Vector3d gyroscope = faulty ? Eigen::Vector3d(90.0, 0.0, 0.0) : s.gyroscope;
    vio->addGyro(s.time, {gyroscope.x(), gyroscope.y(), gyroscope.z()});
    vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
    while (frame < sequence.frameCount() && sequence.frameTime(frame) <= s.time + 1e-9) {
      const testing_support::SyntheticFrameSet set = sequence.frameSet(frame++);
      const cv::Mat &image = set.frames[0].image;
      if (!image.isContinuous() || image.type() != CV_8UC1) {
        // The capture ends before the test does.
        ::testing::internal::GetCapturedStderr();
        FAIL() << "the rendered images are not packed 8-bit grey";
      }
      fed.feed(image, set.index);
      vio->addMonoFrame(set.time, image.cols, image.rows, image.data, orvandel::ColorFormat::GRAY,
                        set.index);
    }
  }
  vio.reset();
  const std::string warnings = ::testing::internal::GetCapturedStderr();

  // The camera checked the jump.
  EXPECT_NE(warnings.find("a faulty IMU reading"), std::string::npos) << warnings;
  ASSERT_GT(calls.size(), 100u);
  int outOfOrder = 0;
  for (const TrackCall &c : calls) {
    // Every frame set is tracked (into in one or more calls): the previous
    // image is the one fed just before.
    if (c.current >= c.newest && c.previous == c.current - 1) continue;
    if (++outOfOrder <= 5) {
      ADD_FAILURE() << "tracked from image " << c.previous << " into " << c.current
                    << " while the newest was " << c.newest;
    }
  }
  std::printf("%zu trackFeatures calls, %d out of order\n", calls.size(), outOfOrder);
  EXPECT_EQ(outOfOrder, 0);
}

}  // namespace
}  // namespace api
