// The control's own rules, on a scripted back end: which outputs are
// delivered for which status, when the back end is replaced and with which
// pose, triggers, relative altitude, posted tasks and the status line.

#include "odometry/pipeline/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parameters/parameters.h"
#include "testing/allocation_count.h"
#include "tracker/camera/frame_set.h"

namespace odometry {
namespace {

// What the scripted back ends saw and did, shared by the whole chain.
struct Log {
  std::mutex mutex;
  int backEnds = 0;
  std::vector<double> resetTimes;
  std::vector<int> posedGenerations;  // back ends given an initial pose
  std::vector<float> altitudes;
  std::vector<double> triggerTimes;  // fillOutput with interpolation
  int nonFiniteSamples = 0;          // steps whose inertial sample has NaN/inf
  std::vector<double> jumpTimes;     // steps whose inertial sample carries a jump
  // Steps whose inertial sample is unsettled, with its sensor bits.
  std::vector<std::pair<double, unsigned char>> unsettled;
  double largestGyroscope = 0.0;  // rad/s, of all steps
};

// Reports the label `script(t, generation)` for every frame set; the
// generation counts the back ends of the chain (0 for the first). Beside the
// labels, kDiverges makes the back end diverge (it reports lost, as a
// diverged back end does), and kHoldsForImu and kLostHoldingForImu hold
// tracking back for a faulty IMU (reporting not tracking, or lost as when it
// found the fault).
using ControlScript = std::function<int(double t, int generation)>;
constexpr int kDiverges = -1;
constexpr int kHoldsForImu = 10;
constexpr int kLostHoldingForImu = 13;

class ScriptedBackEnd : public BackEnd {
 public:
  ScriptedBackEnd(Log &log, ControlScript script, int generation)
      : log_(log), script_(std::move(script)), generation_(generation) {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ++log_.backEnds;
  }
  ~ScriptedBackEnd() override { alive_ = 0xdead; }

  void lockBiases() override {}
  void conditionOnLastPose() override {}
  void connectDebugAPI(DebugAPI **) override {}
  std::string statusString() override {
    // A back end being replaced under the caller would show here.
    EXPECT_EQ(alive_, 0x600d);
    return "generation " + std::to_string(generation_);
  }
  int processSample(SyncedSample &sample, Output &out) override {
    time_ = sample.imu.time;
    if (!std::isfinite(sample.imu.time) || !sample.imu.gyroscope.allFinite() ||
        !sample.imu.accelerometer.allFinite()) {
      std::lock_guard<std::mutex> lock(log_.mutex);
      ++log_.nonFiniteSamples;
    }
    if (sample.hasAltitude) {
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.altitudes.push_back(sample.altitude.value);
    }
    {
      std::lock_guard<std::mutex> lock(log_.mutex);
      if (sample.imu.jump) log_.jumpTimes.push_back(sample.imu.time);
      if (sample.imu.unsettled) log_.unsettled.emplace_back(sample.imu.time, sample.imu.unsettled);
      log_.largestGyroscope = std::max(log_.largestGyroscope, sample.imu.gyroscope.norm());
    }
    if (!sample.frameSet) return 0;
    const int scripted = script_(time_, generation_);
    diverged_ = diverged_ || scripted == kDiverges;
    holds_ = scripted == kHoldsForImu || scripted == kLostHoldingForImu;
    out.statusLabel = scripted == kDiverges || scripted == kLostHoldingForImu ? 3
                      : scripted == kHoldsForImu                              ? 0
                                                                              : scripted;
    label_ = out.statusLabel;
    out.tag = sample.frameSet->index;
    out.currentPose.position = Eigen::Vector3d(time_, 0.0, 0.0);
    return 1;
  }
  void addPoseSample(const SampleSync::PoseSample &) override {}
  void fillOutput(double t, Output &out, bool interpolate) override {
    out.time = t;
    // Its own label, as a back end answers a trigger.
    out.statusLabel = label_;
    if (interpolate) {
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.triggerTimes.push_back(t);
    }
  }
  void setInitialPose(const Eigen::Vector3d &p, const Eigen::Vector4d &) override {
    // The previous back end's stored position (its time, 1, 2).
    EXPECT_EQ(p.y(), 1.0);
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.posedGenerations.push_back(generation_);
  }
  bool latestPoseTime(double &t) const override {
    t = time_;
    return time_ >= 0.0;
  }
  double timeShift() const override { return 0.0; }
  bool diverged() const override { return diverged_; }
  bool holdsTrackingForImu() const override { return holds_; }
  Eigen::Vector3d storedPosition() const override { return Eigen::Vector3d(time_, 1.0, 2.0); }
  Eigen::Vector4d orientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
  Eigen::MatrixXd covariance() const override { return Eigen::MatrixXd(); }
  int pointBlockStart() const override { return 0; }
  void outputInertialState(Eigen::VectorXd &, Eigen::MatrixXd &) const override {}
  std::unique_ptr<SessionResources> takeResources() override { return nullptr; }

  int generation() const { return generation_; }
  double time() const { return time_; }

 private:
  Log &log_;
  ControlScript script_;
  int generation_;
  double time_ = -1.0;
  int label_ = 0;
  bool diverged_ = false;
  bool holds_ = false;
  int alive_ = 0x600d;
};

Control::BackEndFactory scriptedFactory(Log &log, ControlScript script) {
  Control::BackEndFactory factory;
  factory.create = [&log, script] { return std::make_unique<ScriptedBackEnd>(log, script, 0); };
  factory.recreate = [&log, script](std::unique_ptr<BackEnd> previous) {
    auto &old = static_cast<ScriptedBackEnd &>(*previous);
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.resetTimes.push_back(old.time());
    }
    auto next = std::make_unique<ScriptedBackEnd>(log, script, old.generation() + 1);
    previous.reset();
    return next;
  };
  return factory;
}

// Feeds 200 Hz IMU readings and 20 Hz frame sets (index = frame count) up
// to `end` seconds; `onFrame` runs before each frame set goes in. The
// gyroscope reads zero, or `gyroscope` of the reading's index.
void feedControl(Control &control, double end, const std::function<void(int)> &onFrame = {},
                 const std::function<Eigen::Vector3d(int)> &gyroscope = {}) {
  int frame = 0;
  for (int k = 0; k * 0.005 <= end; ++k) {
    const double t = k * 0.005;
    control.addGyro(t, gyroscope ? gyroscope(k) : Eigen::Vector3d::Zero());
    control.addAcc(t, Eigen::Vector3d(0, 0, 9.8));
    if (k % 10 == 0) {
      if (onFrame) onFrame(frame);
      auto set = std::make_shared<tracker::FrameSet>();
      set->time = t;
      set->index = frame++;
      control.addFrameSet(set);
    }
  }
}

struct Delivered {
  std::vector<Output> frames, triggers;
};

Parameters callerThread() {
  Parameters p;
  p.odometry.vioThread = false;
  return p;
}

TEST(Control, DeliveryFollowsTheStoredStatus) {
  struct Row {
    const char *name;
    std::function<void(Parameters &)> configure;
    std::vector<int> expectedLabels;  // of the delivered frame outputs
  };
  // 0 up to 1 s, 2 up to 2 s, then 3 (lost), all on one back end; frames
  // are processed up to 2.4 s (the IMU pairing holds the newest readings).
  const ControlScript script = [](double t, int) { return t < 0.975 ? 0 : t < 1.975 ? 2 : 3; };
  const auto labels = [](int zeros, int twos, int threes) {
    std::vector<int> v(zeros, 0);
    v.insert(v.end(), twos, 2);
    v.insert(v.end(), threes, 3);
    return v;
  };
  const std::vector<Row> table = {
      {"only while tracking, plus the output at which tracking is lost", [](Parameters &) {},
       labels(0, 20, 1)},
      {"also while initialising", [](Parameters &p) { p.odometry.outputWhenInitializing = true; },
       labels(20, 20, 1)},
      {"also while lost", [](Parameters &p) { p.odometry.outputWhenLost = true; },
       labels(0, 20, 9)},
      {"always", [](Parameters &p) { p.odometry.outputAlways = true; }, labels(20, 20, 9)},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    Parameters p = callerThread();
    p.odometry.resetOnLostTracking = false;
    p.odometry.initGracePeriod = 100.0;
    row.configure(p);
    Log log;
    std::vector<int> delivered;
    std::vector<int> tags;
    auto control = Control::create(
        p,
        [&](const Output &o) {
          delivered.push_back(o.statusLabel);
          tags.push_back(o.tag);
        },
        scriptedFactory(log, script));
    feedControl(*control, 2.5);
    control.reset();
    EXPECT_EQ(delivered, row.expectedLabels);
    for (std::size_t k = 1; k < tags.size(); ++k) EXPECT_EQ(tags[k], tags[k - 1] + 1);
  }
}

TEST(Control, ResetRules) {
  struct Row {
    const char *name;
    ControlScript script;
    std::function<void(Parameters &)> configure;
    std::vector<double> resetTimes;
    std::vector<bool> keptPose;  // as seen by the new back end
  };
  const std::vector<Row> table = {
      {"never initialised: replaced without the pose every 3 s",
       [](double, int) { return 0; },
       [](Parameters &) {},
       {3.0, 6.0},
       {false, false}},
      {"lost: replaced keeping the pose",
       [](double t, int g) { return g == 0 && t > 0.975 ? 3 : 2; },
       [](Parameters &) {},
       {1.0},
       {true}},
      {"lost, with the reset off: kept",
       [](double t, int) { return t > 0.975 ? 3 : 2; },
       [](Parameters &p) { p.odometry.resetOnLostTracking = false; },
       {},
       {}},
      {"back to initialising after tracking: replaced keeping the pose once timed out",
       [](double t, int g) { return g == 0 && t > 0.975 ? 0 : 2; },
       [](Parameters &) {},
       {3.0},
       {true}},
      {"the timed reset off: the first rule does not apply",
       [](double, int) { return 0; },
       [](Parameters &p) { p.odometry.resetIfNotInitialized = false; },
       {},
       {}},
      {"diverged, with every reset off: replaced keeping the pose",
       [](double t, int g) { return g == 0 && t > 0.975 ? kDiverges : 2; },
       [](Parameters &p) {
         p.odometry.resetOnLostTracking = false;
         p.odometry.resetIfNotInitialized = false;
       },
       {1.0},
       {true}},
      // It corrected itself to the motion the camera showed and waits for
      // the camera to confirm the IMU: a reset would lose that.
      {"lost, then held for a faulty IMU: kept",
       [](double t, int) {
         return t > 0.975 ? (t < 1.025 ? kLostHoldingForImu : kHoldsForImu) : 2;
       },
       [](Parameters &) {},
       {},
       {}},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    Parameters p = callerThread();
    // Frame outputs at multiples of 0.05 s: resets at 3.0 and 6.0.
    p.odometry.initGracePeriod = 2.975;
    row.configure(p);
    Log log;
    auto control = Control::create(
        p, [](const Output &) {}, scriptedFactory(log, row.script));
    feedControl(*control, 7.0);
    control.reset();
    ASSERT_EQ(log.resetTimes.size(), row.resetTimes.size());
    for (std::size_t k = 0; k < row.resetTimes.size(); ++k) {
      EXPECT_NEAR(log.resetTimes[k], row.resetTimes[k], 1e-9);
    }
    std::vector<bool> kept;
    for (std::size_t k = 0; k < log.resetTimes.size(); ++k) {
      const int generation = static_cast<int>(k) + 1;
      kept.push_back(std::find(log.posedGenerations.begin(), log.posedGenerations.end(),
                               generation) != log.posedGenerations.end());
    }
    EXPECT_EQ(kept, row.keptPose);
  }
}

TEST(Control, TriggersAreAnsweredOnceOutputsStarted) {
  for (bool waitForFrames : {true, false}) {
    SCOPED_TRACE(waitForFrames ? "waiting for frames" : "not waiting for frames");
    Parameters p = callerThread();
    p.odometry.visualUpdatesEnabled = waitForFrames;
    Log log;
    std::vector<int> tags;
    auto control = Control::create(
        p, [&](const Output &o) { tags.push_back(o.tag); },
        scriptedFactory(log, [](double, int) { return 0; }));
    control->addTrigger(0.02, 1000);
    control->addTrigger(0.5, 1001);
    feedControl(*control, 1.0);
    control.reset();
    // Trigger outputs are delivered whatever the status (always INIT here).
    // Waiting for frames, outputs start with the first frame output, at 0;
    // the step at 0.02 comes after it either way.
    EXPECT_EQ(tags, (std::vector<int>{1000, 1001}));
    EXPECT_EQ(log.triggerTimes, (std::vector<double>{0.02, 0.5}));
  }
}

TEST(Control, RelativeAltitudeStartsAtZero) {
  Parameters p = callerThread();
  p.odometry.visualUpdatesEnabled = false;
  p.odometry.relativeAltitude = true;
  Log log;
  auto control = Control::create(
      p, [](const Output &) {}, scriptedFactory(log, [](double, int) { return 0; }));
  int k = 0;
  for (float altitude : {120.5f, 121.0f, 119.5f}) {
    control->addAltitude(k * 0.005, altitude);
    for (int j = 0; j < 400; ++j, ++k) {
      control->addGyro(k * 0.005, Eigen::Vector3d::Zero());
      control->addAcc(k * 0.005, Eigen::Vector3d::Zero());
    }
  }
  control.reset();
  EXPECT_EQ(log.altitudes, (std::vector<float>{0.0f, 0.5f, -1.0f}));
}

// Non-finite times or readings must neither reach the back end nor upset
// the release of the good samples; a NaN first altitude must not become the
// base of every relative altitude.
TEST(Control, NonFiniteInputsAreIgnored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  {
    Parameters p = callerThread();
    p.odometry.resetOnLostTracking = false;
    p.odometry.initGracePeriod = 100.0;
    p.odometry.outputAlways = true;
    Log log;
    std::vector<int> delivered;
    auto control = Control::create(
        p, [&](const Output &o) { delivered.push_back(o.statusLabel); },
        scriptedFactory(log, [](double t, int) { return t < 0.975   ? 0
                                                        : t < 1.975 ? 2
                                                                    : 3; }));
    ::testing::internal::CaptureStderr();
    feedControl(*control, 2.5, [&](int frame) {
      const double t = frame * 0.05;
      control->addGyro(nan, Eigen::Vector3d::Zero());
      control->addAcc(inf, Eigen::Vector3d(0, 0, 9.8));
      control->addGyro(t + 0.001, Eigen::Vector3d(nan, 0, 0));
      control->addAcc(t + 0.001, Eigen::Vector3d(0, -inf, 9.8));
      control->addTrigger(nan, 7);
      control->addTrigger(-inf, 8);
    });
    control.reset();
    ::testing::internal::GetCapturedStderr();
    std::vector<int> expected(20, 0);
    expected.insert(expected.end(), 20, 2);
    expected.insert(expected.end(), 9, 3);
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(log.nonFiniteSamples, 0);
  }
  {
    Parameters p = callerThread();
    p.odometry.visualUpdatesEnabled = false;
    p.odometry.relativeAltitude = true;
    Log log;
    auto control = Control::create(
        p, [](const Output &) {}, scriptedFactory(log, [](double, int) { return 0; }));
    ::testing::internal::CaptureStderr();
    control->addAltitude(0.0, std::numeric_limits<float>::quiet_NaN());
    control->addAltitude(nan, 100.0f);
    int k = 0;
    for (float altitude : {120.5f, 121.0f}) {
      control->addAltitude(k * 0.005, altitude);
      for (int j = 0; j < 400; ++j, ++k) {
        control->addGyro(k * 0.005, Eigen::Vector3d::Zero());
        control->addAcc(k * 0.005, Eigen::Vector3d::Zero());
      }
    }
    control.reset();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.altitudes, (std::vector<float>{0.0f, 0.5f}));
  }
}

// Jumps in the readings are marked, each on the first sample that carries
// its reading, and nothing is dropped: a reading that comes straight back
// may be a hard stop as well as a spike, which only the camera can tell.
// Without the detection nothing is marked.
TEST(Control, ImuJumpsAreMarkedOnceAndNothingIsDropped) {
  for (bool detection : {true, false}) {
    SCOPED_TRACE(detection);
    Parameters p = callerThread();
    p.odometry.imuSpikeRejection = detection;
    Log log;
    auto control = Control::create(
        p, [](const Output &) {}, scriptedFactory(log, [](double, int) { return 2; }));
    // One reading of 99 rad/s at 1 s, a step to 3 rad/s from 1.5 s.
    feedControl(*control, 2.5, {}, [](int k) {
      return Eigen::Vector3d(k == 200 ? 99.0 : k >= 300 ? 3.0 : 0.0, 0.0, 0.0);
    });
    control.reset();
    EXPECT_EQ(log.largestGyroscope, 99.0);
    // The reading's return jumps too.
    const std::vector<double> expected =
        detection ? std::vector<double>{1.0, 1.005, 1.5} : std::vector<double>{};
    ASSERT_EQ(log.jumpTimes.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_NEAR(log.jumpTimes[k], expected[k], 1e-9);
    }
  }
}

// A back end that replaced a diverged one tracks on probation for the long
// quality window: readings that are faulty in a way nothing else caught
// make it diverge again and again, and none of those back ends may say
// TRACKING meanwhile, neither at frames nor at triggers (the back end's own
// label knows nothing of the probation). A host that asked for lost outputs
// gets the frame outputs of the probation, as lost ones. One that keeps
// going tracks once the window passed, and so do its triggers.
TEST(Control, BackEndsAfterADivergenceTrackOnProbation) {
  Parameters p = callerThread();
  p.odometry.qualityLongWindowSeconds = 1.0f;
  p.odometry.outputWhenLost = true;
  Log log;
  std::vector<std::pair<double, int>> frames, triggers;
  // The first back end diverges at 1 s, the next one 0.5 s later; the third
  // tracks on.
  auto control = Control::create(
      p,
      [&](const Output &o) {
        (o.tag >= 1000 ? triggers : frames).emplace_back(o.time, o.statusLabel);
      },
      scriptedFactory(log, [](double t, int g) {
        if ((g == 0 && t > 0.975) || (g == 1 && t > 1.475)) return kDiverges;
        return 2;
      }));
  // Between the frames, every 50 ms.
  for (int k = 0; k < 80; ++k) control->addTrigger(k * 0.05 + 0.025, 1000 + k);
  feedControl(*control, 4.0);
  control.reset();
  ASSERT_EQ(log.resetTimes.size(), 2u);
  // Not TRACKING after the first divergence until the window after the
  // second has passed; the outputs in between are delivered, lost.
  const auto onProbation = [](double t) { return t > 0.99 && t < 2.49; };
  for (const auto *outputs : {&frames, &triggers}) {
    int tracking = 0, lost = 0;
    for (const auto &[t, label] : *outputs) {
      if (onProbation(t)) {
        EXPECT_EQ(label, 3) << t;
        ++lost;
      } else {
        EXPECT_EQ(label, 2) << t;
        ++tracking;
      }
    }
    EXPECT_GT(tracking, 40);
    EXPECT_GE(lost, 25);
  }
}

// A jump opens an unsettled stretch of its stream, which lasts until the
// stream is calm again; it marks exactly the samples whose readings lie in
// it, with the sensor's bit, although the pairing holds readings back (15
// gyroscope readings by default) and the stretch is known well before its
// samples are paired.
TEST(Control, UnsettledStretchesMarkTheSamplesTheyCover) {
  Parameters p = callerThread();
  p.odometry.imuSpikeRejection = true;
  ASSERT_GT(p.odometry.imuReorderSamples, 1u);
  Log log;
  auto control = Control::create(
      p, [](const Output &) {}, scriptedFactory(log, [](double, int) { return 2; }));
  ::testing::internal::CaptureStderr();
  // The gyroscope reads 90 rad/s over [1.5, 1.6) s, the accelerometer 30
  // m/s^2 along x over [2.5, 2.55) s; both come back at once. Each return
  // jumps too, and three calm readings after it are still in the stretch.
  for (int k = 0; k * 0.005 <= 3.0; ++k) {
    const double t = k * 0.005;
    control->addGyro(t, Eigen::Vector3d(k >= 300 && k < 320 ? 90.0 : 0.0, 0.0, 0.0));
    control->addAcc(t, Eigen::Vector3d(k >= 500 && k < 510 ? 30.0 : 0.0, 0.0, 9.8));
    if (k % 10 == 0) {
      auto set = std::make_shared<tracker::FrameSet>();
      set->time = t;
      set->index = k / 10;
      control->addFrameSet(set);
    }
  }
  control.reset();
  ::testing::internal::GetCapturedStderr();
  std::vector<std::pair<double, unsigned char>> expected;
  for (int k = 300; k <= 323; ++k) expected.emplace_back(k * 0.005, ImuSample::kGyroscopeBit);
  for (int k = 500; k <= 513; ++k) expected.emplace_back(k * 0.005, ImuSample::kAccelerometerBit);
  EXPECT_EQ(log.unsettled, expected);
}

// The two sensors may be fed from two threads. Each reading's marks travel
// with it through the pairing, so that every marked reading marks a sample
// whichever thread fed it when: faults in both streams, fed by two threads
// that race each other, mark exactly the samples of a one-thread feed.
// (Marks kept apart from the readings once lost a few of them here; run
// under ThreadSanitizer, this test shows any race that remains.) The
// accelerometer reads twice as often as the gyroscope, so that the pairing
// drops every other accelerometer reading: a lone spike on one of those
// still marks a sample, through the next sample the pairing makes.
TEST(Control, TwoFeedingThreadsKeepEveryMark) {
  const auto gyroscope = [](int k) {
    return Eigen::Vector3d(k >= 300 && k < 320 ? 90.0 : 0.01 * std::sin(0.1 * k), 0.0, 0.0);
  };
  // 400 Hz; reading 1001 lies between two gyroscope readings.
  const auto accelerometer = [](int j) {
    return Eigen::Vector3d(j == 1001 ? 30.0 : 0.02 * std::cos(0.065 * j), 0.0, 9.8);
  };
  constexpr int kReadings = 800;
  const auto marks = [&](bool twoThreads) {
    Parameters p = callerThread();
    p.odometry.imuSpikeRejection = true;
    p.odometry.initGracePeriod = 100.0;
    Log log;
    auto control = Control::create(
        p, [](const Output &) {}, scriptedFactory(log, [](double, int) { return 2; }));
    std::atomic<int> gyroscopeDone{0}, accelerometerDone{0};
    // Within a few readings of each other, as two sensor streams are.
    const auto keepUp = [](const std::atomic<int> &other, int k) {
      while (other.load() < k - 3) std::this_thread::yield();
    };
    const auto feedAccelerometer = [&](int j) {
      control->addAcc(j * 0.0025, accelerometer(j));
      accelerometerDone.store(j + 1);
    };
    std::thread other;
    if (twoThreads) {
      other = std::thread([&] {
        for (int j = 0; j < 2 * kReadings; ++j) {
          keepUp(gyroscopeDone, j / 2);
          feedAccelerometer(j);
        }
      });
    }
    for (int k = 0; k < kReadings; ++k) {
      if (twoThreads) {
        keepUp(accelerometerDone, 2 * k);
      } else {
        feedAccelerometer(2 * k);
        feedAccelerometer(2 * k + 1);
      }
      control->addGyro(k * 0.005, gyroscope(k));
      gyroscopeDone.store(k + 1);
      if (k % 10 == 0) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->time = k * 0.005;
        set->index = k / 10;
        control->addFrameSet(set);
      }
    }
    if (other.joinable()) other.join();
    control.reset();
    std::lock_guard<std::mutex> lock(log.mutex);
    return std::make_pair(log.unsettled, log.jumpTimes);
  };
  const auto expected = marks(false);
  ASSERT_FALSE(expected.first.empty());
  // The gyroscope's jump and return; the accelerometer's spike, which the
  // pairing dropped, on the sample after the one that took its return.
  const std::vector<double> jumps = {1.5, 1.6, 2.505, 2.51};
  ASSERT_EQ(expected.second.size(), jumps.size());
  for (std::size_t k = 0; k < jumps.size(); ++k) EXPECT_NEAR(expected.second[k], jumps[k], 1e-9);
  for (int repeat = 0; repeat < 20; ++repeat) {
    SCOPED_TRACE(repeat);
    const auto raced = marks(true);
    EXPECT_EQ(raced.first, expected.first);
    EXPECT_EQ(raced.second, expected.second);
  }
}

// Once warmed up, IMU readings go from the input calls to the back end, and
// the frame sets' steps run, without a heap allocation: readings come
// hundreds of times a second, and the steady state allocates nothing. With
// the jump detection (`imuSpikeRejection`) and without it, and with the
// fixed-threshold spike filters (on in some parameter sets).
TEST(Control, ImuReadingsAllocateNothingInTheSteadyState) {
  const struct {
    const char *name;
    bool rejection;
    bool spikeFilters;
  } cases[] = {
      {"jump detection", true, false},
      {"no jump detection", false, false},
      {"spike filters", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters p = callerThread();
    p.odometry.imuSpikeRejection = c.rejection;
    p.odometry.gyroSpikeFilter = c.spikeFilters;
    p.odometry.accSpikeFilter = c.spikeFilters;
    Log log;
    int outputs = 0;
    auto control = Control::create(
        p, [&outputs](const Output &) { ++outputs; },
        scriptedFactory(log, [](double, int) { return 2; }));
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 0.01);
    // 200 Hz readings for 4 s, counted in the last 2 s, and 20 Hz frame
    // sets, whose making is counted apart: the counter sees them.
    std::int64_t allocations = 0, frameSetAllocations = 0;
    int frame = 0, countedOutputs = 0;
    for (int k = 0; k < 800; ++k) {
      const double t = k * 0.005;
      const Eigen::Vector3d gyroscope(noise(random), noise(random), noise(random));
      const Eigen::Vector3d accelerometer(noise(random), noise(random), 9.8 + noise(random));
      const std::int64_t before = testing_support::threadAllocations();
      const int outputsBefore = outputs;
      control->addGyro(t, gyroscope);
      control->addAcc(t, accelerometer);
      if (k >= 400) {
        allocations += testing_support::threadAllocations() - before;
        countedOutputs += outputs - outputsBefore;
      }
      if (k % 10 == 0) {
        const std::int64_t beforeSet = testing_support::threadAllocations();
        auto set = std::make_shared<tracker::FrameSet>();
        frameSetAllocations += testing_support::threadAllocations() - beforeSet;
        set->time = t;
        set->index = frame++;
        control->addFrameSet(set);
      }
    }
    EXPECT_EQ(allocations, 0);
    // The steps ran within the counted calls.
    EXPECT_GE(countedOutputs, 35);
    EXPECT_GE(frameSetAllocations, frame);
  }
}

// A step whose processing throws drops its frame set with a warning naming
// the failure; the odometry thread (here the "vio" worker, where an escaping
// exception would end the process) goes on with the next steps.
TEST(Control, AFailedStepDropsItsFrameSetAndTheRunGoesOn) {
  for (bool worker : {true, false}) {
    SCOPED_TRACE(worker ? "worker" : "caller's thread");
    Parameters p;
    p.odometry.vioThread = worker;
    p.odometry.blockingReplay = true;
    Log log;
    std::mutex mutex;
    std::vector<int> tags;
    auto control = Control::create(
        p,
        [&](const Output &o) {
          std::lock_guard<std::mutex> lock(mutex);
          tags.push_back(o.tag);
        },
        scriptedFactory(log, [](double t, int) {
          if (std::abs(t - 0.5) < 1e-9) throw std::out_of_range("invalid vector subscript");
          return 2;
        }));
    ::testing::internal::CaptureStderr();
    feedControl(*control, 1.5);
    for (int wait = 0; wait < 10000; ++wait) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!tags.empty() && tags.back() >= 25) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    control.reset();
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Frame set at 0.500000 s dropped"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("invalid vector subscript"), std::string::npos);
    // Every frame output but the failed one (frame 10, at 0.5 s).
    ASSERT_GE(tags.size(), 25u);
    for (int k = 0; k < 25; ++k) EXPECT_EQ(tags[k], k < 10 ? k : k + 1);
  }
}

// Without the worker, gyroscope and accelerometer may come from two threads:
// the control steps the back end from one thread at a time, in time order,
// and every frame output and trigger comes out.
TEST(Control, TwoFeedingThreadsWithoutTheWorker) {
  for (int repeat = 0; repeat < 5; ++repeat) {
    SCOPED_TRACE(repeat);
    Parameters p = callerThread();
    p.odometry.initGracePeriod = 100.0;
    std::atomic<int> inStep{0};
    std::atomic<int> overlaps{0}, backwards{0};
    double lastTime = -1.0;
    Log log;
    std::vector<int> frameTags, triggerTags;
    auto control = Control::create(
        p, [&](const Output &o) { (o.tag >= 1000 ? triggerTags : frameTags).push_back(o.tag); },
        scriptedFactory(log, [&](double t, int) {
          if (inStep.fetch_add(1) != 0) ++overlaps;
          if (t <= lastTime) ++backwards;
          lastTime = t;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          inStep.fetch_sub(1);
          return 2;
        }));
    const int samples = 400;
    // The two threads keep within a few readings of each other, as two
    // sensor streams do (frames far ahead of the pairs would be dropped).
    std::atomic<int> gyroscopeDone{0}, accelerometerDone{0};
    const auto keepUp = [](const std::atomic<int> &other, int k) {
      while (other.load() < k - 3) std::this_thread::yield();
    };
    std::thread accelerometer([&] {
      for (int k = 0; k < samples; ++k) {
        keepUp(gyroscopeDone, k);
        control->addAcc(k * 0.005, Eigen::Vector3d(0, 0, 9.8));
        accelerometerDone.store(k + 1);
      }
    });
    for (int k = 0; k < samples; ++k) {
      keepUp(accelerometerDone, k);
      control->addGyro(k * 0.005, Eigen::Vector3d::Zero());
      gyroscopeDone.store(k + 1);
      if (k % 10 == 0) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->time = k * 0.005;
        set->index = k / 10;
        control->addFrameSet(set);
        if (k > 0) control->addTrigger(k * 0.005 + 0.002, 1000 + k / 10);
      }
    }
    accelerometer.join();
    // The last readings are held for pairing; stepping the rest takes one
    // more pair of the caller's.
    control->addAcc(samples * 0.005, Eigen::Vector3d(0, 0, 9.8));
    control->addGyro(samples * 0.005, Eigen::Vector3d::Zero());
    control.reset();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    // Frames up to 1.85 s (the pairing holds the newest 15 readings back);
    // triggers are answered once they are due.
    ASSERT_GE(frameTags.size(), 37u);
    for (std::size_t k = 0; k < frameTags.size(); ++k) EXPECT_EQ(frameTags[k], static_cast<int>(k));
    ASSERT_GE(triggerTags.size(), 36u);
    for (std::size_t k = 0; k < triggerTags.size(); ++k) {
      EXPECT_EQ(triggerTags[k], 1001 + static_cast<int>(k));
    }
  }
}

// With the "vio" worker, a waiting task runs on the worker and has run when
// the call returns; the status line may be read from another thread while
// the worker replaces back ends.
TEST(Control, TasksAndStatusLineWithTheWorker) {
  Parameters p;
  p.odometry.initGracePeriod = 0.1;  // a timed reset every 0.1 s
  p.odometry.blockingReplay = true;
  Log log;
  auto control = Control::create(
      p, [](const Output &) {}, scriptedFactory(log, [](double, int) { return 0; }));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) EXPECT_EQ(control->statusString().rfind("generation ", 0), 0u);
  });
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  feedControl(*control, 3.0);
  control->enqueueAndWaitVisualizationHelper(
      [&](const BackEnd &) { ranOn = std::this_thread::get_id(); });
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, caller);
  done = true;
  reader.join();
  control.reset();
  EXPECT_GT(log.backEnds, 10);
}

}  // namespace
}  // namespace odometry
