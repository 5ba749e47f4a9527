// A host callback that throws on the Vio's delivery thread, for a Vio used
// directly: the process goes on, nothing more is delivered, and the exception
// reaches the host once, through its next input or through the shutdown (a Vio
// destroyed first prints it). Real odometry and mapping over a short rendered
// mono run; the output queues make the odometry wait for room, so a delivery
// thread that stopped taking would hold it forever.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/vio/internal_api.h"
#include "orvandel/mapping.h"
#include "orvandel/vio.h"
#include "testing/camera_rig.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"

namespace api {
namespace {

struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Two seconds of EuRoC motion after the rest, mono, small images: enough for
// the mapping to hand over maps before the final one.
const testing_support::SyntheticSequence &flight() {
  static const testing_support::SyntheticSequence sequence([] {
    testing_support::SequenceOptions options =
        testing_support::eurocSequenceOptions("MH_01_easy", 50.0, 2.0, false);
    tracker::CameraModelDefinition camera = testing_support::pinholeDefinition(188, 120);
    const double scale = 188.0 / options.rig.width;
    camera.focalLengthX = options.rig.definition.focalLengthX * scale;
    camera.focalLengthY = options.rig.definition.focalLengthY * scale;
    options.rig.definition = camera;
    options.rig.width = 188;
    options.rig.height = 120;
    return options;
  }());
  return sequence;
}

std::string configuration() {
  const testing_support::ImuNoiseDensities imu;
  char text[512];
  std::snprintf(text, sizeof(text),
                "useStereo: false\nframeRate: 20\nblockingReplay: true\n"
                "gyroNoiseStd: %.9g\naccNoiseStd: %.9g\n"
                "gyroBiasRandomWalk: %.9g\naccBiasRandomWalk: %.9g\n"
                "dropOutputsWhenFull: false\nvioOutputQueueSize: 1\nmapperOutputQueueSize: 1\n",
                imu.gyroscopeNoise, imu.accelerometerNoise, imu.gyroscopeBiasRandomWalk,
                0.1 * imu.accelerometerBiasRandomWalk);
  return text;
}

enum class Thrower { kOutput, kMapper, kFinalMap };
enum class Ending { kShutdown, kDestruction };
enum class Reaches { kInput, kShutdown, kWarning };

// What the host's callbacks saw. One delivery thread serves both: once one
// has thrown, no call may start.
struct Calls {
  std::atomic<int> outputs{0};
  std::atomic<int> maps{0};
  std::atomic<bool> thrown{false};
  std::atomic<int> afterThrow{0};

  void enter() {
    if (thrown.load()) ++afterThrow;
  }
  [[noreturn]] void fail(const char *what) {
    thrown.store(true);
    throw HostError(what);
  }
};

// Runs one input; what it throws goes into `errors`, as the text of a
// HostError (anything else fails the test).
template <class Input>
void input(std::vector<std::string> &errors, const Input &run) {
  try {
    run();
  } catch (const HostError &error) {
    errors.push_back(error.what());
  }
}

TEST(VioCallbackErrorsTest, AThrowingCallbackStopsDeliveryAndReachesTheHostOnce) {
  const struct {
    const char *name;
    Thrower thrower;
    Ending ending;
    Reaches reaches;
    const char *error;
  } cases[] = {
      {"output callback", Thrower::kOutput, Ending::kShutdown, Reaches::kInput, "output refused"},
      {"mapper callback", Thrower::kMapper, Ending::kShutdown, Reaches::kInput, "map refused"},
      {"final map", Thrower::kFinalMap, Ending::kShutdown, Reaches::kShutdown, "final map refused"},
      {"final map, Vio destroyed", Thrower::kFinalMap, Ending::kDestruction, Reaches::kWarning,
       "final map refused"},
  };
  const testing_support::SyntheticSequence &sequence = flight();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    std::unique_ptr<InternalAPI> vio = buildInternalAPI(
        orvandel::Vio::builder()
            .setCalibrationJSON(testing_support::calibrationJsonOf(sequence))
            .setConfigurationYAML(configuration())
            .setMapperCallback([&](std::shared_ptr<const orvandel::mapping::MapperOutput> map) {
              calls.enter();
              ++calls.maps;
              if (c.thrower == Thrower::kMapper ||
                  (c.thrower == Thrower::kFinalMap && map->finalMap)) {
                calls.fail(c.error);
              }
            }));
    vio->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput>) {
      calls.enter();
      ++calls.outputs;
      if (c.thrower == Thrower::kOutput) calls.fail(c.error);
    });

    std::vector<std::string> inputErrors;
    const double lastFrameTime = sequence.imu().back().time - 0.2;
    int next = 0;
    for (const testing_support::ImuSample &s : sequence.imu()) {
      input(inputErrors, [&] {
        vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
      });
      input(inputErrors, [&] {
        vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
      });
      while (sequence.frameTime(next) <= std::min(s.time + 1e-9, lastFrameTime)) {
        const testing_support::SyntheticFrameSet set = sequence.frameSet(next);
        const cv::Mat &image = set.frames[0].image;
        input(inputErrors, [&] {
          vio->addMonoFrame(set.time, image.cols, image.rows, image.data,
                            orvandel::ColorFormat::GRAY, next);
        });
        ++next;
      }
    }
    if (c.reaches == Reaches::kInput) {
      ASSERT_TRUE(calls.thrown.load()) << "the callback never threw while the inputs ran";
      // The delivery thread may still be between the throw and keeping the
      // exception as the inputs end, however long a loaded machine leaves it
      // there: inputs that do nothing but report come next, until one
      // reports (the deadline only keeps a fault from hanging the test).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (inputErrors.empty() && std::chrono::steady_clock::now() < deadline) {
        input(inputErrors, [&] { vio->addAltitude(sequence.imu().back().time, 0.0f); });
        if (inputErrors.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::vector<std::string> shutdownErrors;
    testing::internal::CaptureStderr();
    if (c.ending == Ending::kShutdown) {
      input(shutdownErrors, [&] { vio->shutdown(); });
      // Once: neither a second shutdown nor the destruction says it again.
      EXPECT_NO_THROW(vio->shutdown());
    }
    vio.reset();
    const std::string warnings = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(calls.thrown.load());
    EXPECT_EQ(calls.afterThrow.load(), 0);
    const std::vector<std::string> once = {c.error};
    EXPECT_EQ(inputErrors, c.reaches == Reaches::kInput ? once : std::vector<std::string>());
    EXPECT_EQ(shutdownErrors, c.reaches == Reaches::kShutdown ? once : std::vector<std::string>());
    const std::string warning = std::string("The host's ") +
                                (c.thrower == Thrower::kOutput ? "output" : "mapper") +
                                " callback threw (" + c.error + ")";
    if (c.reaches == Reaches::kWarning) {
      EXPECT_THAT(warnings, ::testing::HasSubstr(warning));
    } else {
      EXPECT_THAT(warnings, ::testing::Not(::testing::HasSubstr("callback threw")));
    }
    std::printf("%s: %d outputs, %d maps delivered\n", c.name, calls.outputs.load(),
                calls.maps.load());
  }
}

}  // namespace
}  // namespace api
