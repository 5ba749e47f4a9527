// Violent but genuine motion, made in the images and the IMU alike: fast
// turns, hard stops and a vibration composed onto a rendered EuRoC run
// (testing/composed_motion.h), at the IMU rates devices use, and a gap in
// the IMU stream. Their readings jump far beyond the stream's usual change
// just as a faulty sensor's do; the optional fault logic
// (`imuSpikeRejection`) once deleted the turns and the stops (heading off by
// the whole turn, metres off, labelled TRACKING) and a vibration silenced the
// run for good. It acts only when the camera shows the readings wrong: these
// runs track as they would without it. And with the defaults, which trust
// the IMU, fast turns track also when the camera stamps its frames late.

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
using testing_support::Trajectory;
using Composition = std::function<std::unique_ptr<Trajectory>(std::shared_ptr<const Trajectory>)>;

// One event of a run: the motion composed from `start` on (or an edit of
// the recorded IMU lines), over by `end`.
struct Event {
  const char *name;
  double start, end;
  Composition motion;
  ImuEdit edit;
};

Composition turn(double start, double rate, Eigen::Vector3d axis) {
  return [=](std::shared_ptr<const Trajectory> base) {
    return testing_support::withTurn(std::move(base), {start, rate, 0.1, 0.01, axis});
  };
}

Composition stop(double start, double edge) {
  return [=](std::shared_ptr<const Trajectory> base) {
    return testing_support::withStop(std::move(base), {start, edge, 0.5});
  };
}

// From a second after each event of `events` (each judged from its start to
// the next one's, the truth aligned on the outputs before the first, so an
// event also bears whatever an earlier one left), every TRACKING output lies
// within 0.25 m of the truth, and from its start at least 90 % of the
// outputs are TRACKING.
void expectEventsTracked(const ReplayedRun &replayed,
                         const testing_support::SyntheticSequence &sequence,
                         const std::vector<Event> &events) {
  const double alignBefore = events.front().start - 0.05;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event &event = events[i];
    SCOPED_TRACE(event.name);
    const double next = i + 1 < events.size() ? events[i + 1].start : 1e9;
    std::vector<double> errors = imu_test::trackingErrorsFrom(replayed, sequence.trajectory(),
                                                              alignBefore, event.end + 1.0, next);
    const double share = imu_test::trackingShareFrom(replayed, event.start, next);
    // The hardest push the IMU read, for the record.
    double push = 0.0;
    for (const testing_support::ImuSample &s : sequence.imu()) {
      if (s.time >= event.start && s.time <= event.end + 0.1) {
        push = std::max(push, s.truth.acceleration.norm());
      }
    }
    const double largest = errors.empty() ? 0.0 : *std::max_element(errors.begin(), errors.end());
    std::printf(
        "%s (up to %.1f g): %.0f %% tracking from it, %zu tracking a second after, "
        "at most %.3f m from the truth\n",
        event.name, push / testing_support::kGravity, 100.0 * share, errors.size(), largest);
    EXPECT_GE(share, 0.9);
    EXPECT_GT(errors.size(), 15u);
    EXPECT_LT(largest, 0.25);
  }
}

// Composes the events' motions, the later ones on top of the earlier ones:
// a stop also stops the turn's motion after it.
Composition composedEvents(const std::vector<Event> &events) {
  return [events](std::shared_ptr<const Trajectory> base) {
    std::shared_ptr<const Trajectory> motion = std::move(base);
    for (const Event &event : events) {
      if (event.motion) motion = event.motion(std::move(motion));
    }
    return std::make_unique<imu_test::SharedTrajectory>(std::move(motion));
  };
}

// Each run holds several events, 2.5 s apart, at one IMU rate, with the
// fault logic on: each event tracks as above, and nothing is taken for a
// faulty reading.
TEST(ReplayViolentMotionTest, GenuineTurnsStopsAndVibrationTrackAsWithoutTheFaultLogic) {
  const Eigen::Vector3d up = Eigen::Vector3d::UnitZ(), level = Eigen::Vector3d::UnitX();
  struct Run {
    double imuRate;
    std::vector<Event> events;
  };
  const auto gap = [](double start) -> ImuEdit {
    return [start](const std::string &, double t, Eigen::Vector3d &values) {
      if (t >= start && t < start + 0.5) values.x() = std::nan("");
    };
  };
  const Run runs[] = {
      {200.0,
       {{"a yaw turn of 15 rad/s for 0.1 s", 4.5, 4.62, turn(4.5, 15.0, up), nullptr},
        {"a hard stop over 10 ms, 0.5 s still", 7.0, 7.52, stop(7.0, 0.01), nullptr},
        {"half a second without IMU readings", 9.5, 10.0, nullptr, gap(9.5)},
        {"a vibration of 8 m/s^2 and 3 rad/s at 80 Hz from then on", 12.0, 12.0,
         [](std::shared_ptr<const Trajectory> base) {
           return testing_support::withVibration(std::move(base), {12.0, 0.0, 80.0, 8.0, 3.0});
         },
         nullptr}}},
      {100.0,
       {{"a turn of 30 rad/s about a level axis at 100 Hz", 4.5, 4.62, turn(4.5, 30.0, level),
         nullptr},
        {"a hard stop over 15 ms at 100 Hz", 7.0, 7.53, stop(7.0, 0.015), nullptr}}},
      {400.0,
       {{"a yaw turn of 30 rad/s at 400 Hz", 4.5, 4.62, turn(4.5, 30.0, up), nullptr},
        {"a hard stop over 5 ms at 400 Hz", 7.0, 7.51, stop(7.0, 0.005), nullptr}}},
  };
  for (const Run &run : runs) {
    RecordingChoice choice;
    choice.imuRate = run.imuRate;
    std::vector<ImuEdit> edits;
    choice.composeMotion = composedEvents(run.events);
    for (const Event &event : run.events) {
      if (event.edit) edits.push_back(event.edit);
    }
    // The last event needs 2.5 s after it too (the clock runs from the 2 s
    // at rest before the motion).
    const double duration = run.events.back().start + 2.5 - 2.0;
    testing_support::TemporaryDirectory folder;
    const std::unique_ptr<testing_support::SyntheticSequence> sequence =
        imu_test::record(folder.path(), "MH_01_easy", 50.0, duration, 1.0, choice);
    const ReplayedRun replayed = imu_test::replayEdited(
        imu_test::readFile(folder.path() + "/data.jsonl"), folder.path(),
        [&edits](const std::string &sensor, double t, Eigen::Vector3d &values) {
          for (const ImuEdit &edit : edits) edit(sensor, t, values);
        },
        "imuSpikeRejection: true\n");
    EXPECT_EQ(replayed.warnings.find("faulty IMU reading"), std::string::npos) << replayed.warnings;
    expectEventsTracked(replayed, *sequence, run.events);
  }
}

// A camera whose frames are stamped after their capture, on the IMU's
// clock: all of them by a few to tens of milliseconds (an unsynchronised
// camera), or a single frame at the start of a turn. With the defaults the
// IMU is trusted, as in any filter odometry, and the turns track: fast ones,
// about an upright and a level axis, and a slower one with sharp onsets.
// With the fault logic on, such turns were taken for a faulty gyroscope (the
// camera check needs the times within about a millisecond): the turn was cut
// out, the run silent for seconds, then metres off, labelled TRACKING.
TEST(ReplayViolentMotionTest, WithTheDefaultsTurnsTrackWhenFramesAreStampedLate) {
  const Eigen::Vector3d up = Eigen::Vector3d::UnitZ(), level = Eigen::Vector3d::UnitX();
  const std::vector<Event> events = {
      {"a yaw turn of 15 rad/s for 0.1 s", 7.5, 7.62, turn(7.5, 15.0, up), nullptr},
      {"a yaw turn of 4 rad/s for 0.4 s with 5 ms onsets", 10.0, 10.41,
       [up](std::shared_ptr<const Trajectory> base) {
         return testing_support::withTurn(std::move(base), {10.0, 4.0, 0.4, 0.005, up});
       },
       nullptr},
      {"a turn of 30 rad/s about a level axis", 12.5, 12.62, turn(12.5, 30.0, level), nullptr},
  };
  // At the full size, where the fault logic took each of these turns for a
  // faulty gyroscope.
  RecordingChoice choice;
  choice.fullSize = true;
  choice.composeMotion = composedEvents(events);
  testing_support::TemporaryDirectory folder;
  const std::unique_ptr<testing_support::SyntheticSequence> sequence = imu_test::record(
      folder.path(), "MH_01_easy", 50.0, events.back().start + 2.5 - 2.0, 1.0, choice);
  const std::string lines = imu_test::readFile(folder.path() + "/data.jsonl");
  struct Stamp {
    const char *name;
    std::function<double(int, double)> shift;
  };
  const double interval = 1.0 / sequence->options().frameRate;
  const auto late = [](double seconds) { return [seconds](int, double) { return seconds; }; };
  const Stamp stamps[] = {
      {"every frame 5 ms late", late(0.005)},
      {"every frame 10 ms late", late(0.01)},
      {"every frame 25 ms late", late(0.025)},
      {"every frame 50 ms late", late(0.05)},
      {"the first frame of each turn 30 ms late",
       [&](int, double t) {
         for (const Event &event : events) {
           if (t >= event.start - 1e-9 && t < event.start + interval - 1e-9) return 0.03;
         }
         return 0.0;
       }},
  };
  for (const Stamp &stamp : stamps) {
    SCOPED_TRACE(stamp.name);
    std::printf("%s:\n", stamp.name);
    const ReplayedRun replayed = imu_test::replayWithFrameTimes(lines, folder.path(), stamp.shift);
    EXPECT_EQ(replayed.warnings.find("diverged"), std::string::npos) << replayed.warnings;
    expectEventsTracked(replayed, *sequence, events);
  }
}

}  // namespace
}  // namespace replay
