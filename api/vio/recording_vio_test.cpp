// A Vio that only records: every input reaches the recording folder, nothing
// is processed and no output is made.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/vio/internal_api.h"
#include "orvandel/vio.h"
#include "testing/temporary_directory.h"
#include "util/lidar_sample.h"

namespace api {
namespace {

using json = nlohmann::json;
using orvandel::ColorFormat;

// Two pinhole cameras that differ only by the -0.1 in the top row of the second imuToCamera
// matrix; no image sizes are given.
const char *kRecordingCalibration = R"({"cameras": [
  {"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 60, "focalLengthY": 60},
  {"imuToCamera": [[1,0,0,-0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 60, "focalLengthY": 60}]})";

// Goes through buildInternalAPI rather than build() so the tests can reach InternalAPI inputs such
// as recordJson. A yaml argument replaces the default text whole, so a caller passing its own
// loses the ffv1 encoder setting unless it repeats it.
std::unique_ptr<InternalAPI> recordingVio(const std::string &folder,
                                          const std::string &yaml = "videoEncoderArguments: ffv1") {
  return buildInternalAPI(orvandel::Vio::builder()
                              .setCalibrationJSON(kRecordingCalibration)
                              .setConfigurationYAML(yaml)
                              .setRecordingFolder(folder)
                              .setRecordingOnly(true));
}

// Skips the first line of data.jsonl, which holds only the version, and parses each later line as
// one JSON object. A missing file gives an empty vector, and a line that is not whole JSON makes
// json::parse throw and fails the test.
std::vector<json> recordedLines(const std::string &folder) {
  std::ifstream file(folder + "/data.jsonl");
  std::vector<json> lines;
  std::string line;
  std::getline(file, line);  // the version
  while (std::getline(file, line)) lines.push_back(json::parse(line));
  return lines;
}

// Counts lines holding the key at their top level only; nested keys such as sensor.type are not
// seen.
int countWith(const std::vector<json> &lines, const std::string &key) {
  int count = 0;
  for (const json &line : lines) count += line.contains(key) ? 1 : 0;
  return count;
}

TEST(RecordingVioTest, RecordsEveryInputAndProducesNoOutput) {
  testing_support::TemporaryDirectory folder;
  std::atomic<int> outputs{0};
  {
    // The Vio lives only in this block: destroying it ends the recording, so the files are
    // complete before they are read below.
    std::unique_ptr<InternalAPI> vio = recordingVio(folder.path());
    vio->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput>) { ++outputs; });
    vio->addGyro(10.0, {0.1, 0.2, 0.3});
    vio->addAcc(10.0, {0.0, 0.0, 9.81});
    vio->addAltitude(10.1, 120.5f);
    vio->addGnss(10.2, {60.1, 24.9, 15.0}, {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}});
    vio->addVps(10.3, {{{0, 0, 1}, {1, 2, 3}}});
    vio->addTrigger(12.5, 7);
    // Recorded whether or not it would be used.
    vio->addAbsolutePose({10.4, {1, 2, 3}, {0, 0, 0, 1.002}}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
                         0.1);
    const std::vector<std::uint8_t> image(32 * 24, 100);
    // The same 32 by 24 grey buffer serves both cameras; the frames give one jsonl line and one
    // video file per camera, data.mkv and data2.mkv.
    vio->addStereoFrames(10.5, 32, 24, image.data(), image.data(), ColorFormat::GRAY, 3);
    util::LidarSample lidar;
    lidar.time = 10.6;
    lidar.points.resize(3);
    vio->addLidarSample(lidar);  // never recorded
    vio->recordJson({{"time", 10.7}, {"note", "hello"}});
  }
  const std::vector<json> lines = recordedLines(folder.path());
  // Nine lines, one per call except the lidar sample, in call order: gyro, acc, altitude, gnss,
  // vps, trigger, absolute pose, frames, recordJson.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0]["sensor"]["type"], "gyroscope");
  EXPECT_EQ(lines[1]["sensor"]["type"], "accelerometer");
  EXPECT_EQ(countWith(lines, "gps"), 1);
  // The accuracy recorded is the square root of the Frobenius norm of the
  // horizontal block: sqrt(sqrt(32)).
  for (const json &line : lines) {
    if (line.contains("gps")) {
      EXPECT_NEAR(line["gps"]["accuracy"].get<double>(), 2.3784, 1e-4);
    }
  }
  EXPECT_EQ(countWith(lines, "vps"), 1);
  EXPECT_EQ(countWith(lines, "externalPose"), 1);
  // The trigger's time 12.5 is later than every other input, yet it is the sixth line, at index 5,
  // because lines follow call order. nlohmann::json sorts object keys, so time comes before
  // trigger in the dump.
  EXPECT_EQ(lines[5].dump(), R"({"time":12.5,"trigger":{"tag":7}})");
  EXPECT_EQ(countWith(lines, "frames"), 1);
  EXPECT_EQ(countWith(lines, "lidar"), 0);
  EXPECT_EQ(lines.back()["note"], "hello");
  EXPECT_TRUE(std::ifstream(folder.file("data.mkv")).good());
  EXPECT_TRUE(std::ifstream(folder.file("data2.mkv")).good());
  EXPECT_EQ(outputs.load(), 0);
}

// After shutdown every input is safe and does nothing, including the
// inertial samples and the frames.
TEST(RecordingVioTest, InputsAfterShutdownDoNothing) {
  testing_support::TemporaryDirectory folder;
  {
    std::unique_ptr<InternalAPI> vio = recordingVio(folder.path());
    // The only input made before shutdown, so the only line the test expects.
    vio->addGyro(1.0, {0, 0, 0});
    vio->shutdown();
    vio->shutdown();
    vio->addGyro(2.0, {0, 0, 0});
    vio->addAcc(2.0, {0, 0, 0});
    vio->addTrigger(2.0, 1);
    const std::vector<std::uint8_t> image(32 * 24, 100);
    vio->addStereoFrames(2.0, 32, 24, image.data(), image.data(), ColorFormat::GRAY, 0);
    vio->addFrameSet(nullptr);  // would be refused before shutdown
    vio->recordJsonString("{\"time\":2.0}");
  }
  EXPECT_EQ(recordedLines(folder.path()).size(), 1u);
}

// Inputs on several threads while another thread shuts the session down:
// each input is recorded whole or not at all.
TEST(RecordingVioTest, ShutdownWhileInputsRunOnOtherThreads) {
  testing_support::TemporaryDirectory folder;
  {
    std::unique_ptr<InternalAPI> vio = recordingVio(folder.path());
    // Set by the feeders so that shutdown comes only after at least one input has started, which
    // makes the race real.
    std::atomic<bool> started{false};
    std::vector<std::thread> feeders;
    for (int k = 0; k < 2; ++k) {
      feeders.emplace_back([&, k] {
        for (int i = 0; i < 2000; ++i) {
          started = true;
          if (k == 0) {
            vio->addGyro(i * 0.001, {0, 0, 0});
          } else {
            vio->addAcc(i * 0.001, {0, 0, 9.8});
          }
        }
      });
    }
    while (!started) std::this_thread::yield();
    vio->shutdown();
    for (std::thread &feeder : feeders) feeder.join();
  }
  // A line cut short by the shutdown would make json::parse throw; every whole line must be a gyro
  // or acc sample.
  for (const json &line : recordedLines(folder.path())) EXPECT_TRUE(line.contains("sensor"));
}

// The frame streams carry the camera rate of the configuration, or the
// nominal 30 frames per second when it gives none.
TEST(RecordingVioTest, FrameStreamsCarryTheConfiguredCameraRate) {
  // The third case shows a fractional rate written as its whole part: 12.5 becomes 12.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "30"}, {"frameRate: 20\n", "20"}, {"frameRate: 12.5\n", "12"}};
  for (const auto &[yaml, fps] : cases) {
    SCOPED_TRACE(yaml);
    testing_support::TemporaryDirectory folder;
    {
      std::unique_ptr<InternalAPI> vio =
          recordingVio(folder.path(), yaml + "recordRawFrames: true");
      const std::vector<std::uint8_t> image(8 * 6, 100);
      vio->addStereoFrames(1.0, 8, 6, image.data(), image.data(), ColorFormat::GRAY, 0);
    }
    for (const char *side : {"/data.bin.json", "/data2.bin.json"}) {
      std::ifstream file(folder.path() + side);
      std::string text;
      std::getline(file, text);
      // The header line is compared whole, with its keys in sorted order.
      EXPECT_EQ(text, "{\"fps\":" + fps + ",\"height\":6,\"pixelFormat\":\"gray\",\"width\":8}")
          << side;
    }
  }
}

}  // namespace
}  // namespace api
