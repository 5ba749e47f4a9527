// The whole odometry on rendered EuRoC motion: frames rendered by the scene
// kit (with 2 grey levels of sensor noise) and 200 Hz IMU samples with
// EuRoC-level noise and small biases go through odometry::Control in time
// order, after 2 s at rest; the outputs are compared with the truth after a
// yaw + translation alignment.
//
// Limits are about twice what the runs measure (recorded beside each), never
// looser than 0.5 % of the path (stereo), 2 % (mono) and 1 degree of tilt.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "odometry/pipeline/vio_run_test_helpers.h"

namespace odometry {
namespace {

using test::OutputRecord;
using test::VioRun;

// Motion starts after the rest and the ramp into it.
constexpr double kMotionStart = 2.0;

double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

testing_support::SequenceOptions segment(const char *name, double start, double duration,
                                         bool stereo) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions(name, start, duration, stereo);
  return options;
}

// Renders every frame set once and hands its images (the first `cameras`
// of each) to every run, in time order with the IMU samples; `blank` frames
// are replaced by uniform grey images. Triggers every `triggerPeriod` s
// (0: none), a quarter period after the frames.
struct Feed {
  std::vector<VioRun *> runs;
  std::vector<int> cameras;
  std::function<bool(double)> blank = [](double) { return false; };
  double triggerPeriod = 0.0;
};

void feed(const testing_support::SyntheticSequence &sequence, const Feed &f) {
  cv::theRNG().state = 7;
  int nextTrigger = 0;
  test::feedInTimeOrder(
      sequence, sequence.options().duration,
      [&](const testing_support::ImuSample &s) {
        // Triggers go in ahead of the IMU samples of their time, so that
        // each is released with the first step at or after it whether or
        // not a worker thread is already running behind the feed.
        while (f.triggerPeriod > 0.0 && (nextTrigger + 0.25) * f.triggerPeriod <= s.time + 0.1) {
          const double t = (nextTrigger + 0.25) * f.triggerPeriod;
          for (VioRun *run : f.runs) run->addTrigger(t, test::kTriggerTagBase + nextTrigger);
          ++nextTrigger;
        }
        for (VioRun *run : f.runs) run->addImu(s);
      },
      [&](int i) {
        const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
        std::vector<cv::Mat> images;
        for (int c : f.cameras) {
          const cv::Mat &image = set.frames.at(c).image;
          if (!f.blank(set.time)) {
            images.push_back(image);
            continue;
          }
          // A capped lens: mid grey with the sensor's noise (so that the
          // frames are not dropped as duplicates of each other).
          cv::Mat blank(image.size(), CV_32F);
          cv::randn(blank, 128.0, 2.0);
          blank.convertTo(blank, image.type());
          images.push_back(blank);
        }
        for (VioRun *run : f.runs) run->addFrame(i, set.time, images);
      });
}

// The truth of the gyroscope bias at time t.
Eigen::Vector3d trueGyroscopeBias(const testing_support::SyntheticSequence &sequence, double t) {
  const auto &imu = sequence.imu();
  std::size_t k = 0;
  while (k + 1 < imu.size() && imu[k + 1].time <= t) ++k;
  return imu[k].gyroscopeBias;
}

// Limits of one accuracy run.
struct Limits {
  double atePercent;
  double tiltDegrees;
};

// Flow, accuracy, bias and covariance checks of one run's frame outputs;
// trigger outputs must meet the same bounds.
void checkRun(const testing_support::SyntheticSequence &sequence, const VioRun &run,
              const Limits &limits) {
  const std::vector<OutputRecord> outputs = run.frameOutputs();
  ASSERT_GT(outputs.size(), 100u);

  // Flow: only tracking outputs, the first soon after the motion starts,
  // tags are the frame indices, times increase, and every frame from the
  // first output on is delivered (a reset would drop some and shorten the
  // trail).
  EXPECT_LE(outputs.front().time, kMotionStart + 1.0);
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const OutputRecord &o = outputs[k];
    SCOPED_TRACE("output at " + std::to_string(o.time));
    EXPECT_EQ(o.statusLabel, 2);
    // The output carries its frame's time (the filter is carried on from
    // the last IMU sample before it), never a neighbouring sample's.
    EXPECT_NEAR(o.time, sequence.frameTime(o.tag), 1e-9);
    if (k > 0) {
      EXPECT_EQ(o.tag, outputs[k - 1].tag + 1);
      EXPECT_GT(o.time, outputs[k - 1].time);
      EXPECT_GE(o.poseTrailSize, std::min(outputs[k - 1].poseTrailSize, 19));
    }
    EXPECT_TRUE(o.position.allFinite() && o.orientation.allFinite() && o.velocity.allFinite());
    EXPECT_TRUE(test::isCovariance(o.positionCovariance));
    EXPECT_TRUE(test::isCovariance(o.velocityCovariance));
  }

  const testing_support::TrajectoryErrors errors = test::evaluate(sequence.trajectory(), outputs);
  std::printf("frames: ATE %.4f m = %.3f %% of %.1f m, tilt RMSE %.3f max %.3f deg\n",
              errors.ateRmse, errors.atePercent, errors.pathLength, errors.tiltRmseDegrees,
              errors.tiltMaxDegrees);
  EXPECT_LE(errors.atePercent, limits.atePercent);
  EXPECT_LE(errors.tiltMaxDegrees, limits.tiltDegrees);

  // The gyroscope bias, learned at rest and in motion.
  double worstBias = 0.0;
  for (const OutputRecord &o : outputs) {
    if (o.time < 10.0) continue;
    const Eigen::Vector3d truth = trueGyroscopeBias(sequence, o.time);
    worstBias = std::max(worstBias, (o.gyroscopeBias - truth).norm() / truth.norm());
  }
  std::printf("gyroscope bias after 10 s: worst error %.1f %% of the bias\n", 100 * worstBias);
  EXPECT_LE(worstBias, 0.2);

  // Interpolated trigger poses, from the first frame output on.
  std::vector<OutputRecord> triggers;
  for (const OutputRecord &o : run.triggerOutputs()) {
    if (o.time >= outputs.front().time) triggers.push_back(o);
  }
  if (triggers.empty()) return;
  ASSERT_GT(triggers.size(), 50u);
  for (std::size_t k = 1; k < triggers.size(); ++k) {
    EXPECT_GT(triggers[k].time, triggers[k - 1].time);
  }
  const testing_support::TrajectoryErrors t = test::evaluate(sequence.trajectory(), triggers);
  std::printf("triggers: ATE %.4f m = %.3f %%, tilt max %.3f deg\n", t.ateRmse, t.atePercent,
              t.tiltMaxDegrees);
  EXPECT_LE(t.atePercent, limits.atePercent);
  EXPECT_LE(t.tiltMaxDegrees, limits.tiltDegrees);
}

TEST(RenderedOdometry, StereoOnEurocMotion) {
  const double cpu = cpuSeconds();
  testing_support::SyntheticSequence sequence(segment("V1_01_easy", 10.0, 20.0, true));
  VioRun run(test::eurocRunParameters(true), sequence.rig(), {0, 1});
  feed(sequence, {{&run}, {0, 1}, [](double) { return false; }, 0.1});
  run.finish();
  checkRun(sequence, run, {0.25, 1.0});  // measured 0.11 %, 0.71 deg
  std::printf("CPU %.1f s\n", cpuSeconds() - cpu);
}

TEST(RenderedOdometry, MonoOnEurocMotion) {
  const double cpu = cpuSeconds();
  testing_support::SyntheticSequence sequence(segment("V1_01_easy", 10.0, 20.0, false));
  VioRun run(test::eurocRunParameters(false), sequence.rig(), {0});
  feed(sequence, {{&run}, {0}, [](double) { return false; }, 0.1});
  run.finish();
  checkRun(sequence, run, {0.4, 1.0});  // measured 0.19 %, 0.58 deg
  std::printf("CPU %.1f s\n", cpuSeconds() - cpu);
}

// True pixels plus 0.5 px of noise through the same tracker control,
// intake and update: with the image tracker's own errors out of the way the
// trajectory is closer to the truth than with rendered images.
TEST(RenderedOdometry, PreTrackedFeaturesOnEurocMotion) {
  testing_support::SyntheticSequence sequence(segment("V1_01_easy", 10.0, 20.0, true));
  const std::vector<Eigen::Vector3d> points = test::surfacePoints(sequence.scene(), 4000, 5);
  for (bool stereo : {true, false}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    const std::vector<int> cameras = stereo ? std::vector<int>{0, 1} : std::vector<int>{0};
    VioRun run(test::eurocRunParameters(stereo), sequence.rig(), cameras);
    std::mt19937 random(11);
    test::feedInTimeOrder(
        sequence, sequence.options().duration,
        [&](const testing_support::ImuSample &s) { run.addImu(s); },
        [&](int i) {
          const double t = sequence.frameTime(i);
          run.addPreTrackedFrame(
              i, t, test::preTrackedFeatures(sequence, points, cameras, t, 0.5, random));
        });
    run.finish();
    const std::vector<OutputRecord> outputs = run.frameOutputs();
    ASSERT_GT(outputs.size(), 100u);
    const testing_support::TrajectoryErrors errors = test::evaluate(sequence.trajectory(), outputs);
    std::printf("pre-tracked %s: ATE %.4f m = %.3f %% of %.1f m, tilt max %.3f deg\n",
                stereo ? "stereo" : "mono", errors.ateRmse, errors.atePercent, errors.pathLength,
                errors.tiltMaxDegrees);
    EXPECT_LE(errors.atePercent, stereo ? 0.2 : 0.35);  // measured 0.10 %, 0.17 %
    EXPECT_LE(errors.tiltMaxDegrees, 1.0);
  }
}

// The "vio" worker (with blocking replay, so that no frame is dropped) and
// the caller's thread compute the same outputs, bit for bit, run after run.
// The frame sets are rendered beforehand and fed as fast as possible, so the
// worker runs behind the feed, not idle between frames as it would be while
// each frame is rendered.
TEST(RenderedOdometry, WorkerThreadOnAndOffGiveIdenticalOutputs) {
  testing_support::SyntheticSequence sequence(segment("V1_01_easy", 10.0, 4.0, true));
  std::vector<std::vector<cv::Mat>> images;
  for (int i = 0; i < sequence.frameCount(); ++i) {
    const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
    images.push_back({set.frames[0].image, set.frames[1].image});
  }
  // With the worker, `expected` outputs are awaited before it is stopped.
  // `timeShift`: a camera delay given by the calibration.
  auto run = [&](bool worker, std::size_t expected, double timeShift) {
    Parameters parameters = test::eurocRunParameters(true);
    parameters.odometry.timeShift = timeShift;
    parameters.odometry.vioThread = worker;
    parameters.odometry.blockingReplay = true;
    VioRun run(parameters, sequence.rig(), {0, 1});
    int nextTrigger = 0;
    test::feedInTimeOrder(
        sequence, sequence.options().duration,
        [&](const testing_support::ImuSample &s) {
          // Triggers go in ahead of the samples of their time (see feed).
          while ((nextTrigger + 0.25) * 0.1 <= s.time + 0.1) {
            run.addTrigger((nextTrigger + 0.25) * 0.1, test::kTriggerTagBase + nextTrigger);
            ++nextTrigger;
          }
          run.addImu(s);
        },
        [&](int i) { run.addFrame(i, sequence.frameTime(i), images[i]); });
    for (int wait = 0; wait < 60000 && run.outputs().size() < expected; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.finish();
    return run.outputs();
  };
  // Half an IMU period of camera delay puts every frame between two
  // samples, where the least difference in its time would move it.
  for (double timeShift : {0.0, 0.0025}) {
    SCOPED_TRACE(timeShift);
    const std::vector<OutputRecord> caller = run(false, 0, timeShift);
    ASSERT_GT(caller.size(), 50u);
    for (int repeat = 0; repeat < 2; ++repeat) {
      SCOPED_TRACE(repeat);
      const std::vector<OutputRecord> worker = run(true, caller.size(), timeShift);
      ASSERT_EQ(worker.size(), caller.size());
      int different = 0;
      for (std::size_t k = 0; k < caller.size(); ++k) different += !(worker[k] == caller[k]);
      EXPECT_EQ(different, 0);
    }
  }
}

// One second of blank frames: tracking is lost (the output at which it is
// lost is delivered), the odometry resets keeping its pose, tracking comes
// back, and nothing is NaN.
TEST(RenderedOdometry, BlankFramesLoseAndRegainTracking) {
  testing_support::SyntheticSequence sequence(segment("V1_01_easy", 10.0, 7.0, true));
  Parameters parameters = test::eurocRunParameters(true);
  // The quality judges the last 0.8 s (2 s by default), so that one second
  // without a single usable track reads as lost rather than degraded.
  parameters.odometry.qualityLongWindowSeconds = 0.8f;
  VioRun run(parameters, sequence.rig(), {0, 1});
  const double blankFrom = 5.0, blankTo = 6.0;
  feed(sequence, {{&run}, {0, 1}, [&](double t) { return t >= blankFrom && t < blankTo; }, 0.0});
  run.finish();
  const std::vector<OutputRecord> outputs = run.frameOutputs();
  ASSERT_FALSE(outputs.empty());
  // Tracking, degraded while the images are blank (still delivered as
  // tracking), one output at which tracking is lost, then nothing until the
  // new back end tracks again.
  int lost = 0;
  double lostTime = 0.0;
  std::vector<OutputRecord> before, after;
  for (const OutputRecord &o : outputs) {
    EXPECT_TRUE(o.position.allFinite() && o.orientation.allFinite() && o.velocity.allFinite());
    EXPECT_TRUE(test::isCovariance(o.positionCovariance));
    if (o.statusLabel == 3) {
      ++lost;
      lostTime = o.time;
      continue;
    }
    EXPECT_EQ(o.statusLabel, 2);
    (lost == 0 ? before : after).push_back(o);
  }
  ASSERT_EQ(lost, 1);
  EXPECT_GT(lostTime, blankFrom);
  EXPECT_LT(lostTime, blankTo + 0.1);
  ASSERT_GT(before.size(), 20u);
  ASSERT_GT(after.size(), 10u);
  // Back to tracking within a second of the images returning.
  EXPECT_LE(after.front().time, blankTo + 1.0);
  // The pose is kept: one alignment for the whole run, before and after.
  std::vector<OutputRecord> all = before;
  all.insert(all.end(), after.begin(), after.end());
  const testing_support::TrajectoryErrors errors = test::evaluate(sequence.trajectory(), all);
  std::printf("ATE over the run %.3f m of %.1f m path, %d lost\n", errors.ateRmse,
              errors.pathLength, lost);
  EXPECT_LE(errors.ateRmse, 0.3);
}

}  // namespace
}  // namespace odometry
