// Faulty and violent IMU lines in a recording: a rendered run along EuRoC
// motion, recorded with PNG frames, replayed with lines of its data.jsonl
// changed as a faulty sensor would send them, or as a genuine shock between
// two frames would read. The camera refutes faulty readings: the run says
// within a frame or two, with a warning naming the sensor, that it lost
// tracking, goes on from the motion the camera showed, and tracks again once
// the camera confirms the readings; it never labels metres of error
// TRACKING. An IMU that sends only zeros gives no output and says why. A
// genuine shock goes through untouched, and clean recordings give the same
// outputs with and without the fault logic. (Genuine violent motion made in
// the images too: replay_violent_motion_test.cpp.)

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "replay/replay_imu_test_support.h"
#include "testing/scene_sequence.h"
#include "testing/temporary_directory.h"
#include "testing/trajectory_evaluation.h"

namespace replay {
namespace {

using imu_test::ImuEdit;
using imu_test::ReplayedOutput;
using imu_test::ReplayedRun;
using testing_support::PoseSample;

// Changes the readings of one sensor ("gyroscope" or "accelerometer", or
// both for "*") whose time lies in [from, to] to `value`.
struct ImuFault {
  const char *sensor = "";
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
  double from = 0.0, to = -1.0;
};

ImuEdit editOf(const ImuFault &fault) {
  return [fault](const std::string &sensor, double t, Eigen::Vector3d &values) {
    if ((std::string(fault.sensor) == "*" || sensor == fault.sensor) && t >= fault.from - 1e-9 &&
        t <= fault.to + 1e-9) {
      values = fault.value;
    }
  };
}

class ReplayImuFaultsTest : public ::testing::Test {
 protected:
  // 8 s of MH_01_easy motion (after 2 s at rest and a 1 s ramp), on a
  // quarter of the usual pixels.
  static void SetUpTestSuite() {
    folder_ = new testing_support::TemporaryDirectory();
    sequence_ = record(folder_->path(), "MH_01_easy", 50.0, 8.0).release();
    lines_ = new std::string(imu_test::readFile(folder_->path() + "/data.jsonl"));
  }

  static std::unique_ptr<testing_support::SyntheticSequence> record(const std::string &folder,
                                                                    const char *sequence,
                                                                    double start, double duration,
                                                                    double speed = 1.0) {
    return imu_test::record(folder, sequence, start, duration, speed);
  }
  static void TearDownTestSuite() {
    delete lines_;
    delete folder_;
    delete sequence_;
    delete longClipLines_;
    delete longClip_;
    delete longClipFolder_;
  }

  // 12 s of the same motion, made on first use.
  static const testing_support::SyntheticSequence *longClip() {
    if (!longClip_) {
      longClipFolder_ = new testing_support::TemporaryDirectory();
      longClip_ = record(longClipFolder_->path(), "MH_01_easy", 50.0, 12.0).release();
      longClipLines_ = new std::string(imu_test::readFile(longClipFolder_->path() + "/data.jsonl"));
    }
    return longClip_;
  }
  static const testing_support::TemporaryDirectory &longClipFolder() {
    longClip();
    return *longClipFolder_;
  }
  static const std::string &longClipLines() {
    longClip();
    return *longClipLines_;
  }

  // Replays the recording with the fault's lines changed.
  static ReplayedRun replay(const ImuFault &fault) { return replay(editOf(fault)); }

  // Replays the recording with its IMU lines edited, with or without the
  // fault logic (`imuSpikeRejection`, off by default).
  static ReplayedRun replay(const ImuEdit &edit, bool faultLogic = true) {
    return replayEdited(*lines_, folder_->path(), edit, faultLogic);
  }

  static ReplayedRun replayEdited(const std::string &lines, const std::string &folder,
                                  const ImuEdit &edit, bool faultLogic = true) {
    return imu_test::replayEdited(lines, folder, edit, faultLogicSetting(faultLogic));
  }
  static ReplayedRun replayFolder(const std::string &folder, bool faultLogic = true) {
    return imu_test::replayFolder(folder, faultLogicSetting(faultLogic));
  }
  static std::string faultLogicSetting(bool on) {
    return std::string("imuSpikeRejection: ") + (on ? "true" : "false") + "\n";
  }

  // The errors of the outputs labelled TRACKING.
  static testing_support::TrajectoryErrors trackingErrors(const ReplayedRun &replayed) {
    std::vector<PoseSample> estimate, truth;
    for (const ReplayedOutput &o : replayed.outputs) {
      if (o.status != orvandel::TrackingStatus::TRACKING) continue;
      estimate.push_back(o.pose);
      truth.push_back(testing_support::poseSampleOf(sequence_->trajectory().at(o.pose.time)));
    }
    return testing_support::evaluateTrajectory(estimate, truth);
  }

  static testing_support::SyntheticSequence *sequence_;
  static testing_support::TemporaryDirectory *folder_;
  static std::string *lines_;
  static testing_support::SyntheticSequence *longClip_;
  static testing_support::TemporaryDirectory *longClipFolder_;
  static std::string *longClipLines_;
};

testing_support::SyntheticSequence *ReplayImuFaultsTest::sequence_ = nullptr;
testing_support::TemporaryDirectory *ReplayImuFaultsTest::folder_ = nullptr;
std::string *ReplayImuFaultsTest::lines_ = nullptr;
testing_support::SyntheticSequence *ReplayImuFaultsTest::longClip_ = nullptr;
testing_support::TemporaryDirectory *ReplayImuFaultsTest::longClipFolder_ = nullptr;
std::string *ReplayImuFaultsTest::longClipLines_ = nullptr;

// Readings within the plausible ranges (100 rad/s, 1000 m/s^2) but absurd
// for a device: each sent the estimate metres away while every output said
// TRACKING, without a warning. A reading that jumps and comes straight back
// is no longer dropped on its own evidence (a hard stop reads so too): the
// camera refutes it within a frame, the run reports LOST with a warning,
// goes on from the motion the camera showed and tracks again. The clean run
// sets the bar.
TEST_F(ReplayImuFaultsTest, AbsurdReadingsAreRefutedByTheCamera) {
  struct Row {
    const char *name;
    ImuFault fault;
  };
  const double t = 7.0;  // well into the motion, tracking for seconds
  const Row table[] = {
      {"clean", {}},
      {"one accelerometer reading [999, 0, 9.8]",
       {"accelerometer", Eigen::Vector3d(999, 0, 9.8), t, t}},
      {"one gyroscope reading [99, 0, 0]", {"gyroscope", Eigen::Vector3d(99, 0, 0), t, t}},
      {"0.1 s of gyroscope readings [90, 0, 0]",
       {"gyroscope", Eigen::Vector3d(90, 0, 0), t, t + 0.095}},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    const ReplayedRun replayed = replay(row.fault);
    ASSERT_GT(replayed.outputs.size(), 100u);
    const testing_support::TrajectoryErrors errors = trackingErrors(replayed);
    // The first output after the fault that is not labelled TRACKING, and
    // the first TRACKING one after that.
    double lost = -1.0, back = -1.0;
    for (const ReplayedOutput &o : replayed.outputs) {
      const bool tracking = o.status == orvandel::TrackingStatus::TRACKING;
      if (o.pose.time >= t && !tracking && lost < 0.0) lost = o.pose.time;
      if (lost >= 0.0 && tracking && back < 0.0) back = o.pose.time;
    }
    std::printf(
        "%s: %zu outputs, ATE %.4f m (max %.3f m), not tracking at %.2f s, again at %.2f s\n",
        row.name, replayed.outputs.size(), errors.ateRmse, errors.ateMax, lost, back);
    // Never metres of error labelled TRACKING.
    EXPECT_LT(errors.ateMax, 0.1);
    if (row.fault.to < row.fault.from) {
      EXPECT_LT(errors.ateRmse, 0.05);
      EXPECT_EQ(lost, -1.0);
      EXPECT_EQ(replayed.warnings.find("IMU"), std::string::npos) << replayed.warnings;
      continue;
    }
    EXPECT_GE(lost, t);
    EXPECT_LE(lost, t + 0.15);
    EXPECT_GT(back, lost);
    EXPECT_LT(back, row.fault.to + 2.0);
    EXPECT_NE(replayed.warnings.find("faulty IMU reading"), std::string::npos) << replayed.warnings;
    EXPECT_EQ(replayed.warnings.find("Dropped"), std::string::npos) << replayed.warnings;
  }
}

// A gyroscope stuck at 90 rad/s from 7 s on for a while: the camera refutes
// the jump at the next frame, and the odometry goes on from the motion the
// camera showed, the faulty readings bridged by the readings around them (by
// the last good ones while the stream stays away). Restarting from the pose
// before the fault once dropped the motion made meanwhile, and a stream that
// stayed away for a second, or came back to another faulty level, was
// followed as motion between restarts: every later output sat up to half a
// metre off, labelled TRACKING. Now the held readings stand in until the
// camera confirms the stream again, and the run ends where the clean run
// ends, within the few centimetres the camera's own drift gives.
TEST_F(ReplayImuFaultsTest, AFaultyStretchGoesOnFromTheMotionTheCameraShowed) {
  const double t = 7.0;
  // The gyroscope reads `level` over [from, from + length).
  const auto stuck = [t](double level, double from, double length) {
    return [=](const std::string &sensor, double u, Eigen::Vector3d &values) {
      if (sensor == "gyroscope" && u > t + from - 1e-6 && u < t + from + length - 1e-6) {
        values = Eigen::Vector3d(level, 0, 0);
      }
    };
  };
  struct Row {
    const char *name;
    ImuEdit edit;
    // The tracking outputs after the fault against the clean run's at the
    // same times, in the odometry's own frame from the same start.
    double largestOffset;
    const char *warning;
    // Tracking resumes only once the camera has confirmed the stream for a
    // while; the recording ends 2.3 s after the longest fault.
    int tracking;
  };
  const char *confirmed = "The camera confirms the IMU readings (gyroscope) again";
  const Row table[] = {
      {"0.1 s of 90 rad/s", stuck(90, 0, 0.1), 0.05, "faulty IMU reading", 20},
      {"0.3 s of 90 rad/s", stuck(90, 0, 0.3), 0.05, "faulty IMU reading", 20},
      {"1 s of 90 rad/s", stuck(90, 0, 1.0), 0.05, confirmed, 15},
      {"0.1 s of 90 rad/s, then 1 s of 40 rad/s",
       [&](const std::string &sensor, double u, Eigen::Vector3d &values) {
         stuck(90, 0, 0.1)(sensor, u, values);
         stuck(40, 0.1, 1.0)(sensor, u, values);
       },
       0.05, confirmed, 15},
  };
  const ReplayedRun clean = replay(ImuEdit());
  ASSERT_GT(clean.outputs.size(), 100u);
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    const ReplayedRun faulty = replay(row.edit);
    ASSERT_GT(faulty.outputs.size(), 50u);
    EXPECT_NE(faulty.warnings.find(row.warning), std::string::npos) << faulty.warnings;
    double largest = 0.0, last = 0.0;
    int compared = 0;
    std::size_t j = 0;
    for (const ReplayedOutput &o : faulty.outputs) {
      if (o.pose.time < t || o.status != orvandel::TrackingStatus::TRACKING) continue;
      while (j < clean.outputs.size() && clean.outputs[j].pose.time < o.pose.time - 1e-9) ++j;
      if (j == clean.outputs.size() || std::abs(clean.outputs[j].pose.time - o.pose.time) > 1e-9) {
        continue;
      }
      last = (o.pose.position - clean.outputs[j].pose.position).norm();
      largest = std::max(largest, last);
      ++compared;
    }
    const testing_support::TrajectoryErrors errors = trackingErrors(faulty);
    std::printf(
        "%s: %d tracking outputs after it, at most %.3f m from the clean run, %.3f m at the end; "
        "ATE %.4f m (max %.3f m)\n",
        row.name, compared, largest, last, errors.ateRmse, errors.ateMax);
    EXPECT_GT(compared, row.tracking);
    EXPECT_LT(largest, row.largestOffset);
  }
}

// IMU faults whose edges are not instantaneous, faults that repeat, and
// sensors stuck or offset for good, on 12 s of motion (faults from 7.25 s).
// Every reading of a gradual edge jumps, or lies off the stream's calm, and
// each once ended metres off labelled TRACKING; a sensor stuck or offset for
// good was followed as motion between restarts, up to tens of metres off. A
// fault now lasts until the stream is calm again and is bridged as a whole;
// a sensor whose readings the camera refuted is held until the camera
// confirms them again, so nothing is TRACKING while it stays faulty, and the
// warnings name the sensor.
TEST_F(ReplayImuFaultsTest, GradualRepeatedAndLastingFaultsNeverTrackAway) {
  const testing_support::TemporaryDirectory &folder = longClipFolder();
  const testing_support::SyntheticSequence *sequence = longClip();
  const std::string &lines = longClipLines();
  const double t0 = 7.25;
  const double level = 90.0;
  // The gyroscope's x reading moves towards `level` by weight w(u) at
  // u = t - from.
  const auto gyroscopeTowards = [level](double from, std::function<double(double)> w) -> ImuEdit {
    return [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
      const double u = t - from;
      if (sensor != "gyroscope" || u < -1e-6) return;
      const double weight = w(std::max(u, 0.0));
      if (weight > 0.0) values.x() = (1.0 - weight) * values.x() + weight * level;
    };
  };
  // 0.1 s of the level, as read through a first-order low-pass of `tau` s.
  const auto lowPass = [&](double from, double tau) {
    return gyroscopeTowards(from, [tau](double u) {
      const double rise = 1.0 - std::exp(-std::min(u, 0.1) / tau);
      return u < 0.1 ? rise : rise * std::exp(-(u - 0.1) / tau);
    });
  };
  const auto stuck = [&](double from, double length) {
    return gyroscopeTowards(from, [length](double u) { return u < length - 1e-6 ? 1.0 : 0.0; });
  };
  const auto both = [](ImuEdit a, ImuEdit b) -> ImuEdit {
    return [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
      a(sensor, t, values);
      b(sensor, t, values);
    };
  };
  struct Row {
    const char *name;
    ImuEdit edit;
    // When the fault ends, or for a lasting one (which may leave an offset
    // but no drift) when it starts.
    double end;
    bool lasting;
    const char *sensor;
  };
  ImuEdit repeated = stuck(5.0, 0.1);
  for (double from = 5.5; from < 10.0 - 1e-9; from += 0.5)
    repeated = both(repeated, stuck(from, 0.1));
  const Row table[] = {
      {"0.1 s of 90 rad/s through a 5 ms low-pass", lowPass(t0, 0.005), t0 + 0.15, false,
       "gyroscope"},
      {"0.1 s of 90 rad/s returning linearly over 0.1 s",
       gyroscopeTowards(t0, [](double u) { return u < 0.1 ? 1.0 : std::max(0.0, 2.0 - u / 0.1); }),
       t0 + 0.2, false, "gyroscope"},
      {"90 rad/s decaying over 0.05 s, for 0.5 s",
       [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
         const double u = t - t0;
         if (sensor == "gyroscope" && u > -1e-6 && u < 0.5 - 1e-6) {
           values.x() += level * std::exp(-u / 0.05);
         }
       },
       t0 + 0.5, false, "gyroscope"},
      {"two 0.1 s faults 0.2 s apart", both(stuck(t0, 0.1), stuck(t0 + 0.2, 0.1)), t0 + 0.3, false,
       "gyroscope"},
      {"three 0.1 s faults 0.3 s apart, through a 20 ms low-pass",
       both(lowPass(t0, 0.02), both(lowPass(t0 + 0.3, 0.02), lowPass(t0 + 0.6, 0.02))), t0 + 0.8,
       false, "gyroscope"},
      {"the accelerometer 60 m/s^2 off for 0.1 s through a 10 ms low-pass",
       [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
         const double u = t - t0;
         if (sensor != "accelerometer" || u < -1e-6) return;
         const double rise = 1.0 - std::exp(-std::min(u, 0.1) / 0.01);
         values.y() += 60.0 * (u < 0.1 ? rise : rise * std::exp(-(u - 0.1) / 0.01));
       },
       t0 + 0.2, false, "accelerometer"},
      {"0.1 s of 90 rad/s every 0.5 s from 5 to 10 s", repeated, 5.0, true, "gyroscope"},
      {"the accelerometer stuck at (30, 0, 9.8)",
       [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
         if (sensor == "accelerometer" && t > t0 - 1e-6) values = Eigen::Vector3d(30, 0, 9.8);
       },
       t0, true, "accelerometer"},
      {"the gyroscope 3 rad/s off for good",
       [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
         if (sensor == "gyroscope" && t > t0 - 1e-6) values.z() += 3.0;
       },
       t0, true, "gyroscope"},
      {"the gyroscope 2 rad/s off about x for good",
       [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
         if (sensor == "gyroscope" && t > t0 - 1e-6) values.x() += 2.0;
       },
       t0, true, "gyroscope"},
      // Small offsets: the readings with the jump taken off show the motion.
      {"the gyroscope 0.3 rad/s off about z for good",
       [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
         if (sensor == "gyroscope" && t > t0 - 1e-6) values.z() += 0.3;
       },
       t0, true, "gyroscope"},
      {"the accelerometer 2 m/s^2 off along x for good",
       [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
         if (sensor == "accelerometer" && t > t0 - 1e-6) values.x() += 2.0;
       },
       t0, true, "accelerometer"},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    const ReplayedRun replayed = replayEdited(lines, folder.path(), row.edit);
    // Aligned on the tracking outputs before the first fault; the tracking
    // outputs from a second after the fault (after its start for a lasting
    // one).
    const double firstFault = std::min(t0, row.end);
    const std::vector<double> errors = imu_test::trackingErrorsFrom(
        replayed, sequence->trajectory(), firstFault - 0.05, row.end + 1.0);
    const double smallest = errors.empty() ? 0.0 : *std::min_element(errors.begin(), errors.end());
    const double largest = errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end());
    std::printf("%s: %zu tracking outputs a second after it, %.3f-%.3f m from the truth\n",
                row.name, errors.size(), smallest, largest);
    EXPECT_NE(replayed.warnings.find(std::string("(") + row.sensor + ")"), std::string::npos)
        << replayed.warnings;
    if (row.lasting) {
      // None TRACKING, or TRACKING near the truth: never followed as motion.
      EXPECT_LT(largest, 0.5);
    } else {
      EXPECT_GT(errors.size(), 50u);
      EXPECT_LT(largest, 0.25);
    }
  }
}

// A sensor faulty for 3 s, then healthy again: the camera refutes it at
// once and it is held until the camera confirms its readings. Tracking once
// came back only 20-30 s after the stream recovered (its faulty level had
// shrunk the jump detection's scale, and the held readings were the faulty
// level itself), and the outputs then drifted by a metre. Now tracking comes
// back within 3 s of the fault's end and does not drift from there (an
// offset carried over the lost stretch may remain); the warnings say what
// was held.
TEST_F(ReplayImuFaultsTest, TrackingComesBackOnceTheStreamIsHealthy) {
  const double from = 4.0, to = 7.0;
  struct Row {
    const char *name;
    ImuEdit edit;
    const char *held;
  };
  const Row table[] = {
      {"the accelerometer at (40, 0, 9.8) for 3 s",
       [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
         if (sensor == "accelerometer" && t > from - 1e-6 && t < to - 1e-6) {
           values = Eigen::Vector3d(40, 0, 9.8);
         }
       },
       "held at its last good readings (accelerometer "},
      {"the gyroscope 3 rad/s off about x for 3 s",
       [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
         if (sensor == "gyroscope" && t > from - 1e-6 && t < to - 1e-6) values.x() += 3.0;
       },
       "held at its last good readings (gyroscope "},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    const ReplayedRun replayed = replayEdited(longClipLines(), longClipFolder().path(), row.edit);
    double back = -1.0;
    for (const ReplayedOutput &o : replayed.outputs) {
      if (o.pose.time >= to && o.status == orvandel::TrackingStatus::TRACKING) {
        back = o.pose.time;
        break;
      }
    }
    const std::vector<double> errors =
        imu_test::trackingErrorsFrom(replayed, sequence_->trajectory(), from - 0.05, to);
    ASSERT_GT(errors.size(), 20u);
    const double smallest = *std::min_element(errors.begin(), errors.end());
    const double largest = *std::max_element(errors.begin(), errors.end());
    std::printf("%s: tracking again at %.2f s, then %.3f-%.3f m from the truth\n", row.name, back,
                smallest, largest);
    EXPECT_GE(back, to);
    EXPECT_LE(back, to + 3.0);
    EXPECT_LE(largest - smallest, 0.5);
    EXPECT_NE(replayed.warnings.find(row.held), std::string::npos) << replayed.warnings;
    EXPECT_NE(replayed.warnings.find("The camera confirms the IMU readings"), std::string::npos);
  }
}

// Genuine shocks between two frames, consistent with the images (the device
// is where the truth says at both frame times): along one accelerometer axis
// A cos(2 pi u / T) over T = 0.045 s from just after the frame at 7 s, which
// over the readings of the frame interval sums to no change of velocity or
// position; and a shake of 0.3 rad and back in 0.05 s, which turns the
// gyroscope and the accelerometer readings with it. The extreme readings of
// each shock jump, and the reading after the peak comes back near the one
// before it: they were once dropped as a spike (the runs lost up to 4 cm, and
// at 20 g every later output sat half a metre off). The camera shows the
// readings right: each run matches the run without the fault logic.
TEST_F(ReplayImuFaultsTest, GenuineShocksPassUntouched) {
  constexpr double kPi = 3.14159265358979323846;
  const double dt = 1.0 / sequence_->options().imu.rate;
  // Half a reading after the frame: the readings of the frame interval sample
  // the shock at the middles of their intervals.
  const double start = 7.0 + 0.5 * dt;
  const auto shock = [&](double g) -> ImuEdit {
    const double a = g * testing_support::kGravity, period = 0.045;
    return [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
      const double u = t - start;
      if (sensor == "accelerometer" && u > -1e-6 && u < period - 1e-6) {
        values.x() += a * std::cos(2.0 * kPi * u / period);
      }
    };
  };
  // About the IMU's y axis at a rate W cos(2 pi u / T): the angle the
  // readings integrate to peaks at W T / (2 pi) = 0.3 rad.
  const ImuEdit shake = [=](const std::string &sensor, double t, Eigen::Vector3d &values) {
    const double period = 0.05, w = 0.3 * 2.0 * kPi / period;
    const double u = t - start;
    if (u < -1e-6 || u > period - 1e-6) return;
    double angle = 0.0, rate = 0.0;
    for (double v = 0.0; v < u + 1e-6; v += dt) {
      rate = w * std::cos(2.0 * kPi * v / period);
      angle += rate * dt;
    }
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitY();
    // The device turned by `angle` about `axis` against the motion's own
    // orientation: readings in its frame are the motion's turned back.
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
    values = turn.transpose() * values;
    if (sensor == "gyroscope") values += rate * axis;
  };
  struct Row {
    const char *name;
    ImuEdit edit;
  };
  const Row table[] = {
      {"a shock of 4 g", shock(4)},
      {"a shock of 8 g", shock(8)},
      {"a shock of 12 g", shock(12)},
      {"a shock of 20 g", shock(20)},
      {"a shake of 0.3 rad in 0.05 s", shake},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    const ReplayedRun off = replay(row.edit, false);
    const ReplayedRun on = replay(row.edit, true);
    ASSERT_GT(off.outputs.size(), 100u);
    ASSERT_GT(on.outputs.size(), 100u);
    const testing_support::TrajectoryErrors offErrors = trackingErrors(off);
    const testing_support::TrajectoryErrors onErrors = trackingErrors(on);
    // The on run against the off run, output by output.
    std::vector<PoseSample> onPoses, offPoses;
    for (const ReplayedOutput &o : on.outputs) onPoses.push_back(o.pose);
    for (const ReplayedOutput &o : off.outputs) offPoses.push_back(o.pose);
    const testing_support::TrajectoryErrors between =
        testing_support::evaluateTrajectory(onPoses, offPoses);
    std::printf("%s: ATE %.4f m with the fault logic, %.4f m without; %.4f m between them\n",
                row.name, onErrors.ateRmse, offErrors.ateRmse, between.ateRmse);
    EXPECT_NEAR(onErrors.ateRmse, offErrors.ateRmse, 0.005);
    EXPECT_LT(between.ateRmse, 0.005);
    EXPECT_EQ(on.outputs.size(), off.outputs.size());
    for (const ReplayedOutput &o : on.outputs) {
      EXPECT_EQ(o.status, orvandel::TrackingStatus::TRACKING) << o.pose.time;
    }
    EXPECT_EQ(on.warnings.find("Dropped"), std::string::npos) << on.warnings;
    EXPECT_EQ(on.warnings.find("faulty IMU reading"), std::string::npos) << on.warnings;
  }
}

// Clean recordings give the same outputs, bit for bit, with the fault logic
// as without it: the recording of the other tests, and one of
// smooth violent motion (V1_02_medium played three times as fast, up to
// 7 rad/s and 75 m/s^2), whose readings jump far beyond their usual change.
TEST_F(ReplayImuFaultsTest, CleanRunsAreTheSameWithAndWithoutTheFaultLogic) {
  testing_support::TemporaryDirectory fast;
  const std::unique_ptr<testing_support::SyntheticSequence> violent =
      record(fast.path(), "V1_02_medium", 24.0, 15.0, 3.0);
  double fastestTurn = 0.0, hardestPush = 0.0;
  for (const testing_support::ImuSample &s : violent->imu()) {
    fastestTurn = std::max(fastestTurn, s.gyroscope.norm());
    hardestPush = std::max(hardestPush, s.accelerometer.norm());
  }
  EXPECT_GT(fastestTurn, 6.5);
  EXPECT_GT(hardestPush, 70.0);
  struct Row {
    const char *name;
    std::function<ReplayedRun(bool)> replayed;
  };
  const Row table[] = {
      {"8 s of MH_01_easy", [](bool on) { return replay(ImuEdit(), on); }},
      {"5 s of V1_02_medium three times as fast",
       [&](bool on) { return replayFolder(fast.path(), on); }},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    const ReplayedRun on = row.replayed(true);
    const ReplayedRun off = row.replayed(false);
    int tracking = 0;
    for (const ReplayedOutput &o : on.outputs)
      tracking += o.status == orvandel::TrackingStatus::TRACKING;
    std::printf("%s: %zu outputs, %d tracking\n", row.name, on.outputs.size(), tracking);
    EXPECT_GT(tracking, 80);
    ASSERT_EQ(on.outputs.size(), off.outputs.size());
    for (std::size_t i = 0; i < on.outputs.size(); ++i) {
      const ReplayedOutput &a = on.outputs[i], &b = off.outputs[i];
      EXPECT_EQ(a.pose.time, b.pose.time);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.pose.position, b.pose.position) << a.pose.time;
      EXPECT_EQ(a.pose.orientation.coeffs(), b.pose.orientation.coeffs()) << a.pose.time;
    }
  }
}

// Trigger outputs carry the status of the frame outputs before them. A
// gyroscope whose x reading drifts to 2 rad/s off over two seconds and stays
// so, with the defaults (no check of the camera): the odometry diverges
// again and again, and a back end that replaced a diverged one is on
// probation, not TRACKING; the outputs at the host's triggers (every 50 ms,
// between the frames) once carried the back end's own label, TRACKING metres
// off while no frame output was. On the clean recording they track as the
// frames do.
TEST_F(ReplayImuFaultsTest, TriggerOutputsKeepTheStatusOfTheFrameOutputs) {
  constexpr int kFirstTriggerTag = 100000;
  testing_support::TemporaryDirectory longer;
  const std::unique_ptr<testing_support::SyntheticSequence> sequence =
      record(longer.path(), "MH_01_easy", 50.0, 20.0);
  const ImuEdit ramp = [](const std::string &sensor, double t, Eigen::Vector3d &values) {
    if (sensor == "gyroscope" && t > 8.0) values.x() += 2.0 * std::min(1.0, (t - 8.0) / 2.0);
  };
  struct Row {
    const char *name;
    const std::string *lines;
    const testing_support::TemporaryDirectory *folder;
    const testing_support::SyntheticSequence *sequence;
    ImuEdit edit;
  };
  const std::string longerLines = imu_test::readFile(longer.path() + "/data.jsonl");
  const Row table[] = {
      {"clean", lines_, folder_, sequence_, ImuEdit()},
      {"the gyroscope drifting 2 rad/s off from 8 s", &longerLines, &longer, sequence.get(), ramp},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    const ReplayedRun replayed = imu_test::replayEdited(
        imu_test::withTriggerLines(*row.lines, 0.025, 0.05, kFirstTriggerTag), row.folder->path(),
        row.edit);
    // The frame outputs delivered (with the defaults, the TRACKING ones and
    // the one at which tracking is lost) and the trigger outputs.
    std::vector<ReplayedOutput> frames, triggers;
    for (const ReplayedOutput &o : replayed.outputs) {
      (o.tag >= kFirstTriggerTag ? triggers : frames).push_back(o);
    }
    ASSERT_GT(frames.size(), 50u);
    ASSERT_GT(triggers.size(), 50u);
    const auto tracking = [](const ReplayedOutput &o) {
      return o.status == orvandel::TrackingStatus::TRACKING;
    };
    int trackingTriggers = 0, alone = 0;
    for (const ReplayedOutput &trigger : triggers) {
      if (!tracking(trigger)) continue;
      ++trackingTriggers;
      // The frame output just before it, 25 ms earlier, said TRACKING.
      const auto before =
          std::find_if(frames.rbegin(), frames.rend(),
                       [&](const ReplayedOutput &f) { return f.pose.time < trigger.pose.time; });
      if (before == frames.rend() || !tracking(*before) ||
          trigger.pose.time - before->pose.time > 0.03) {
        ++alone;
        ADD_FAILURE() << "the trigger output at " << trigger.pose.time
                      << " s says TRACKING, the frame output before it does not";
      }
    }
    // The TRACKING trigger outputs from 8 s on, against the truth.
    ReplayedRun triggerRun;
    triggerRun.outputs = triggers;
    const std::vector<double> errors =
        imu_test::trackingErrorsFrom(triggerRun, row.sequence->trajectory(), 7.95, 8.0);
    const double largest = errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end());
    std::printf(
        "%s: %zu frame outputs, %zu trigger outputs, %d of them TRACKING (%d without a TRACKING "
        "frame output before); from 8 s %zu TRACKING, at most %.3f m from the truth\n",
        row.name, frames.size(), triggers.size(), trackingTriggers, alone, errors.size(), largest);
    if (row.edit) {
      EXPECT_NE(replayed.warnings.find("The odometry diverged"), std::string::npos)
          << replayed.warnings;
    } else {
      // Every trigger from the first TRACKING frame output on tracks.
      int afterStart = 0;
      for (const ReplayedOutput &trigger : triggers) {
        afterStart += trigger.pose.time > frames.front().pose.time;
      }
      EXPECT_EQ(trackingTriggers, afterStart);
    }
  }
}

// A sensor that sends zeros: the filter cannot start, which a warning says,
// naming what is wrong; nothing is output.
TEST_F(ReplayImuFaultsTest, ZeroImuStreamSaysWhyNothingStarts) {
  const ReplayedRun replayed = replay({"*", Eigen::Vector3d::Zero(), -1e9, 1e9});
  EXPECT_TRUE(replayed.outputs.empty());
  EXPECT_NE(replayed.warnings.find("The odometry cannot start: the accelerometer shows no gravity"),
            std::string::npos)
      << replayed.warnings;
  // Said once, not for every frame.
  EXPECT_EQ(replayed.warnings.find("cannot start", replayed.warnings.find("cannot start") + 1),
            std::string::npos);
}

}  // namespace
}  // namespace replay
