#include "odometry/pipeline/sample_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parameters/parameters.h"
#include "tracker/camera/frame_set.h"

namespace odometry {
namespace {

// What the callback saw of one released step.
struct Step {
  double time = 0.0;
  int frameNumber = -1;  // -1: no frame attached
  double frameTime = 0.0;
  bool hasGnss = false;
  bool hasAltitude = false;
  double vpsTime = -1.0;  // -1: no VPS sample attached
  std::vector<double> poseTimes;
  std::vector<int> triggerTags;

  bool operator==(const Step &o) const {
    return time == o.time && frameNumber == o.frameNumber && frameTime == o.frameTime &&
           hasGnss == o.hasGnss && hasAltitude == o.hasAltitude && vpsTime == o.vpsTime &&
           poseTimes == o.poseTimes && triggerTags == o.triggerTags;
  }
};

// A synchroniser whose callback records every step; `startAfter` steps with
// a frame are needed before the callback reports that outputs started.
class Recorder {
 public:
  explicit Recorder(const Parameters &parameters, int startAfter = 0) : startAfter_(startAfter) {
    sync = SampleSync::create(
        parameters, [this](SyncedSample &s, const std::vector<SampleSync::PoseSample> &poses,
                           const std::vector<SampleSync::Trigger> &triggers) {
          Step step;
          step.time = s.imu.time;
          if (s.frameSet) {
            step.frameNumber = s.frameSet->frameNumber;
            step.frameTime = s.frameSet->time;
            ++framesSeen_;
          }
          step.hasGnss = s.hasGnss;
          step.hasAltitude = s.hasAltitude;
          if (s.hasVps) step.vpsTime = s.vpsTime;
          for (const auto &p : poses) step.poseTimes.push_back(p.time);
          for (const auto &t : triggers) step.triggerTags.push_back(t.tag);
          std::lock_guard<std::mutex> lock(mutex_);
          steps_.push_back(step);
          return framesSeen_ > startAfter_;
        });
  }

  void imu(double t) {
    ImuSample s;
    s.time = s.accelerometerTime = t;
    sync->addImu(s);
  }
  void frame(double t) {
    auto f = std::make_shared<tracker::FrameSet>();
    f->time = t;
    sync->addFrame(f);
  }
  std::vector<Step> steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  std::vector<Step> frameSteps() const {
    std::vector<Step> out;
    for (const Step &s : steps()) {
      if (s.frameNumber >= 0) out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<SampleSync> sync;

 private:
  int startAfter_;
  int framesSeen_ = 0;
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
};

Parameters callerThreadParameters() {
  Parameters p;
  p.odometry.vioThread = false;
  return p;
}

// The release rules: what is released, when, and which frame rides on which
// inertial sample.
TEST(SampleSync, ReleaseRules) {
  struct Row {
    const char *name;
    std::function<void(Parameters &)> configure;
    std::function<void(Recorder &)> feed;
    std::size_t steps;            // released steps
    std::vector<int> frameOf;     // frame number of released steps with a frame
    std::vector<double> frameAt;  // ... and their inertial times
  };
  const double dt = 0.01;
  const std::vector<Row> table = {
      {"before the first frame inertial samples are only kept, never released",
       [](Parameters &) {},
       [&](Recorder &r) {
         for (int k = 0; k < 100; ++k) r.imu(k * dt);
       },
       0,
       {},
       {}},
      {"a frame rides on the last inertial sample at or before its time; later samples wait",
       [](Parameters &) {},
       [&](Recorder &r) {
         r.frame(0.203);
         r.frame(0.307);
         for (int k = 0; k <= 50; ++k) r.imu(k * dt);
       },
       // The second frame goes with 0.30 although it is nearer 0.31 (the
       // back end carries the filter on to 0.307); after it the queue of
       // frames is empty and the samples from 0.31 on wait.
       31,
       {0, 1},
       {0.20, 0.30}},
      {"a frame at exactly a sample's time waits for that sample",
       [](Parameters &) {},
       [&](Recorder &r) {
         r.frame(3 / 64.0);
         for (int k = 0; k <= 30; ++k) r.imu(k / 64.0);
       },
       4,
       {0},
       {3 / 64.0}},
      {"without waiting for frames every sample but the newest is released",
       [](Parameters &p) { p.odometry.visualUpdatesEnabled = false; },
       [&](Recorder &r) {
         for (int k = 0; k < 20; ++k) r.imu(k * dt);
       },
       19,
       {},
       {}},
      {"the inertial delay holds back samples newer than newest - delay",
       [](Parameters &p) {
         p.odometry.visualUpdatesEnabled = false;
         p.odometry.imuBufferSeconds = 4 / 64.0f;
       },
       [&](Recorder &r) {
         for (int k = 0; k < 20; ++k) r.imu(k / 64.0);
       },
       16,
       {},
       {}},
      {"a full inertial queue stops the wait for frames",
       [](Parameters &p) { p.odometry.maxQueuedImu = 30; },
       [&](Recorder &r) {
         r.frame(0.0);
         for (int k = 0; k < 100; ++k) r.imu(k * dt);
       },
       // The sample at 0 carries frame 0; then samples leave one by one
       // whenever 30 are queued.
       71,
       {0},
       {0.0}},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    Parameters p = callerThreadParameters();
    row.configure(p);
    ::testing::internal::CaptureStderr();
    Recorder r(p);
    row.feed(r);
    ::testing::internal::GetCapturedStderr();
    const std::vector<Step> steps = r.steps();
    EXPECT_EQ(steps.size(), row.steps);
    for (std::size_t k = 1; k < steps.size(); ++k) EXPECT_LT(steps[k - 1].time, steps[k].time);
    const std::vector<Step> frames = r.frameSteps();
    ASSERT_EQ(frames.size(), row.frameOf.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
      EXPECT_EQ(frames[k].frameNumber, row.frameOf[k]);
      EXPECT_NEAR(frames[k].time, row.frameAt[k], 1e-12);
    }
  }
}

// Warnings and drops of the queues, as the caller sees them on stderr.
TEST(SampleSync, QueueWarnings) {
  struct Row {
    const char *name;
    std::function<void(Parameters &)> configure;
    std::function<void(Recorder &)> feed;
    std::string expected;
  };
  const std::string tooSlow =
      "Orvandel WARN: Dropping frames!\n"
      "Orvandel WARN:   VIO may be running too slow, data is being input too fast, or IMU "
      "samples are missing / time-offset from frames. (buffer size 2)\n";
  const std::vector<Row> table = {
      {"a frame with the previous frame's time is discarded", [](Parameters &) {},
       [](Recorder &r) {
         r.frame(1.0);
         r.frame(1.0);
       },
       "Orvandel WARN: Received frame with duplicate timestamp (1.000000 s), discarding it\n"},
      {"a full frame queue is halved; frames far ahead of the IMU are named",
       [](Parameters &p) { p.odometry.maxQueuedFrames = 2; },
       [](Recorder &r) {
         r.imu(0.0);
         r.imu(0.01);
         r.frame(1.0);
         r.frame(1.1);
         r.frame(1.2);
       },
       tooSlow + "Orvandel WARN:   Frames are ahead of IMU by 1.1900s\n"},
      {"GNSS beyond its limit: warned at the first drop and every L-th after",
       [](Parameters &p) { p.odometry.maxQueuedAuxiliary = 2; },
       [](Recorder &r) {
         for (int k = 0; k < 7; ++k) {
           r.sync->addGnss(k, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
         }
       },
       // Drops 0, 1, 2, 3, 4: warnings at 0, 2 and 4.
       "Orvandel WARN: dropping gnssSamples\nOrvandel WARN: dropping gnssSamples\n"
       "Orvandel WARN: dropping gnssSamples\n"},
      {"triggers beyond their limit", [](Parameters &p) { p.odometry.maxQueuedTriggers = 3; },
       [](Recorder &r) {
         for (int k = 0; k < 5; ++k) r.sync->addTrigger(k, k);
       },
       "Orvandel WARN: dropping triggers\n"},
      {"pose samples, altitude and VPS share the auxiliary limit",
       [](Parameters &p) { p.odometry.maxQueuedAuxiliary = 1; },
       [](Recorder &r) {
         SampleSync::PoseSample pose;
         r.sync->addPoseSample(pose);
         r.sync->addPoseSample(pose);
         r.sync->addAltitude(0.0, 1.0f);
         r.sync->addAltitude(0.1, 1.0f);
         r.sync->addVps(0.0, {});
         r.sync->addVps(0.1, {});
       },
       "Orvandel WARN: dropping poseSamples\nOrvandel WARN: dropping altitudeSamples\n"
       "Orvandel WARN: dropping vpsSamples\n"},
      {"a gap in the inertial stream", [](Parameters &) {},
       [](Recorder &r) {
         r.imu(0.0);
         r.imu(0.25);
       },
       "Orvandel WARN: Large time gap between IMU samples: 0.2500s\n"
       "Orvandel WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n"},
      {"a full inertial queue warns once per limit's worth of samples",
       [](Parameters &p) { p.odometry.maxQueuedImu = 5; },
       [](Recorder &r) {
         r.frame(0.0);
         for (int k = 0; k < 12; ++k) r.imu(k * 0.01);
       },
       "Orvandel WARN: IMU buffer max size exceeded, not waiting for more frames\n"
       "Orvandel WARN: IMU buffer max size exceeded, not waiting for more frames\n"},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    Parameters p = callerThreadParameters();
    row.configure(p);
    Recorder r(p);
    ::testing::internal::CaptureStderr();
    row.feed(r);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.expected);
  }
}

TEST(SampleSync, FullFrameQueueKeepsEveryOtherFrame) {
  Parameters p = callerThreadParameters();
  p.odometry.maxQueuedFrames = 4;
  Recorder r(p);
  ::testing::internal::CaptureStderr();
  for (int k = 0; k < 5; ++k) r.frame(0.1 * k);  // the fifth finds 4 queued
  ::testing::internal::GetCapturedStderr();
  for (int k = 0; k <= 60; ++k) r.imu(k * 0.01);
  std::vector<int> numbers;
  for (const Step &s : r.frameSteps()) numbers.push_back(s.frameNumber);
  // Frames 0 and 2 of the four queued stay, then frame 4.
  EXPECT_EQ(numbers, (std::vector<int>{0, 2, 4}));
}

TEST(SampleSync, AuxiliarySamplesRideOnTheirTimeWindows) {
  Parameters p = callerThreadParameters();
  Recorder r(p);
  // The time shift moves VPS samples onto frames; frames keep their times.
  r.sync->setTimeOffset(0.5);
  r.frame(0.2);
  r.sync->addVps(0.69, {});  // at 0.19
  r.sync->addGnss(0.15, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
  r.sync->addAltitude(0.02, 1.0f);
  SampleSync::PoseSample pose;
  pose.time = 0.19;
  r.sync->addPoseSample(pose);
  pose.time = 0.39;
  r.sync->addPoseSample(pose);
  r.sync->addTrigger(0.1, 7);  // due before outputs start: waits
  r.sync->addTrigger(0.35, 8);
  for (int k = 0; k <= 40; ++k) r.imu(k * 0.01);
  r.frame(0.4);
  for (int k = 41; k <= 60; ++k) r.imu(k * 0.01);

  const std::vector<Step> frames = r.frameSteps();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_DOUBLE_EQ(frames[0].frameTime, 0.2);
  EXPECT_DOUBLE_EQ(frames[1].frameTime, 0.4);
  EXPECT_TRUE(frames[0].hasGnss);  // 0.15 <= 0.2 <= 0.15 + 0.1
  EXPECT_NEAR(frames[0].vpsTime, 0.19, 1e-12);
  EXPECT_EQ(frames[1].vpsTime, -1.0);
  EXPECT_EQ(frames[0].poseTimes, (std::vector<double>{0.19}));
  EXPECT_EQ(frames[1].poseTimes, (std::vector<double>{0.39}));
  EXPECT_FALSE(frames[1].hasGnss);
  std::vector<int> tags;
  int altitudes = 0;
  for (const Step &s : r.steps()) {
    tags.insert(tags.end(), s.triggerTags.begin(), s.triggerTags.end());
    altitudes += s.hasAltitude;
  }
  // Outputs start with the first frame's step; both triggers are due then
  // or later, in time order.
  EXPECT_EQ(tags, (std::vector<int>{7, 8}));
  EXPECT_EQ(altitudes, 1);  // the first step inside [0.02, 1.02] takes it
}

// The same inputs give the same steps with and without the worker thread
// (with blocking replay, so that no frame is dropped).
TEST(SampleSync, WorkerAndCallerThreadReleaseTheSameSteps) {
  std::vector<Step> results[2];
  for (bool worker : {false, true}) {
    Parameters p;
    p.odometry.vioThread = worker;
    p.odometry.blockingReplay = true;
    p.odometry.maxQueuedFrames = 2;
    Recorder r(p, 1);
    for (int k = 0; k < 400; ++k) {
      if (k % 10 == 3) r.sync->addTrigger(k * 0.005 - 0.012, k);
      r.imu(k * 0.005);
      if (k % 10 == 0) r.frame(k * 0.005 + 0.001);
    }
    // Let the worker run dry before stopping it.
    for (int wait = 0; wait < 5000 && r.steps().size() < 391; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.sync.reset();
    results[worker] = r.steps();
  }
  // Every sample up to the last frame's.
  EXPECT_EQ(results[0].size(), 391u);
  EXPECT_TRUE(results[0] == results[1]);
}

// Frames that arrive ahead of the IMU samples of their time, fed from one
// thread as fast as it can (IMU 0.7 s behind the frames, then catching up):
// with blocking replay none is dropped (the queue holds them beyond its
// limit while the worker waits for the IMU); without it the full queue is
// thinned, and every frame after the IMU has caught up rides on its sample
// again. (A worker fed this fast without blocking drops frames anyway.)
TEST(SampleSync, FramesAheadOfTheImu) {
  struct Row {
    const char *name;
    bool worker, blocking;
    double leadUntil;  // s; the IMU catches up at this time
  };
  const Row table[] = {
      {"blocking replay, lead for the whole run", true, true, 6.0},
      {"blocking replay, lead then caught up", true, true, 3.0},
      {"caller's thread, lead then caught up", false, false, 3.0},
  };
  const double lead = 0.7, end = 6.0;
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    Parameters p;
    p.odometry.vioThread = row.worker;
    p.odometry.blockingReplay = row.blocking;
    Recorder r(p);
    ::testing::internal::CaptureStderr();
    int imu = 0;
    const auto imuUpTo = [&](double t) {
      for (; imu * 0.005 <= t + 1e-9; ++imu) r.imu(imu * 0.005);
    };
    int frames = 0;
    for (; frames * 0.05 <= end + 1e-9; ++frames) {
      const double t = frames * 0.05;
      imuUpTo(t < row.leadUntil ? t - lead : t);
      r.frame(t);
    }
    imuUpTo(end + 0.1);
    // Let the worker run dry before stopping it.
    for (int wait = 0; wait < 5000; ++wait) {
      const std::vector<Step> steps = r.steps();
      if (!steps.empty() && steps.back().time >= end - 1e-9) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.sync.reset();
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    std::vector<int> attached;
    for (const Step &s : r.frameSteps()) {
      attached.push_back(s.frameNumber);
      EXPECT_NEAR(s.time, s.frameTime, 1e-9);
    }
    ASSERT_FALSE(attached.empty());
    if (row.blocking) {
      EXPECT_EQ(warnings.find("dropping frame"), std::string::npos) << warnings;
      EXPECT_EQ(attached.size(), static_cast<std::size_t>(frames));
    }
    // Every frame from shortly after the catch-up on.
    const int caughtUp = static_cast<int>(std::ceil((row.leadUntil + 0.1) / 0.05));
    for (int f = caughtUp; f < frames; ++f) {
      EXPECT_NE(std::find(attached.begin(), attached.end(), f), attached.end()) << f;
    }
    for (std::size_t k = 1; k < attached.size(); ++k) EXPECT_GT(attached[k], attached[k - 1]);
  }
}

TEST(SampleSync, PostedTasksRunOnTheOdometryThread) {
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "caller thread");
    Parameters p;
    p.odometry.vioThread = worker;
    p.odometry.visualUpdatesEnabled = false;
    std::thread::id stepThread, taskThread, nestedThread;
    std::atomic<bool> nestedDone{false};
    SampleSync *self = nullptr;
    auto sync = SampleSync::create(p, [&](SyncedSample &, const auto &, const auto &) {
      if (nestedDone) return true;
      stepThread = std::this_thread::get_id();
      // Waiting for a task posted from the odometry thread itself runs it
      // at once instead of waiting forever.
      self->runOnWorker([&] { nestedThread = std::this_thread::get_id(); }, true);
      nestedDone = true;
      return true;
    });
    self = sync.get();
    sync->runOnWorker([&] { taskThread = std::this_thread::get_id(); }, true);
    // The waiting call returns after the task ran.
    EXPECT_NE(taskThread, std::thread::id());
    ImuSample s;
    sync->addImu(s);
    s.time = 0.01;
    sync->addImu(s);
    for (int wait = 0; wait < 5000 && !nestedDone; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(nestedDone);
    EXPECT_EQ(nestedThread, stepThread);
    if (worker) {
      EXPECT_NE(taskThread, std::this_thread::get_id());
      EXPECT_EQ(taskThread, stepThread);
    } else {
      EXPECT_EQ(taskThread, std::this_thread::get_id());
    }
  }
}

// Callers waiting for their task are released when the synchroniser goes
// away, even while the worker is stuck in a long step.
TEST(SampleSync, DestructionReleasesWaiters) {
  Parameters p;
  p.odometry.visualUpdatesEnabled = false;
  std::atomic<bool> inStep{false};
  auto sync = SampleSync::create(p, [&](SyncedSample &, const auto &, const auto &) {
    inStep = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
  });
  ImuSample s;
  sync->addImu(s);
  s.time = 0.01;
  sync->addImu(s);
  while (!inStep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SampleSync *raw = sync.get();
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int k = 0; k < 3; ++k) {
    waiters.emplace_back([&] {
      raw->runOnWorker([] {}, true);
      ++returned;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sync.reset();
  for (std::thread &t : waiters) t.join();
  EXPECT_EQ(returned.load(), 3);
}

// A step that throws on the worker ends neither the process nor a waiting
// caller: the error comes back on the caller's thread with the next input,
// and with every input after it.
TEST(SampleSync, AnErrorOnTheWorkerReachesTheNextInput) {
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "caller thread");
    Parameters p;
    p.odometry.vioThread = worker;
    p.odometry.visualUpdatesEnabled = false;
    auto sync = SampleSync::create(p, [](SyncedSample &, const auto &, const auto &) -> bool {
      throw std::invalid_argument("step failed");
    });
    int thrown = 0;
    for (int k = 0; k < 2000 && thrown < 3; ++k) {
      ImuSample s;
      s.time = s.accelerometerTime = k * 0.01;
      try {
        sync->addImu(s);
        if (k % 5 == 0) {
          auto frameSet = std::make_shared<tracker::FrameSet>();
          frameSet->time = s.time;
          sync->addFrame(frameSet);
        }
      } catch (const std::invalid_argument &error) {
        EXPECT_EQ(std::string(error.what()), "step failed");
        ++thrown;
      }
      if (worker) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(thrown, 3);
    // A task posted to a stopped worker does not wait for it.
    sync->runOnWorker([] {}, true);
  }
}

}  // namespace
}  // namespace odometry
