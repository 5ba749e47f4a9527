// The worker's reading steps against an engine that records its inputs: the
// one engine input per configuration, frame times at mid-exposure, the
// key-frame images, the hooks and the exposure records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/vio.h"
#include "wrappers/oak/src/fake_engine_test_helpers.h"
#include "wrappers/oak/src/fake_session_device_test_helpers.h"
#include "wrappers/oak/src/recording_vendor_test_helpers.h"
#include "wrappers/oak/src/session.h"

namespace orvandel {
namespace daiPlugin {
namespace {

using fakes::depthFrame;
using fakes::FakeDevice;
using fakes::FakeFrame;
using fakes::FakeImuMessage;
using fakes::FakeLock;
using fakes::frame;
using fakes::RecordingEngine;
using Lines = std::vector<std::string>;

// Builds a tracked-features message as a frame with zero width and height, carrying `count`
// features whose ids count up from 40 and whose x positions step by one. The "mono features" case
// checks its "first=40", and feedFeatures copies them in this order.
std::shared_ptr<FakeFrame> features(std::int64_t sequence, double time, int count) {
  auto message = frame(sequence, time, 0, 0, 0);
  for (int i = 0; i < count; ++i) message->features.push_back({40 + i, {1.0f * i, 2.0f}});
  return message;
}

// The fake device, fake lock and engine record the session is built over. `lines` and `mutex` are
// shared because the recording engine inside the session writes to them from the worker thread.
// `hooks` gets each hook's name in the order the worker calls them; the test reads it only while
// holding the lock the worker needs.
struct Harness {
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>();
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::unique_ptr<Session> session;
  Lines hooks;

  explicit Harness(const Configuration &configuration) {
    auto dai = std::make_shared<fakes::RecordingHandle>(std::make_shared<fakes::VendorLog>(), "p");
    Pipeline pipeline(*dai, configuration);
    // Each hook captures `this`, so the harness must stay in place (no copy or move) and must
    // outlive the session. The destructor closes the session before anything else for this reason.
    const auto hook = [this](const char *name) {
      return [this, name](internal::RawMessage &) { hooks.push_back(name); };
    };
    pipeline.hooks = {hook("imu"),   hook("monoPrimary"), hook("monoSecondary"),
                      hook("depth"), hook("color"),       hook("trackedFeatures")};
    // Taken before the start, as a host would; the worker polls only while holding this lock, so
    // nothing is read until run() gives it up.
    lock->acquire();
    // The factory replaces the real engine with one that writes a line for each input it gets.
    session = startSession(pipeline, device, lock, [this](Vio::Builder &) {
      return std::make_unique<RecordingEngine>(lines, mutex);
    });
  }
  // Close and destruction run while the test still holds the lock, as every host call here does.
  // The lock is released last, matching the acquire in the constructor.
  ~Harness() {
    session->close();
    session.reset();
    lock->release();
  }
  // Lets the worker read everything queued, then returns what the engine got.
  Lines run() {
    // Gives the worker the lock so it can poll the queues.
    lock->release();
    // Up to 20000 checks at 1 ms, about 20 s, until the IMU queue and every frame queue are empty.
    for (int i = 0; i < 20000; ++i) {
      bool empty = device->imuQueue->empty();
      for (auto &entry : device->frameQueues) empty = empty && entry.second->empty();
      if (empty) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An empty queue only means the last message was taken; it may still be on its way into the
    // engine, hence the grace period.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Taking the lock back parks the worker, so the copy below cannot change under it. The engine
    // writes under `mutex`.
    lock->acquire();
    std::lock_guard<std::mutex> guard(*mutex);
    return *lines;
  }
};

TEST(SessionPolling, ImuPacketsKeepTheirOwnTimes) {
  Configuration configuration;
  configuration.useFeatureTracker = false;
  Harness harness(configuration);
  auto message = std::make_shared<FakeImuMessage>();
  message->list.push_back({{1.0, 0.5f, 0.25f, 9.75f}, {1.001, 0.1f, 0.2f, 0.3f}});
  message->list.push_back({{1.002, 0.5f, 0.25f, 9.75f}, {1.003, 0.1f, 0.2f, 0.3f}});
  harness.device->imuQueue->push(message);
  // A message without packets still counts and reaches the hook.
  harness.device->imuQueue->push(std::make_shared<FakeImuMessage>());
  // The second, empty message adds no engine line. pollImu still takes it and calls the hook,
  // which is why two "imu" entries are expected.
  EXPECT_EQ(harness.run(), (Lines{"acc 1.0000 0.50 0.25 9.75", "gyro 1.0010 0.10 0.20 0.30",
                                  "acc 1.0020 0.50 0.25 9.75", "gyro 1.0030 0.10 0.20 0.30"}));
  EXPECT_EQ(harness.hooks, (Lines{"imu", "imu"}));
}

// Each case gives exactly one engine line and the hooks in the order pollFrames calls them. The
// depth hook comes first, as the frame time is taken, then the key-frame hooks, then the branch's
// own hooks.
TEST(SessionPolling, OneEngineInputPerConfiguration) {
  struct RouteCase {
    const char *name;
    std::function<void(Configuration &)> configure;
    std::function<void(FakeDevice &)> feed;
    Lines engine;
    Lines hooks;
  };
  const RouteCase cases[] = {
      {"stereo images",
       [](Configuration &c) { c.useFeatureTracker = false; },
       [](FakeDevice &d) {
         // 10 ms exposure ending at 2.000 s: the frame time is 1.995 s.
         d.stream("primary").push(frame(5, 2.0, 11));
         // The stereo branch calls the primary hook before the secondary one, which fixes the hook
         // order expected below.
         d.stream("secondary").push(frame(5, 2.0, 22));
       },
       {"stereoFrames 1.9950 640x400 11 22 format=1 tag=0"},
       {"monoPrimary", "monoSecondary"}},
      {"gray and depth",
       [](Configuration &c) {
         c.useFeatureTracker = false;
         c.useGrayDepth = true;
       },
       [](FakeDevice &d) {
         d.stream("primary").push(frame(5, 2.0, 11));
         auto depth = depthFrame(5, 2.004, 33);
         // A 2 ms exposure ending at 2.004 s gives a mid-exposure time of 2.003 s. Because a depth
         // frame is present, that time replaces the primary's 1.995 s.
         depth->exposureUs = 2000;
         d.stream("depth").push(depth);
       },
       // The depth frame's time wins.
       {"rgbdFrame 2.0030 640x400 11 33 1/7 scale=0.001 tag=0"},
       {"depth", "monoPrimary"}},
      {"features with depth",
       [](Configuration &) {},
       [](FakeDevice &d) {
         d.stream("depth").push(depthFrame(5, 2.0, 33));
         // No key-frame streams here, so the depth-features input carries no images ("-,-/0"). The
         // time 1.995 comes from the depth frame.
         d.stream("trackedFeatures").push(features(5, 2.0, 3));
       },
       {"depthFeatures 1.9950 640x400 n=3 depth=33/7 images=-,-/0 scale=0.001 tag=0"},
       {"depth", "trackedFeatures"}},
      {"features with depth and a key-frame pair",
       [](Configuration &c) { c.useSlam = true; },
       [](FakeDevice &d) {
         // With the feature tracker on and colour off, key-frame messages fire the monoPrimary and
         // monoSecondary hooks. Both are non-empty, so the pair 44 and 55 goes in as gray images.
         d.stream("primaryScript").push(frame(5, 2.0, 44));
         d.stream("secondaryScript").push(frame(5, 2.0, 55));
         d.stream("depth").push(depthFrame(5, 2.0, 33));
         d.stream("trackedFeatures").push(features(5, 2.0, 2));
       },
       {"depthFeatures 1.9950 640x400 n=2 depth=33/7 images=44,55/1 scale=0.001 tag=0"},
       {"depth", "monoPrimary", "monoSecondary", "trackedFeatures"}},
      {"features with depth and half a pair",
       [](Configuration &c) { c.useSlam = true; },
       [](FakeDevice &d) {
         d.stream("primaryScript").push(frame(5, 2.0, 44));
         // A zero-width key-frame message gives keyframePixels nothing. Since the pair goes in
         // whole or not at all, frame 44 is dropped too. Its hook still fires, because key-frame
         // hooks run whenever the message exists.
         d.stream("secondaryScript").push(frame(5, 2.0, 0, 0, 0));
         d.stream("depth").push(depthFrame(5, 2.0, 33));
         d.stream("trackedFeatures").push(features(5, 2.0, 2));
       },
       {"depthFeatures 1.9950 640x400 n=2 depth=33/7 images=-,-/0 scale=0.001 tag=0"},
       {"depth", "monoPrimary", "monoSecondary", "trackedFeatures"}},
      {"colour features with depth",
       [](Configuration &c) {
         c.useColor = true;
         c.useSlam = true;
       },
       [](FakeDevice &d) {
         // The colour key frame fires the "color" hook. The engine gets it at the 640x360 input
         // size next to a 640x400 depth image, which is why this case uses the unaligned input.
         d.stream("primaryScript").push(frame(5, 2.0, 66, 640, 360, "RGB888i"));
         d.stream("depth").push(depthFrame(5, 2.0, 33));
         d.stream("trackedFeatures").push(features(5, 2.0, 1));
       },
       {"unalignedDepthFeatures 1.9950 640x360 n=1 depth=640x400 33/7 scale=0.001 image=66/2 "
        "tag=0"},
       {"depth", "color", "trackedFeatures"}},
      {"mono features",
       [](Configuration &c) { c.useStereo = false; },
       [](FakeDevice &d) {
         // Metadata only, but of the input size.
         d.stream("primary").push(frame(5, 2.0, 0));
         // The primary frame here is only checked for size and never hooked, so the only hook is
         // trackedFeatures. With no depth frame, the time 1.995 comes from this primary frame.
         d.stream("trackedFeatures").push(features(5, 2.0, 4));
       },
       {"monoFeatures 1.9950 640x400 n=4 first=40 tag=0"},
       {"trackedFeatures"}},
      {"mono image",
       [](Configuration &c) {
         c.useStereo = false;
         c.useFeatureTracker = false;
       },
       [](FakeDevice &d) { d.stream("primary").push(frame(5, 2.0, 77)); },
       {"monoFrame 1.9950 640x400 77 format=1 tag=0"},
       {"monoPrimary"}},
      {"colour image",
       [](Configuration &c) {
         c.useStereo = false;
         c.useFeatureTracker = false;
         c.useColor = true;
       },
       [](FakeDevice &d) { d.stream("primary").push(frame(5, 2.0, 88, 640, 360, "RGB888i")); },
       {"monoFrame 1.9950 640x360 88 format=2 tag=0"},
       {"color"}},
  };
  // A fresh harness for each case, so queues, engine lines and hooks never carry from one case
  // into the next.
  for (const RouteCase &route : cases) {
    SCOPED_TRACE(route.name);
    Configuration configuration;
    route.configure(configuration);
    Harness harness(configuration);
    route.feed(*harness.device);
    EXPECT_EQ(harness.run(), route.engine);
    EXPECT_EQ(harness.hooks, route.hooks);
  }
}

// Every image the engine reads is first checked against the size the engine
// reads it at, the bytes per pixel of the frame's own type and its buffer;
// a mismatch stops the worker before the engine sees the group.
TEST(SessionPolling, ImageBuffersAreCheckedAgainstTheirTypeBeforeAnyRead) {
  struct BufferCase {
    const char *name;
    std::function<void(Configuration &)> configure;
    std::function<void(FakeDevice &)> feed;
    std::string error;
  };
  const auto keyFrames = [](Configuration &c) { c.useSlam = true; };
  const auto colourKeyFrames = [](Configuration &c) {
    c.useColor = true;
    c.useSlam = true;
  };
  // Cuts a frame's buffer below what its declared size and type need. For example, 230400 bytes is
  // 640×360 at one byte, while RGB888i needs three bytes per pixel.
  const auto shortened = [](std::shared_ptr<FakeFrame> message, std::size_t bytes) {
    message->bytes.resize(bytes);
    return message;
  };
  const BufferCase cases[] = {
      {"key frame of another size", keyFrames,
       [](FakeDevice &d) {
         d.stream("primaryScript").push(frame(5, 2.0, 44));
         // 256 bytes, once recorded as a 640x400 image.
         d.stream("secondaryScript").push(frame(5, 2.0, 55, 16, 16));
         d.stream("depth").push(depthFrame(5, 2.0, 33));
         d.stream("trackedFeatures").push(features(5, 2.0, 2));
       },
       "unexpected dimensions in secondary key-frame image"},
      {"colour key frame of a gray type", colourKeyFrames,
       [](FakeDevice &d) {
         d.stream("primaryScript").push(frame(5, 2.0, 66, 640, 360, "GRAY8"));
         d.stream("depth").push(depthFrame(5, 2.0, 33));
         d.stream("trackedFeatures").push(features(5, 2.0, 1));
       },
       "unexpected type GRAY8 of primary key-frame image: RGB needed"},
      {"colour key frame with a gray-sized buffer", colourKeyFrames,
       [shortened](FakeDevice &d) {
         d.stream("primaryScript").push(shortened(frame(5, 2.0, 66, 640, 360, "RGB888i"), 230400));
         d.stream("depth").push(depthFrame(5, 2.0, 33));
         d.stream("trackedFeatures").push(features(5, 2.0, 1));
       },
       "image data of 230400 bytes is too short for a 640x360 image of type RGB888i (primary "
       "key-frame)"},
      {"depth of a gray type", [](Configuration &) {},
       [](FakeDevice &d) {
         // A plain frame, not a depth frame, fed as depth: imagePixels rejects its type against
         // the 16-bit depth format.
         d.stream("depth").push(frame(5, 2.0, 33));
         d.stream("trackedFeatures").push(features(5, 2.0, 3));
       },
       "unexpected type RAW8 of depth image: 16-bit depth needed"},
      {"stereo image of a type without whole bytes per pixel",
       [](Configuration &c) { c.useFeatureTracker = false; },
       [](FakeDevice &d) {
         d.stream("primary").push(frame(5, 2.0, 11, 640, 400, "NV12"));
         d.stream("secondary").push(frame(5, 2.0, 22));
       },
       "unsupported type NV12 of primary stereo image"},
      {"stereo image one byte short", [](Configuration &c) { c.useFeatureTracker = false; },
       [shortened](FakeDevice &d) {
         d.stream("primary").push(frame(5, 2.0, 11));
         // 255999 is one byte less than 640×400 at one byte per pixel.
         d.stream("secondary").push(shortened(frame(5, 2.0, 22), 255999));
       },
       "image data of 255999 bytes is too short for a 640x400 image of type RAW8 (secondary "
       "stereo)"},
      {"colour image with a gray buffer",
       [](Configuration &c) {
         c.useStereo = false;
         c.useFeatureTracker = false;
         c.useColor = true;
       },
       [shortened](FakeDevice &d) {
         d.stream("primary").push(shortened(frame(5, 2.0, 88, 640, 360, "RGB888i"), 230400));
       },
       "image data of 230400 bytes is too short for a 640x360 image of type RGB888i (primary "
       "mono)"},
  };
  // Stderr is captured for the harness's whole life, because the worker writes its stop warning
  // when it fails. The capture is read after the harness is gone.
  for (const BufferCase &bufferCase : cases) {
    SCOPED_TRACE(bufferCase.name);
    Configuration configuration;
    bufferCase.configure(configuration);
    testing::internal::CaptureStderr();
    {
      Harness harness(configuration);
      bufferCase.feed(*harness.device);
      try {
        // The worker's error closes the output queue with that error, so this wait throws it
        // instead of blocking.
        harness.session->waitForOutput();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "Orvandel SDK:  error: " + bufferCase.error);
      }
      std::lock_guard<std::mutex> guard(*harness.mutex);
      // Every check runs before the lock is given up for the engine call, so a failing group never
      // reaches the engine.
      EXPECT_EQ(*harness.lines, Lines{});
    }
    EXPECT_THAT(
        testing::internal::GetCapturedStderr(),
        testing::HasSubstr("session worker stopped: Orvandel SDK:  error: " + bufferCase.error));
  }
}

// Two primary frames with no secondary frame form no complete group, so the engine gets nothing.
TEST(SessionPolling, AGroupWaitsForEveryRequiredStream) {
  Configuration configuration;
  configuration.useFeatureTracker = false;
  Harness harness(configuration);
  harness.device->stream("primary").push(frame(5, 2.0, 11));
  harness.device->stream("primary").push(frame(6, 2.05, 12));
  EXPECT_EQ(harness.run(), Lines{});
  // The lost secondary frame 5: frame 6 completes group 6; primary 5 is gone.
  harness.device->stream("secondary").push(frame(6, 2.05, 22));
  // 2.05 s minus half of 10 ms is 2.045 s. Group 5 is never fed.
  EXPECT_EQ(harness.run(), Lines{"stereoFrames 2.0450 640x400 12 22 format=1 tag=0"});
}

TEST(SessionPolling, AGroupWithANonFiniteTimeIsDroppedWithAWarning) {
  Configuration configuration;
  configuration.useFeatureTracker = false;
  Harness harness(configuration);
  // Group 5 is complete but its NaN time makes pollFrames drop it, before any hook, with one
  // warning. Group 6 behind it still goes through.
  harness.device->stream("primary").push(frame(5, std::nan(""), 11));
  harness.device->stream("secondary").push(frame(5, std::nan(""), 22));
  harness.device->stream("primary").push(frame(6, 2.05, 12));
  harness.device->stream("secondary").push(frame(6, 2.05, 23));
  // Captured only after start-up, so the one warning expected is the dropped group's.
  testing::internal::CaptureStderr();
  EXPECT_EQ(harness.run(), Lines{"stereoFrames 2.0450 640x400 12 23 format=1 tag=0"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel SDK: WARN: Dropping a frame group with a non-finite time\n");
}

TEST(SessionPolling, ARaeDeviceGroupsFramesByDeviceTime) {
  Configuration configuration;
  configuration.useFeatureTracker = false;
  configuration.internalParameters["isRae"] = "true";
  // Captured before the harness is built, because the identity-calibration warnings are written
  // during start-up.
  testing::internal::CaptureStderr();
  Harness harness(configuration);
  // Its streams number their frames independently; 4 ms apart is one instant.
  harness.device->stream("primary").push(frame(5, 2.0, 11));
  // Sequence numbers 5 and 912 differ but the times are 4 ms apart, so they pair. The frame time
  // is the primary's 2.0 s less 5 ms.
  harness.device->stream("secondary").push(frame(912, 2.004, 22));
  EXPECT_EQ(harness.run(), Lines{"stereoFrames 1.9950 640x400 11 22 format=1 tag=0"});
  // The device's colour extrinsics and intrinsics are not used there.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel SDK: WARN: Setting color->primary calibration to identity matrix!\n"
            "Orvandel SDK: WARN: Setting color camera intrinsics to identity matrix!\n");
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
