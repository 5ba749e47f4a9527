/*
 * Tests the session's life from start to close. They cover which device queues it opens and at
 * what sizes, and start-up refusals for oversized queues and slow USB. They also cover what a
 * recording session writes, closing and waking blocked waiters, worker errors reaching the host,
 * auto-exposure commands, and the output queue's overflow and timed waits. Each session starts
 * with the fake lock held, as a host would start it; the lock is released only where the worker
 * must run, or where other threads must call in.
 */
#include "wrappers/oak/src/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/temporary_directory.h"
#include "wrappers/oak/src/fake_engine_test_helpers.h"
#include "wrappers/oak/src/fake_session_device_test_helpers.h"
#include "wrappers/oak/src/recording_vendor_test_helpers.h"

namespace orvandel {
namespace daiPlugin {
namespace {

using fakes::FakeDevice;
using fakes::FakeFrame;
using fakes::FakeImuMessage;
using fakes::FakeLock;
using fakes::frame;
using json = nlohmann::json;

// What waitForOutput throws once the host has closed the session, both to waiters blocked at that
// moment and to any later call.
constexpr char kTerminated[] = "Orvandel SDK:  error: terminated during waitForOutput (not safe)";

Pipeline pipelineFor(const Configuration &configuration) {
  auto dai = std::make_shared<fakes::RecordingHandle>(std::make_shared<fakes::VendorLog>(), "p");
  return Pipeline(*dai, configuration);
}

// One packet: the accelerometer at `time` reading 9.81 on z, and the gyroscope half a millisecond
// later.
std::shared_ptr<FakeImuMessage> imuMessage(double time) {
  auto message = std::make_shared<FakeImuMessage>();
  message->list.push_back({{time, 0.0f, 0.0f, 9.81f}, {time + 0.0005, 0.01f, 0.0f, 0.0f}});
  return message;
}

// A session started like a host does: with the lock held, which the test
// then keeps while it calls the session.
struct Running {
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>();
  std::unique_ptr<Session> session;

  explicit Running(const Pipeline &pipeline) {
    lock->acquire();
    // No engine factory is passed here; these sessions are recording-only.
    session = startSession(pipeline, device, lock);
  }
  ~Running() {
    // Reset without close, so the destructor alone must stop the worker. The lock is released only
    // afterwards, matching the acquire in the constructor.
    session.reset();
    lock->release();
  }
  // Waits, without the lock, until the device's queues are drained.
  void drain() {
    lock->release();
    // Up to 20000 checks at 1 ms while the worker holds the lock it was given.
    for (int i = 0; i < 20000; ++i) {
      bool empty = device->imuQueue->empty();
      for (auto &[name, queue] : device->frameQueues) empty = empty && queue->empty();
      if (empty) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The last pass may still be running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock->acquire();
  }
};

std::vector<json> recordedLines(const std::string &folder) {
  std::ifstream file(folder + "/data.jsonl");
  std::vector<json> lines;
  std::string line;
  // A line that is not valid JSON makes json::parse throw, failing the test.
  std::getline(file, line);  // the version
  while (std::getline(file, line)) lines.push_back(json::parse(line));
  return lines;
}

// Recording-only with image input (no feature tracker), so the primary and secondary frames are
// fed as a stereo pair and the test checks what reaches the folder.
Configuration recordingConfiguration(const std::string &folder) {
  Configuration configuration;
  configuration.useFeatureTracker = false;
  configuration.recordingFolder = folder;
  configuration.recordingOnly = true;
  configuration.internalParameters["videoEncoderArguments"] = "ffv1";
  return configuration;
}

TEST(Session, OpensTheStreamsThePipelineCreated) {
  testing_support::TemporaryDirectory folder;
  Configuration configuration = recordingConfiguration(folder.path());
  configuration.useFeatureTracker = true;
  configuration.useSlam = true;
  configuration.monoQueueSize = 4;
  Running running(pipelineFor(configuration));
  // monoQueueSize 4 sizes both key-frame queues. Depth and tracked features open at 20 and IMU at
  // 50, with the configuration left at its other values.
  EXPECT_EQ(running.device->opened,
            (std::vector<std::string>{"orvandel_primaryScript 4", "orvandel_secondaryScript 4",
                                      "orvandel_depth 20", "orvandel_trackedFeatures 20",
                                      "orvandel_imu 50"}));
  // With no output yet, getOutput returns null at once instead of blocking.
  EXPECT_FALSE(running.session->hasOutput());
  EXPECT_EQ(running.session->getOutput(), nullptr);
  EXPECT_THROW(running.session->work(), std::runtime_error);
}

// Each size is unsigned, but the device takes an int. 2147483648 is one past the largest int, and
// it must be refused before any queue opens, which the empty `opened` list checks.
TEST(Session, QueueSizesBeyondTheDevicesIntAreRefusedBeforeAnyQueueOpens) {
  for (std::uint32_t Configuration::*member :
       {&Configuration::monoQueueSize, &Configuration::depthQueueSize,
        &Configuration::imuQueueSize}) {
    Configuration configuration;
    configuration.useFeatureTracker = false;
    // The pointer-to-member sets just the size under test, leaving the other two at their values.
    configuration.*member = 2147483648u;
    const Pipeline pipeline = pipelineFor(configuration);
    auto device = std::make_shared<FakeDevice>();
    auto lock = std::make_shared<FakeLock>();
    lock->acquire();
    EXPECT_THROW(
        {
          try {
            startSession(pipeline, device, lock);
          } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find("must be at most 2147483647, got 2147483648"),
                      std::string::npos)
                << error.what();
            throw;
          }
        },
        std::runtime_error);
    lock->release();
    EXPECT_TRUE(device->opened.empty());
  }
}

TEST(Session, UsbSpeedChecks) {
  testing_support::TemporaryDirectory folder;
  // The speed's fields stay plain values here: an aggregate table holding a std::string
  // member of a nested record trips a false uninitialised-use warning in GCC 12 at -O2.
  struct SpeedCase {
    bool unknown;
    int value;
    int superValue;
    const char *name;
    bool ensure;
    bool silence;
    bool starts;
    std::string firstLine;  // of each warning, written twice
  };
  // Read in order: unknown speed warns unless silenced and still starts. HIGH (2) below super
  // speed (3) refuses to start when the speed is required, and otherwise warns unless silenced.
  // SUPER_PLUS (4) starts silently.
  const SpeedCase cases[] = {
      {true, 0, 3, "UNKNOWN", true, false, true, "Orvandel SDK: WARN: UNKNOWN USB SPEED!\n"},
      {true, 0, 3, "UNKNOWN", true, true, true, ""},
      {false, 2, 3, "HIGH", true, false, false, ""},
      {false, 2, 3, "HIGH", false, false, true, "Orvandel SDK: WARN: LOW USB SPEED!\n"},
      {false, 2, 3, "HIGH", false, true, true, ""},
      {false, 4, 3, "SUPER_PLUS", true, false, true, ""},
  };
  for (const SpeedCase &speedCase : cases) {
    Configuration configuration = recordingConfiguration(folder.path());
    configuration.ensureSufficientUsbSpeed = speedCase.ensure;
    configuration.silenceUsbWarnings = speedCase.silence;
    const Pipeline pipeline = pipelineFor(configuration);
    auto device = std::make_shared<FakeDevice>();
    device->speed = internal::UsbSpeed{speedCase.unknown, speedCase.value, speedCase.superValue,
                                       speedCase.name};
    auto lock = std::make_shared<FakeLock>();
    lock->acquire();
    testing::internal::CaptureStderr();
    std::string error;
    try {
      // Closed at once: only what happens at start-up matters here.
      startSession(pipeline, device, lock)->close();
    } catch (const std::runtime_error &e) {
      error = e.what();
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    lock->release();
    if (speedCase.starts) {
      EXPECT_EQ(error, "");
    } else {
      // The refusal opens with the same banner text the warning uses.
      EXPECT_EQ(error.substr(0, 38), "Orvandel SDK:  error: LOW USB SPEED!\n\n");
      EXPECT_NE(error.find("Your USB connection speed 'HIGH' is lower than required.\n"),
                std::string::npos);
    }
    if (speedCase.firstLine.empty()) {
      EXPECT_EQ(warnings, "");
    } else {
      // The banner must open the captured text and appear a second time later on.
      const std::size_t first = warnings.find(speedCase.firstLine);
      ASSERT_EQ(first, 0u);
      EXPECT_NE(warnings.find(speedCase.firstLine, first + 1), std::string::npos);
      // The warning also carries a line of 76 '#' characters.
      EXPECT_NE(warnings.find(std::string(76, '#') + "\n"), std::string::npos);
    }
  }
}

TEST(Session, RecordsEveryImuTimeAndTheMidExposureFrameTimes) {
  testing_support::TemporaryDirectory folder;
  Pipeline pipeline = pipelineFor(recordingConfiguration(folder.path()));
  // Atomic because the worker thread calls the hooks while the test thread reads the counts.
  std::atomic<int> primaryHooks{0}, imuHooks{0};
  pipeline.hooks.monoPrimary = [&](internal::RawMessage &) { ++primaryHooks; };
  pipeline.hooks.imu = [&](internal::RawMessage &) { ++imuHooks; };
  {
    Running running(pipeline);
    // Hooks assigned after the start do not reach the session.
    pipeline.hooks.monoSecondary = [](internal::RawMessage &) { FAIL(); };
    for (int i = 0; i < 10; ++i) running.device->imuQueue->push(imuMessage(1.0 + 0.01 * i));
    for (int i = 0; i < 3; ++i) {
      // 10 ms exposures ending at 1.005 + 0.05 i: the middle is 5 ms earlier.
      running.device->stream("primary").push(frame(100 + i, 1.005 + 0.05 * i, 50));
      running.device->stream("secondary").push(frame(100 + i, 1.005 + 0.05 * i, 60));
    }
    running.drain();
    // The file is read only after close, and after the session is destroyed at the end of the
    // block.
    running.session->close();
  }
  EXPECT_EQ(primaryHooks, 3);
  EXPECT_EQ(imuHooks, 10);
  std::vector<double> accelerometer, frames;
  for (const json &line : recordedLines(folder.path())) {
    // Frame lines are told apart by a "frames" field, IMU lines by "sensor".
    if (line.contains("frames")) frames.push_back(line["time"].get<double>());
    if (line.contains("sensor") && line["sensor"]["type"] == "accelerometer") {
      accelerometer.push_back(line["time"].get<double>());
    }
  }
  ASSERT_EQ(accelerometer.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(accelerometer[i], 1.0 + 0.01 * i);
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(frames[i], 1.0 + 0.05 * i, 1e-9);
}

TEST(Session, WithoutCamerasOnlyInertialDataIsRecorded) {
  testing_support::TemporaryDirectory folder;
  Configuration configuration = recordingConfiguration(folder.path());
  // Cameras off stands for recording only, whatever recordingOnly says.
  configuration.recordingOnly = false;
  configuration.disableCameras = true;
  {
    Running running(pipelineFor(configuration));
    // Only the IMU queue opens; no camera stream is created.
    EXPECT_EQ(running.device->opened, std::vector<std::string>{"orvandel_imu 50"});
    for (int i = 0; i < 3; ++i) running.device->imuQueue->push(imuMessage(3.0 + 0.01 * i));
    running.drain();
    running.session->close();
  }
  int accelerometer = 0, gyroscope = 0;
  for (const json &line : recordedLines(folder.path())) {
    EXPECT_FALSE(line.contains("frames"));
    if (line.contains("sensor")) {
      accelerometer += line["sensor"]["type"] == "accelerometer";
      gyroscope += line["sensor"]["type"] == "gyroscope";
    }
  }
  // Each IMU packet gives one accelerometer line and one gyroscope line, so three messages give
  // three of each.
  EXPECT_EQ(accelerometer, 3);
  EXPECT_EQ(gyroscope, 3);
}

TEST(Session, CloseWakesEveryWaiterAndCanBeRepeated) {
  testing_support::TemporaryDirectory folder;
  Running running(pipelineFor(recordingConfiguration(folder.path())));
  std::vector<std::thread> waiters;
  std::atomic<int> terminated{0};
  for (int i = 0; i < 2; ++i) {
    // Each waiter takes the lock before waiting. Both can block at once, and the main thread can
    // take the lock to close, only because the wait gives the lock up while it blocks.
    waiters.emplace_back([&] {
      running.lock->acquire();
      try {
        running.session->waitForOutput();
      } catch (const std::runtime_error &error) {
        if (std::string(error.what()) == kTerminated) ++terminated;
      }
      running.lock->release();
    });
  }
  running.lock->release();
  // Lets both waiters reach their wait. A waiter arriving after close gets the same error, since a
  // closed queue throws.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  running.lock->acquire();
  running.session->close();
  running.lock->release();
  for (std::thread &waiter : waiters) waiter.join();
  running.lock->acquire();
  EXPECT_EQ(terminated, 2);
  // A second close changes nothing: the queue stays empty and every later wait throws kTerminated.
  running.session->close();
  EXPECT_FALSE(running.session->hasOutput());
  EXPECT_EQ(running.session->getOutput(), nullptr);
  try {
    running.session->waitForOutput();
    ADD_FAILURE();
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(std::string(error.what()), kTerminated);
  }
}

TEST(Session, AWorkerErrorStopsTheWorkerAndReachesTheWaiter) {
  struct ErrorCase {
    const char *name;
    std::function<void(Configuration &)> configure;
    std::function<void(FakeDevice &)> feed;
    std::string error;
    // By default the IMU hook throws, so any case that feeds IMU data fails through the hook. The
    // non-std case overrides it.
    Hook imuHook = [](internal::RawMessage &) { throw std::runtime_error("hook failed"); };
  };
  const ErrorCase cases[] = {
      {"size", [](Configuration &) {},
       [](FakeDevice &device) {
         device.stream("primary").push(frame(1, 1.0, 0, 320, 200));
         device.stream("secondary").push(frame(1, 1.0, 0));
       },
       "Orvandel SDK:  error: unexpected dimensions in primary stereo image"},
      {"hook", [](Configuration &) {},
       [](FakeDevice &device) { device.imuQueue->push(imuMessage(1.0)); }, "hook failed"},
      // Escaping the worker thread, this one would end the process.
      {"hook throwing what is no std::exception", [](Configuration &) {},
       [](FakeDevice &device) { device.imuQueue->push(imuMessage(1.0)); },
       "an exception that is not a std::exception", [](internal::RawMessage &) { throw 7; }},
      {"mono key frame",
       [](Configuration &c) {
         c.useStereo = false;
         c.useFeatureTracker = true;
         c.useSlam = true;
       },
       [](FakeDevice &device) {
         device.stream("primary").push(frame(1, 1.0, 0));
         // A zero-size frame stands as the tracked-features message, so the group needs no real
         // features to reach feedFeatures.
         device.stream("trackedFeatures").push(frame(1, 1.0, 0, 0, 0));
         // A non-empty primary key frame under mono SLAM makes feedFeatures throw.
         device.stream("primaryScript").push(frame(1, 1.0, 7));
       },
       "Orvandel SDK:  error: Mono SLAM not supported here"},
  };
  for (const ErrorCase &errorCase : cases) {
    SCOPED_TRACE(errorCase.name);
    testing_support::TemporaryDirectory folder;
    Configuration configuration = recordingConfiguration(folder.path());
    errorCase.configure(configuration);
    Pipeline pipeline = pipelineFor(configuration);
    pipeline.hooks.imu = errorCase.imuHook;
    testing::internal::CaptureStderr();
    {
      Running running(pipeline);
      // The script frame must join the group before the others complete it.
      errorCase.feed(*running.device);
      try {
        running.session->waitForOutput();
        ADD_FAILURE();
      } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), errorCase.error);
      }
      // Still usable: the worker is gone, closing is clean.
      running.session->close();
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Exactly one warning, carrying the same text the waiter got, including the message built for
    // an exception that is not a std::exception.
    EXPECT_EQ(warnings, "Orvandel SDK: WARN: session worker stopped: " + errorCase.error + "\n");
  }
}

TEST(Session, AutoExposureStartsFromTheInitialSetting) {
  testing_support::TemporaryDirectory folder;
  Configuration configuration = recordingConfiguration(folder.path());
  configuration.useVioAutoExposure = true;
  Running running(pipelineFor(configuration));
  // With auto exposure on, a control queue opens after every stream queue.
  EXPECT_EQ(running.device->opened.back(), "orvandel_control");
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> initial = {{1000u, 800u}};
  // The start sends the initial setting before any frame arrives.
  EXPECT_EQ(running.device->control->sent, initial);
}

TEST(Session, TheEnginesExposureResultsDriveTheCameras) {
  testing_support::TemporaryDirectory folder;
  Configuration configuration = recordingConfiguration(folder.path());
  configuration.useVioAutoExposure = true;
  testing::internal::CaptureStderr();
  {
    Running running(pipelineFor(configuration));
    // Dark frames taken at 10 ms and sensitivity 400: the engine asks for
    // more light, and each answer is computed from that frame's record.
    for (int i = 0; i < 5; ++i) {
      running.device->stream("primary").push(frame(10 + i, 1.0 + 0.05 * i, 20));
      running.device->stream("secondary").push(frame(10 + i, 1.0 + 0.05 * i, 20));
    }
    running.drain();
    running.session->close();
    // The fake's mutex guards `sent`, which the worker fills.
    std::lock_guard<std::mutex> guard(running.device->control->mutex);
    const auto &sent = running.device->control->sent;
    ASSERT_GT(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(1000u, 800u));
    for (std::size_t i = 1; i < sent.size(); ++i) {
      // Brighter than the frames were taken: more exposure or more gain.
      EXPECT_GT(std::uint64_t{sent[i].first} * sent[i].second, 10000u * 400u) << i;
    }
  }
  // Absent means each engine answer found its frame in the exposure history.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Could not get exposure"),
            std::string::npos);
}

// A session over an engine that delivers outputs when the test says so.
struct Delivering {
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>();
  std::shared_ptr<fakes::Lines> lines = std::make_shared<fakes::Lines>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  // Owned by the session, so valid only until `session` is reset.
  fakes::RecordingEngine *engine = nullptr;
  std::unique_ptr<Session> session;

  Delivering() {
    Configuration configuration;
    configuration.useFeatureTracker = false;
    lock->acquire();
    session = startSession(pipelineFor(configuration), device, lock, [this](Vio::Builder &) {
      auto made = std::make_unique<fakes::RecordingEngine>(lines, mutex);
      engine = made.get();
      return made;
    });
  }
  ~Delivering() {
    session.reset();
    lock->release();
  }
  // Hands the engine an output as if it had produced one, which puts it into the session's output
  // queue.
  void deliver(int tag) { engine->deliver(std::make_shared<fakes::TaggedOutput>(tag)); }
};

TEST(Session, AFullOutputQueueDropsItsOldestWithOneWarningUntilTheHostReads) {
  Delivering running;
  const int extra = 5;
  testing::internal::CaptureStderr();
  // Capacity + 5 outputs: the five oldest (tags 0 to 4) are dropped, and the warning is written
  // once, since the drop flag stays set until the host reads.
  for (int i = 0; i < static_cast<int>(kOutputQueueCapacity) + extra; ++i) running.deliver(i);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings,
            "Orvandel SDK: WARN: Discarding output! You are not reading outputs fast "
            "enough.\n");
  // The newest outputs, in order.
  EXPECT_EQ(running.session->getOutput()->tag, extra);
  // Read once, the host is warned again when it falls behind again.
  testing::internal::CaptureStderr();
  running.deliver(-1);
  // Output -1 refills the queue to capacity, and -2 drops the oldest, so one new warning is
  // written.
  running.deliver(-2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel SDK: WARN: Discarding output! You are not reading outputs fast enough.\n");
  int count = 0, last = 0;
  while (std::shared_ptr<const VioOutput> output = running.session->getOutput()) {
    last = output->tag;
    ++count;
  }
  // The queue ends full, so capacity outputs are read, the last of them -2.
  EXPECT_EQ(count, static_cast<int>(kOutputQueueCapacity));
  EXPECT_EQ(last, -2);
}

TEST(Session, ATimedWaitGivesNothingWhenNoOutputComesInTime) {
  Delivering running;
  const auto started = std::chrono::steady_clock::now();
  // A wait of 0.05 s returns null, and only after the time has passed.
  EXPECT_EQ(running.session->waitForOutput(0.05), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  // A wait of zero returns null at once when nothing is queued.
  EXPECT_EQ(running.session->waitForOutput(0.0), nullptr);

  // An output delivered while the host waits wakes it.
  std::thread delivery([&running] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running.deliver(7);
  });
  // The delivery from another thread wakes this wait long before 30 s.
  const std::shared_ptr<const VioOutput> output = running.session->waitForOutput(30.0);
  delivery.join();
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->tag, 7);
  running.deliver(8);
  // An infinite timeout acts as an untimed wait.
  EXPECT_EQ(running.session->waitForOutput(std::numeric_limits<double>::infinity())->tag, 8);

  for (const double bad : {-1.0, std::nan("")}) {
    // Negative and NaN timeouts are refused as arguments, not treated as zero or as no limit.
    EXPECT_THROW(running.session->waitForOutput(bad), std::invalid_argument);
  }
  // A closed session answers a timed wait as an untimed one.
  running.session->close();
  try {
    running.session->waitForOutput(1.0);
    ADD_FAILURE();
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(std::string(error.what()), kTerminated);
  }
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
