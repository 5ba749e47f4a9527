// Closing and dropping a replay of the real engine from inside its output
// callback or its mapper callback, which run on the Vio's delivery thread:
// the replay's shutdown joins that thread (and waits there for the final
// mapper output), so it must not run there. And one of those callbacks
// throwing there: the replay ends and hands the exception to the host.
// Closing it from outside, while a host thread plays it: close() returns
// once the replay has ended.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/mapping.h"
#include "orvandel/replay.h"
#include "orvandel/vio.h"
#include "replay/internal_replay.h"
#include "testing/camera_rig.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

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

// A host thread plays the replay (runReplay, or replayOneLine in a loop) and
// another closes it: close() returns once the replay has ended, the final
// mapper call made and the map saved, and the replay may go at once. The
// first mapper output with key frames waits until close() is called, so the
// replay is still playing then, with a map to save.
TEST_F(ReplayShutdownTest, CloseFromAnotherThreadWaitsForTheEnd) {
  for (const bool wholeRun : {true, false}) {
    SCOPED_TRACE(wholeRun ? "runReplay" : "replayOneLine");
    TemporaryDirectory maps;
    const std::string mapPath = maps.file("map.bin");
    std::mutex mutex;
    std::condition_variable changed;
    bool playing = false;
    bool closing = false;
    std::atomic<bool> finalMap{false};
    std::unique_ptr<orvandel::Replay> replay = build(
        orvandel::Vio::builder()
            .setConfigurationYAML("mapSavePath: " + mapPath)
            .setMapperCallback([&](std::shared_ptr<const orvandel::mapping::MapperOutput> map) {
              if (map->finalMap) finalMap = true;
              if (map->finalMap || !map->map || map->map->keyFrames.empty()) return;
              std::unique_lock<std::mutex> lock(mutex);
              if (playing) return;
              playing = true;
              changed.notify_all();
              changed.wait_for(lock, std::chrono::seconds(60), [&] { return closing; });
            }));
    orvandel::Replay *const played = replay.get();
    std::exception_ptr playError;
    std::thread player([&] {
      try {
        if (wholeRun) {
          played->runReplay();
        } else {
          while (played->replayOneLine()) {
          }
        }
      } catch (...) {
        playError = std::current_exception();
      }
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return playing; }));
      closing = true;
    }
    changed.notify_all();
    replay->close();
    const bool endedFirst = finalMap.load();
    const bool savedFirst = util::fileExists(mapPath);
    // runReplay has returned; a host calling replayOneLine lets its loop end.
    if (wholeRun) replay.reset();
    player.join();
    replay.reset();
    EXPECT_TRUE(endedFirst);
    EXPECT_TRUE(savedFirst);
    EXPECT_FALSE(playError);
  }
}

// close() from the host's sample filter, which runs inside a step on the
// stepping thread: waiting there for the step would never end, so it only
// asks for the stop, and the next step ends the replay. It is called once the
// map has key frames, so that the end has a map to deliver.
TEST_F(ReplayShutdownTest, CloseInsideTheSampleFilter) {
  for (const bool wholeRun : {true, false}) {
    SCOPED_TRACE(wholeRun ? "runReplay" : "replayOneLine");
    std::atomic<bool> mapped{false};
    std::atomic<bool> finalMap{false};
    std::unique_ptr<orvandel::Replay> replay =
        buildMapping([&](std::shared_ptr<const orvandel::mapping::MapperOutput> map) {
          if (map->finalMap) finalMap = true;
          if (map->map && !map->map->keyFrames.empty()) mapped = true;
        });
    int samples = 0;
    int closedAt = 0;
    dynamic_cast<InternalReplay &>(*replay).setSampleFilter([&](odometry::InputSample &) {
      ++samples;
      if (mapped && closedAt == 0) {
        closedAt = samples;
        replay->close();
      }
      return true;
    });
    if (wholeRun) {
      replay->runReplay();
    } else {
      while (replay->replayOneLine()) {
      }
    }
    EXPECT_GT(closedAt, 0);
    EXPECT_EQ(samples, closedAt);
    EXPECT_TRUE(finalMap.load());
    EXPECT_FALSE(replay->replayOneLine());
  }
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

// The mapper callback throws on the final map, and the map cannot be saved
// as the Vio shuts down (its folder went while the replay ran): the host
// receives both, the callback's exception nested in the error naming them.
TEST_F(ReplayShutdownTest, ACallbackErrorAndAMapNotSavedReachTheHostTogether) {
  TemporaryDirectory maps;
  const std::string mapPath = maps.file("gone/map.bin");
  ASSERT_EQ(::mkdir(maps.file("gone").c_str(), 0777), 0);
  std::atomic<bool> removed{false};
  std::unique_ptr<orvandel::Replay> replay =
      build(orvandel::Vio::builder()
                .setConfigurationYAML("mapSavePath: " + mapPath)
                .setMapperCallback([&](std::shared_ptr<const orvandel::mapping::MapperOutput> map) {
                  if (!removed.exchange(true)) ::rmdir(maps.file("gone").c_str());
                  if (map->finalMap) throw HostError("final map refused");
                }));
  try {
    replay->runReplay();
    ADD_FAILURE() << "nothing was reported";
  } catch (const HostError &error) {
    ADD_FAILURE() << "the map not saved was lost: " << error.what();
  } catch (const std::runtime_error &error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("final map refused\n", 0), 0u) << text;
    EXPECT_NE(text.find("Map not saved to " + mapPath + ": "), std::string::npos) << text;
    try {
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no nested exception";
    } catch (const HostError &nested) {
      EXPECT_STREQ(nested.what(), "final map refused");
    }
  }
  EXPECT_TRUE(removed.load());
  EXPECT_FALSE(util::isDirectory(maps.file("gone")));
}

// A replay let go without close() (a C++ scope, Python's del) prints the
// error that ended it, which close() or the next step would have thrown:
// the host must not take a failed replay for one that ended well.
TEST_F(ReplayShutdownTest, AReplayLetGoWithItsErrorPrintsIt) {
  const struct {
    const char *name;
    bool background;
    bool throws;
  } cases[] = {
      {"started, the callback threw", true, true},
      {"stepped by the host, the callback threw", false, true},
      {"started, nothing went wrong", true, false},
  };
  const std::string warning = "The replay stopped on an error (output refused)";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> thrown{false};
    std::unique_ptr<orvandel::Replay> replay;
    // A host stepping the replay stops once the callback has thrown; a step
    // it had begun just then may already hand it the error, and then it
    // plays again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      thrown = false;
      replay = build();
      replay->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput>) {
        if (!c.throws) return;
        thrown = true;
        throw HostError("output refused");
      });
      if (c.background) {
        replay->startReplay();
        break;
      }
      try {
        while (!thrown.load() && replay->replayOneLine()) {
        }
        break;
      } catch (const HostError &) {
      }
    }
    if (c.throws) {
      ASSERT_TRUE(waitUntil([&] { return thrown.load(); }));
    }
    testing::internal::CaptureStderr();
    replay.reset();
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (c.throws) {
      EXPECT_NE(warnings.find(warning), std::string::npos) << warnings;
    } else {
      EXPECT_EQ(warnings.find("The replay stopped on an error"), std::string::npos) << warnings;
    }
  }
}

}  // namespace
}  // namespace replay
