// Closing and dropping a replay of the real engine from inside its output
// callback or its mapper callback, which run on the Vio's delivery thread:
// the replay's shutdown joins that thread (and waits there for the final
// mapper output), so it must not run there.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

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

}  // namespace
}  // namespace replay
