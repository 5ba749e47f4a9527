#include "odometry/filter/imu_spike_rejector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace odometry {
namespace {

struct Released {
  std::vector<double> times;
  std::vector<double> jumps;  // times of the readings released as jumps
};

// Feeds `values` (x axis; y and z carry a little noise, z also gravity) at
// 200 Hz after 100 noisy readings at 0.2 (the warm-up and a usual change
// of about 0.01), and collects what is released.
Released run(ImuSpikeRejector &rejector, const std::vector<double> &values, double noise = 0.005) {
  std::mt19937 random(7);
  std::normal_distribution<double> normal(0.0, noise);
  std::vector<double> stream(100, 0.2);
  stream.insert(stream.end(), values.begin(), values.end());
  Released out;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const double t = static_cast<double>(i) / 200.0;
    rejector.add(t,
                 Eigen::Vector3d(stream[i] + normal(random), normal(random), 9.8 + normal(random)));
    ImuSpikeRejector::Reading r;
    while (rejector.pop(r)) {
      if (!out.times.empty()) {
        EXPECT_GT(r.t, out.times.back()) << "out of order";
      }
      out.times.push_back(r.t);
      if (r.jump) out.jumps.push_back(r.t);
    }
  }
  return out;
}

// Reading k of the values fed after the 100 readings of the start.
double timeOf(int k) { return (100 + k) / 200.0; }

// Short excursions that come back are dropped, with a warning; whatever
// lasts, however abrupt, is motion as far as the readings can tell: it is
// released, its first reading marked as a jump. A stream rough by nature,
// and smooth fast motion, never jump.
TEST(ImuSpikeRejector, DropsShortExcursionsAndMarksLastingJumps) {
  struct Case {
    const char *name;
    std::vector<double> values;
    double noise;
    std::vector<int> dropped;  // indexes into values
    std::vector<int> jumps;
  };
  const double q = 0.2;
  const std::vector<Case> cases = {
      {"one absurd reading", {q, q, 999.0, q, q, q}, 0.005, {2}, {}},
      {"a spike of two readings", {q, 99.0, 90.0, q, q, q}, 0.005, {1, 2}, {}},
      {"a spike towards zero", {q, q, -50.0, q, q}, 0.005, {2}, {}},
      {"three readings out: too long for a spike",
       {q, 90.0, 90.0, 90.0, q, q, q},
       0.005,
       {},
       {1, 4}},
      {"a step that stays", {q, q, 30.0, 30.0, 30.0, 30.0}, 0.005, {}, {2}},
      // 20 lies far from 40 too: two jumps in a row.
      {"a jump that does not come back near", {q, 40.0, 20.0, 20.0, 20.0}, 0.005, {}, {1, 2}},
      // Vibration: readings that swing by 2 every step keep the usual change
      // large, and a swing of 5 times that is no jump.
      {"a rough stream",
       {q, 2.0, q, 2.0, q, 2.0, q, 2.0, q, 2.0, q, 2.0, q, 10.0, q, 2.0, q},
       1.0,
       {},
       {}},
      // 10 rad/s^2 from rest: five times the usual change of the noise.
      {"a smooth ramp", {q, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.6}, 0.005, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ImuSpikeRejector> rejector =
        ImuSpikeRejector::create("gyroscope", "rad/s", 1e-3);
    ::testing::internal::CaptureStderr();
    const Released out = run(*rejector, c.values, c.noise);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    std::vector<double> droppedTimes, jumpTimes;
    for (int k : c.dropped) droppedTimes.push_back(timeOf(k));
    for (int k : c.jumps) jumpTimes.push_back(timeOf(k));
    std::vector<double> missing;
    for (std::size_t i = 0, j = 0; i < 100 + c.values.size(); ++i) {
      const double t = static_cast<double>(i) / 200.0;
      if (j < out.times.size() && out.times[j] == t) {
        ++j;
      } else {
        missing.push_back(t);
      }
    }
    EXPECT_EQ(missing, droppedTimes);
    EXPECT_EQ(out.jumps, jumpTimes);
    EXPECT_EQ(rejector->droppedCount(), static_cast<int>(c.dropped.size()));
    EXPECT_EQ(warnings.find("Dropped") != std::string::npos, !c.dropped.empty()) << warnings;
  }
}

// Nothing jumps before the stream has shown its usual change, and a stream
// that does not change at all (a simulated sensor at rest) is held to the
// smallest change given, not to zero.
TEST(ImuSpikeRejector, WarmUpAndStillStreams) {
  std::unique_ptr<ImuSpikeRejector> rejector =
      ImuSpikeRejector::create("accelerometer", "m/s^2", 1e-2);
  ImuSpikeRejector::Reading r;
  int released = 0, jumps = 0;
  const auto feed = [&](double t, double x) {
    rejector->add(t, Eigen::Vector3d(x, 0.0, 9.8));
    while (rejector->pop(r)) {
      ++released;
      jumps += r.jump;
    }
  };
  // Wild readings during the warm-up all pass.
  for (int i = 0; i < ImuSpikeRejector::kWarmUpReadings; ++i) feed(i * 0.005, i % 2 ? 50.0 : 0.0);
  EXPECT_EQ(released, ImuSpikeRejector::kWarmUpReadings);
  EXPECT_EQ(jumps, 0);
  // A still stream afterwards: the usual change decays to the floor, and a
  // change of 0.1 (10 floors) is still no jump.
  std::unique_ptr<ImuSpikeRejector> still =
      ImuSpikeRejector::create("accelerometer", "m/s^2", 1e-2);
  int stillJumps = 0, stillReleased = 0;
  for (int i = 0; i < 2000; ++i) {
    still->add(i * 0.005, Eigen::Vector3d(i < 1500 ? 0.0 : 0.1, 0.0, 9.8));
    while (still->pop(r)) {
      ++stillReleased;
      stillJumps += r.jump;
    }
  }
  EXPECT_EQ(stillReleased, 2000);
  EXPECT_EQ(stillJumps, 0);
  EXPECT_EQ(still->droppedCount(), 0);
}

}  // namespace
}  // namespace odometry
