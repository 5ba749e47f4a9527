// Closing and dropping a replay of the real engine from inside its output
// callback or its mapper callback, which run on the Vio's delivery thread:
// the replay's shutdown joins that thread (and waits there for the final
// mapper output), so it must not run there. And one of those callbacks
// throwing there: the replay ends and hands the exception to the host.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/mapping.h"
#include "orvandel/replay.h"
#include "orvandel/vio.h"
#include "testing/camera_rig.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"

namespace replay {
namespace {

using testing_support::TemporaryDirectory;

class ReplayShutdownTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A second of EuRoC motion (after the rest at the start), mono, small.
    testing_support::SequenceOptions options =
        testing_support::eurocSequenceOptions("MH_01_easy", 50.0, 1.0, false);
    tracker::CameraModelDefinition camera = testing_support::pinholeDefinition(188, 120);
    const double scale = 188.0 / options.rig.width;
    camera.focalLengthX = options.rig.definition.focalLengthX * scale;
    camera.focalLengthY = options.rig.definition.focalLengthY * scale;
    options.rig.definition = camera;
    options.rig.width = 188;
    options.rig.height = 120;
    const testing_support::SyntheticSequence sequence(options);
    folder = new TemporaryDirectory();
    testing_support::SyntheticRecordingOptions recording;
    recording.pngFolders = true;
    testing_support::writeSyntheticRecording(folder->path(), sequence, recording);
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }

  static std::unique_ptr<orvandel::Replay> build(
      orvandel::Vio::Builder vioBuilder = orvandel::Vio::builder()) {
    auto replay = orvandel::Replay::builder(folder->path(), std::move(vioBuilder)).build();
    replay->setPlaybackSpeed(-1.0);
    return replay;
  }

  using MapperCallback =
      std::function<void(std::shared_ptr<const orvandel::mapping::MapperOutput>)>;

  // With mapping on: the mapper callback set turns it on.
  static std::unique_ptr<orvandel::Replay> buildMapping(const MapperCallback &callback) {
    return build(orvandel::Vio::builder().setMapperCallback(callback));
  }

  static bool waitUntil(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  static TemporaryDirectory *folder;
};

TemporaryDirectory *ReplayShutdownTest::folder = nullptr;

TEST_F(ReplayShutdownTest, CloseInsideTheOutputCallback) {
  for (bool background : {true, false}) {
    SCOPED_TRACE(background ? "startReplay" : "runReplay");
    std::unique_ptr<orvandel::Replay> replay = build();
    std::atomic<bool> closed{false};
    replay->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput>) {
      if (!closed.exchange(true)) replay->close();
    });
    if (background) {
      replay->startReplay();
      ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
      replay->close();  // joins the replay's thread, which ends by itself
    } else {
      replay->runReplay();
    }
    EXPECT_TRUE(closed.load());
    EXPECT_FALSE(replay->replayOneLine());
  }
}

TEST_F(ReplayShutdownTest, DropInsideTheOutputCallback) {
  std::unique_ptr<orvandel::Replay> replay = build();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> callbackHeld = token;
  std::atomic<bool> dropped{false};
  replay->setOutputCallback([&replay, &dropped, token](std::shared_ptr<const orvandel::VioOutput>) {
    if (!dropped.exchange(true)) replay.reset();
  });
  token.reset();
  replay->startReplay();
  // The replay shuts down on a thread of its own and releases the callback.
  ASSERT_TRUE(waitUntil([&] { return callbackHeld.expired(); }));
  EXPECT_TRUE(dropped.load());
}

TEST_F(ReplayShutdownTest, CloseInsideTheMapperCallback) {
  for (bool background : {true, false}) {
    SCOPED_TRACE(background ? "startReplay" : "runReplay");
    std::unique_ptr<orvandel::Replay> replay;
    std::atomic<bool> closed{false};
    replay = buildMapping([&](std::shared_ptr<const orvandel::mapping::MapperOutput>) {
      if (!closed.exchange(true)) replay->close();
    });
    if (background) {
      replay->startReplay();
      ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
      replay->close();
    } else {
      replay->runReplay();
    }
    EXPECT_TRUE(closed.load());
    EXPECT_FALSE(replay->replayOneLine());
  }
}

TEST_F(ReplayShutdownTest, DropInsideTheMapperCallback) {
  std::unique_ptr<orvandel::Replay> replay;
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> callbackHeld = token;
  std::atomic<bool> dropped{false};
  replay = buildMapping(
      [&replay, &dropped, token](std::shared_ptr<const orvandel::mapping::MapperOutput>) {
        if (!dropped.exchange(true)) replay.reset();
      });
  token.reset();
  replay->startReplay();
  // The replay shuts down on a thread of its own and releases the Vio, and
  // with it the callback.
  ASSERT_TRUE(waitUntil([&] { return callbackHeld.expired(); }));
  EXPECT_TRUE(dropped.load());
}

struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The output callback's exception has always ended the replay; the mapper
// callback's ended the process. Both now end the replay: no host callback is
// called after the exception, and the host receives it once.
TEST_F(ReplayShutdownTest, AThrowingCallbackEndsTheReplayWithItsException) {
  enum class Thrower { kOutput, kExtendedOutput, kMapper, kFinalMap };
  const struct {
    const char *name;
    Thrower thrower;
  } cases[] = {
      {"output callback", Thrower::kOutput},
      {"extended output callback", Thrower::kExtendedOutput},
      {"mapper callback", Thrower::kMapper},
      {"final map", Thrower::kFinalMap},
  };
  for (const auto &c : cases) {
    for (const bool background : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (background ? ", startReplay" : ", runReplay"));
      std::atomic<bool> thrown{false};
      std::atomic<int> callsAfterThrow{0};
      const auto fail = [&](const char *what) {
        thrown = true;
        throw HostError(what);
      };
      std::unique_ptr<orvandel::Replay> replay =
          buildMapping([&](std::shared_ptr<const orvandel::mapping::MapperOutput> map) {
            if (thrown) ++callsAfterThrow;
            if (c.thrower == Thrower::kMapper ||
                (c.thrower == Thrower::kFinalMap && map->finalMap)) {
              fail("map refused");
            }
          });
      replay->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput>) {
        if (thrown) ++callsAfterThrow;
        if (c.thrower == Thrower::kOutput) fail("output refused");
      });
      if (c.thrower == Thrower::kExtendedOutput) {
        replay->setExtendedOutputCallback(
            [&](std::shared_ptr<const orvandel::VioOutput>,
                const std::vector<std::shared_ptr<const orvandel::Frame>> &) {
              if (thrown) ++callsAfterThrow;
              fail("output refused");
            });
      }
      std::string error;
      try {
        if (background) {
          replay->startReplay();
          ASSERT_TRUE(waitUntil([&] { return thrown.load(); }));
          replay->close();
        } else {
          replay->runReplay();
        }
      } catch (const HostError &e) {
        error = e.what();
      }
      const bool map = c.thrower == Thrower::kMapper || c.thrower == Thrower::kFinalMap;
      EXPECT_EQ(error, map ? "map refused" : "output refused");
      EXPECT_EQ(callsAfterThrow.load(), 0);
      // Once: the replay has ended.
      EXPECT_NO_THROW(replay->close());
      EXPECT_FALSE(replay->replayOneLine());
    }
  }
}

}  // namespace
}  // namespace replay
