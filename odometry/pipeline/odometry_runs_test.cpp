// Whole odometry runs on features tracked before input (the true pixels of
// the room's surface points plus 0.5 px of noise) on 12 s of V1_01_easy
// motion, through odometry::Control, the tracker control, the intake and the
// visual update: settings of the visual update as tables of values, each of
// which must keep the run going and on track, and IMU input that would make
// the estimate diverge.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#include "odometry/pipeline/vio_run_test_helpers.h"

namespace odometry {
namespace {

using test::OutputRecord;
using test::VioRun;

struct RunResult {
  std::vector<OutputRecord> outputs;  // frame outputs
  testing_support::TrajectoryErrors errors;
};

class OdometryRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sequence_ = new testing_support::SyntheticSequence(
        testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 12.0, true));
    points_ = new std::vector<Eigen::Vector3d>(test::surfacePoints(sequence_->scene(), 4000, 5));
  }
  static void TearDownTestSuite() {
    delete points_;
    delete sequence_;
  }

  // One run over the whole segment. With the worker thread the frames queue
  // (blocking, so that none is dropped) and a trigger at an earlier frame's
  // time, given with the last frame fed, tells when the worker has processed
  // them all.
  // `imu` may take over an IMU sample (returns true when it fed it).
  using ImuHook = std::function<bool(VioRun &, const testing_support::ImuSample &)>;
  static RunResult run(const Parameters &parameters, bool stereo, const ImuHook &imu = {}) {
    const testing_support::SyntheticSequence &sequence = *sequence_;
    const std::vector<int> cameras = stereo ? std::vector<int>{0, 1} : std::vector<int>{0};
    VioRun run(parameters, sequence.rig(), cameras);
    std::mt19937 random(11);
    // The IMU pairing holds the newest samples back, and the last frames wait
    // for them: the trigger goes in with a frame well before the end, and
    // is answered by the first step after it (or at its time).
    int last = sequence.frameCount() - 1;
    while (sequence.frameTime(last) > sequence.imu().back().time - 0.2) --last;
    test::feedInTimeOrder(
        sequence, sequence.options().duration,
        [&](const testing_support::ImuSample &s) {
          if (!imu || !imu(run, s)) run.addImu(s);
        },
        [&](int i) {
          const double t = sequence.frameTime(i);
          run.addPreTrackedFrame(
              i, t, test::preTrackedFeatures(sequence, *points_, cameras, t, 0.5, random));
          if (i == last) run.addTrigger(sequence.frameTime(i - 1), test::kTriggerTagBase);
        });
    if (parameters.odometry.vioThread) {
      for (int wait = 0; wait < 120000 && run.triggerOutputs().empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_FALSE(run.triggerOutputs().empty()) << "the worker did not finish";
    }
    run.finish();
    RunResult result;
    result.outputs = run.frameOutputs();
    // The errors of the tracking outputs.
    std::vector<OutputRecord> tracking;
    for (const OutputRecord &o : result.outputs) {
      if (o.statusLabel == 2 && o.position.allFinite()) tracking.push_back(o);
    }
    if (tracking.size() > 10) result.errors = test::evaluate(sequence.trajectory(), tracking);
    return result;
  }

  static testing_support::SyntheticSequence *sequence_;
  static std::vector<Eigen::Vector3d> *points_;
};

testing_support::SyntheticSequence *OdometryRuns::sequence_ = nullptr;
std::vector<Eigen::Vector3d> *OdometryRuns::points_ = nullptr;

// A random subset of a track's unused observations can round down to none
// (a new track seen once with a ratio below one half): the track is skipped
// instead of ending the "vio" thread, and the process, with an exception.
// A ratio whose draws over the 20-frame trail cannot reach `minTrackLength`
// (4) never measures a track: such a run only has to go on to its end.
TEST_F(OdometryRuns, RandomSubsetSampleRatios) {
  struct Case {
    double ratio;
    bool measures;
  };
  for (const Case &c :
       {Case{0.1, false}, Case{0.25, true}, Case{0.5, true}, Case{0.75, true}, Case{1.0, true}}) {
    SCOPED_TRACE(c.ratio);
    Parameters parameters = test::eurocRunParameters(true);
    parameters.odometry.vioThread = true;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.observationSelection = parameter_codes::observationSelection::RANDOM_SUBSET;
    parameters.odometry.observationSampleRatio = c.ratio;
    const RunResult r = run(parameters, true);
    std::printf("observationSampleRatio %.2f: %zu outputs, ATE %.3f %%\n", c.ratio,
                r.outputs.size(), r.errors.atePercent);
    ASSERT_GT(r.outputs.size(), 150u);
    for (const OutputRecord &o : r.outputs) {
      EXPECT_TRUE(o.position.allFinite() && o.orientation.allFinite());
    }
    if (!c.measures) continue;
    for (const OutputRecord &o : r.outputs) EXPECT_EQ(o.statusLabel, 2);
    EXPECT_LT(r.errors.atePercent, 0.4);  // measured 0.13-0.16 %
  }
}

// A stereo observation kept as one observation of the first camera that
// carries the stereo depth is fused as such, instead of failing every stereo
// track (which left the filter to the IMU while the outputs said TRACKING).
TEST_F(OdometryRuns, StereoAsDepthObservation) {
  double ate[2] = {0.0, 0.0};
  for (bool depthObservation : {false, true}) {
    SCOPED_TRACE(depthObservation);
    Parameters parameters = test::eurocRunParameters(true);
    parameters.odometry.stereoAsDepthObservation = depthObservation;
    const RunResult r = run(parameters, true);
    std::printf("stereoAsDepthObservation %d: %zu outputs, ATE %.3f %%\n", depthObservation,
                r.outputs.size(), r.errors.atePercent);
    ASSERT_GT(r.outputs.size(), 250u);
    for (const OutputRecord &o : r.outputs) EXPECT_EQ(o.statusLabel, 2);
    ate[depthObservation] = r.errors.atePercent;
  }
  EXPECT_LT(ate[1], 0.3);
  EXPECT_LT(ate[1], 2.0 * ate[0]);
}

// `depthErrorScale` stretches the stereo points' uncertainty along their
// rays: it changes the trajectory (a uniform scale of the covariance gave
// bit-identical ones), and every value of the table keeps it on track.
TEST_F(OdometryRuns, DepthErrorScales) {
  std::vector<RunResult> results;
  const std::vector<float> scales = {0.1f, 0.3f, 1.0f, 3.0f, 10.0f};
  for (float scale : scales) {
    SCOPED_TRACE(scale);
    Parameters parameters = test::eurocRunParameters(true);
    parameters.odometry.depthErrorScale = scale;
    results.push_back(run(parameters, true));
    const RunResult &r = results.back();
    std::printf("depthErrorScale %.1f: %zu outputs, ATE %.3f %%\n", scale, r.outputs.size(),
                r.errors.atePercent);
    ASSERT_GT(r.outputs.size(), 250u);
    for (const OutputRecord &o : r.outputs) EXPECT_EQ(o.statusLabel, 2);
    EXPECT_LT(r.errors.atePercent, 0.4);
  }
  const RunResult &unscaled = results[2];
  for (std::size_t k = 0; k < scales.size(); ++k) {
    if (k == 2) continue;
    SCOPED_TRACE(scales[k]);
    double largest = 0.0;
    const std::size_t n = std::min(results[k].outputs.size(), unscaled.outputs.size());
    for (std::size_t i = 0; i < n; ++i) {
      largest = std::max(
          largest,
          (results[k].outputs[i].position - unscaled.outputs[i].position).cwiseAbs().maxCoeff());
    }
    EXPECT_GT(largest, 1e-4);
  }
}

// IMU input that would make the estimate diverge. A reading beyond any
// working sensor's range is dropped at the control's entry (one such sample
// made the state NaN or sent it kilometres away, while the outputs still
// said TRACKING). An all-zero IMU stream (a sensor that stopped) would make
// the estimate diverge: with the fault logic on (`imuSpikeRejection`), the
// camera refutes the jump to zero as a faulty reading, the odometry reports
// LOST_TRACKING, goes on with the sensors held, tracks again once the camera
// confirms the readings, and never hands out a pose that is not finite or
// far off while it says TRACKING.
TEST_F(OdometryRuns, DivergingImuInput) {
  struct Row {
    const char *name;
    Eigen::Vector3d gyroscope, accelerometer;  // replace the readings ...
    double from, to;                           // ... over [from, to]
    double divergenceSpeed;
    bool diverges;
  };
  // A stopped sensor sends the estimate into free fall: with the default
  // speed bound (100 m/s) that takes 10 s to show; a bound of 5 m/s (the
  // motion stays under 2 m/s) shows it within half a second.
  const Row table[] = {
      {"one gyroscope reading of 1e160", Eigen::Vector3d(1e160, 0, 0),
       Eigen::Vector3d(std::nan(""), 0, 0), 8.0, 8.0, 100.0, false},
      {"one accelerometer reading of 1e10", Eigen::Vector3d(std::nan(""), 0, 0),
       Eigen::Vector3d(0, 1e10, 0), 8.0, 8.0, 100.0, false},
      {"an all-zero IMU stream for 3 s", Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), 7.0,
       10.0, 5.0, true},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    bool replaced = false;
    ::testing::internal::CaptureStderr();
    Parameters parameters = test::eurocRunParameters(true);
    parameters.odometry.divergenceSpeed = row.divergenceSpeed;
    parameters.odometry.imuSpikeRejection = row.diverges;
    const RunResult r =
        run(parameters, true, [&](VioRun &run, const testing_support::ImuSample &s) {
          if (s.time < row.from - 1e-9 || s.time > row.to + 0.0025 ||
              (replaced && row.from == row.to)) {
            return false;
          }
          replaced = true;
          // NaN in the row: that stream keeps its true reading.
          run.control->addGyro(s.time, std::isnan(row.gyroscope.x()) ? s.gyroscope : row.gyroscope);
          run.control->addAcc(
              s.time, std::isnan(row.accelerometer.x()) ? s.accelerometer : row.accelerometer);
          return true;
        });
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    int lost = 0;
    double fastest = 0.0;
    std::vector<OutputRecord> after;  // tracking once the IMU is back
    for (const OutputRecord &o : r.outputs) {
      ASSERT_TRUE(o.position.allFinite() && o.orientation.allFinite() && o.velocity.allFinite())
          << o.time;
      if (o.statusLabel == 3) ++lost;
      if (o.statusLabel != 2) continue;
      fastest = std::max(fastest, o.velocity.norm());
      if (o.time > row.to) after.push_back(o);
    }
    std::printf("%s: %zu outputs, %d lost, %zu tracking after, fastest %.2f m/s, ATE %.3f %%\n",
                row.name, r.outputs.size(), lost, after.size(), fastest, r.errors.atePercent);
    EXPECT_LT(fastest, row.divergenceSpeed);
    if (row.diverges) {
      EXPECT_GE(lost, 1);
      EXPECT_NE(warnings.find("a faulty IMU reading"), std::string::npos) << warnings;
      // Tracking again, on its own track, within 3 s of the IMU's return
      // (the camera confirms its readings first).
      ASSERT_GT(after.size(), 20u);
      EXPECT_LT(after.front().time, row.to + 3.0);
      const testing_support::TrajectoryErrors e = test::evaluate(sequence_->trajectory(), after);
      std::printf("  after the IMU is back: ATE %.3f %%, tilt max %.2f deg\n", e.atePercent,
                  e.tiltMaxDegrees);
      EXPECT_LT(e.atePercent, 2.0);
    } else {
      EXPECT_EQ(lost, 0);
      EXPECT_NE(warnings.find("beyond the plausible range"), std::string::npos);
      EXPECT_LT(r.errors.atePercent, 0.4);
    }
  }
}

}  // namespace
}  // namespace odometry
