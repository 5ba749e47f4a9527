// A host front end that breaks its contract stops the odometry with an
// error the host receives through its next input, not by the end of its
// process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/frontend.h"
#include "orvandel/vio.h"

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

}  // namespace
}  // namespace api
