// Violent but genuine motion, made in the images and the IMU alike: fast
// turns, hard stops and a vibration composed onto a rendered EuRoC run
// (testing/composed_motion.h), at the IMU rates devices use, and a gap in
// the IMU stream. Their readings jump far beyond the stream's usual change
// just as a faulty sensor's do; the fault logic once deleted the turns and
// the stops (heading off by the whole turn, metres off, labelled TRACKING)
// and a vibration silenced the run for good. It acts only when the camera
// shows the readings wrong: these runs track as they would without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "replay/replay_imu_test_support.h"
#include "testing/composed_motion.h"
#include "testing/temporary_directory.h"

namespace replay {
namespace {

using imu_test::ImuEdit;
using imu_test::RecordingChoice;
using imu_test::ReplayedRun;

TEST(ReplayViolentMotionTest, GenuineTurnsStopsAndVibrationTrackAsWithoutTheFaultLogic) {
  // 6.5 s of MH_01_easy motion after 2 s at rest and a 1 s ramp; the event
  // at 5.5 s.
  const double t0 = 5.5;
  const auto turn = [t0](double rate, Eigen::Vector3d axis) {
    return [=](std::shared_ptr<const testing_support::Trajectory> base) {
      return testing_support::withTurn(std::move(base), {t0, rate, 0.1, 0.01, axis});
    };
  };
  const auto stop = [t0](double edge) {
    return [=](std::shared_ptr<const testing_support::Trajectory> base) {
      return testing_support::withStop(std::move(base), {t0, edge, 0.5});
    };
  };
  const Eigen::Vector3d up = Eigen::Vector3d::UnitZ(), level = Eigen::Vector3d::UnitX();
  struct Row {
    const char *name;
    RecordingChoice choice;
    // When the event ends.
    double end;
    ImuEdit edit;
  };
  const Row table[] = {
      {"a yaw turn of 15 rad/s for 0.1 s", {200.0, turn(15.0, up)}, t0 + 0.12, nullptr},
      {"a turn of 30 rad/s about a level axis", {200.0, turn(30.0, level)}, t0 + 0.12, nullptr},
      {"a yaw turn of 30 rad/s at 100 Hz", {100.0, turn(30.0, up)}, t0 + 0.12, nullptr},
      {"a yaw turn of 30 rad/s at 400 Hz", {400.0, turn(30.0, up)}, t0 + 0.12, nullptr},
      {"a hard stop over 10 ms, 0.5 s still", {200.0, stop(0.01)}, t0 + 0.52, nullptr},
      {"a hard stop over 15 ms at 100 Hz", {100.0, stop(0.015)}, t0 + 0.53, nullptr},
      {"a hard stop over 5 ms at 400 Hz", {400.0, stop(0.005)}, t0 + 0.51, nullptr},
      {"a vibration of 8 m/s^2 and 3 rad/s at 80 Hz from then on",
       {200.0,
        [=](std::shared_ptr<const testing_support::Trajectory> base) {
          return testing_support::withVibration(std::move(base), {t0, 0.0, 80.0, 8.0, 3.0});
        }},
       t0,
       nullptr},
      {"half a second without IMU readings",
       {},
       t0 + 0.5,
       [t0](const std::string &, double t, Eigen::Vector3d &values) {
         if (t >= t0 && t < t0 + 0.5) values.x() = std::nan("");
       }},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    testing_support::TemporaryDirectory folder;
    const std::unique_ptr<testing_support::SyntheticSequence> sequence =
        imu_test::record(folder.path(), "MH_01_easy", 50.0, 6.5, 1.0, row.choice);
    // The hardest push the IMU read of the event, for the record.
    double push = 0.0;
    for (const testing_support::ImuSample &s : sequence->imu()) {
      if (s.time >= t0 && s.time <= row.end + 0.1) {
        push = std::max(push, s.truth.acceleration.norm());
      }
    }
    const ReplayedRun replayed = imu_test::replayEdited(
        imu_test::readFile(folder.path() + "/data.jsonl"), folder.path(), row.edit);
    const std::vector<double> errors =
        imu_test::trackingErrorsFrom(replayed, sequence->trajectory(), t0 - 0.05, row.end + 1.0);
    const double share = imu_test::trackingShareFrom(replayed, t0);
    const double largest = errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end());
    std::printf(
        "%s (up to %.1f g): %.0f %% tracking after it, %zu tracking a second after, "
        "at most %.3f m from the truth\n",
        row.name, push / testing_support::kGravity, 100.0 * share, errors.size(), largest);
    EXPECT_GE(share, 0.9);
    EXPECT_GT(errors.size(), 20u);
    EXPECT_LT(largest, 0.25);
    EXPECT_EQ(replayed.warnings.find("faulty IMU reading"), std::string::npos) << replayed.warnings;
  }
}

}  // namespace
}  // namespace replay
