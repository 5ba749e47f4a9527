#include "odometry/filter/imu_jump_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace odometry {
namespace {

struct Marked {
  std::vector<int> jumps;      // indexes into the values fed after the start
  std::vector<int> unsettled;  // likewise
};

// Feeds `values` (x axis; y and z carry a little noise, z also gravity) at
// 200 Hz after 100 noisy readings at 0.2 (the warm-up and a usual change of
// about 0.01), then `tail` more at the last value, and collects the marks of
// the readings from the first of `values` on. `times` replaces the readings'
// times (seconds) where given.
Marked run(const std::vector<double> &values, double noise = 0.005, int tail = 40,
           const std::function<double(int)> &times = nullptr) {
  std::unique_ptr<ImuJumpDetector> detector = ImuJumpDetector::create(1e-3);
  std::mt19937 random(7);
  std::normal_distribution<double> normal(0.0, noise);
  std::vector<double> stream(100, 0.2);
  stream.insert(stream.end(), values.begin(), values.end());
  stream.insert(stream.end(), tail, stream.back());
  Marked out;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const int k = static_cast<int>(i) - 100;
    const double t = times && k >= 0 ? times(k) : static_cast<double>(i) / 200.0;
    const ImuJumpDetector::Marks marks = detector->add(
        t, Eigen::Vector3d(stream[i] + normal(random), normal(random), 9.8 + normal(random)));
    if (k < 0) {
      EXPECT_FALSE(marks.jump || marks.unsettled) << "in the start, reading " << i;
      continue;
    }
    if (marks.jump) out.jumps.push_back(k);
    if (marks.unsettled) out.unsettled.push_back(k);
  }
  return out;
}

// What jumps is marked, however short: a reading that comes straight back
// may be a stop within one reading as well as a spike, so nothing is
// dropped. A stream rough by nature, smooth fast motion and a gap in the
// stream never jump.
TEST(ImuJumpDetector, MarksJumpsButNotRoughOrSmoothStreamsNorGaps) {
  struct Case {
    const char *name;
    std::vector<double> values;
    double noise;
    std::vector<int> jumps;
    std::function<double(int)> times;
  };
  const double q = 0.2;
  const std::vector<Case> cases = {
      // The return jumps too.
      {"one absurd reading", {q, q, 999.0, q, q, q}, 0.005, {2, 3}, nullptr},
      {"two readings out", {q, 99.0, 90.0, q, q, q}, 0.005, {1, 2, 3}, nullptr},
      {"a step that stays", {q, q, 30.0, 30.0, 30.0, 30.0}, 0.005, {2}, nullptr},
      // 20 lies far from 40 too: two jumps in a row.
      {"a jump that does not come back near", {q, 40.0, 20.0, 20.0, 20.0}, 0.005, {1, 2}, nullptr},
      // Vibration: readings that swing by 2 every step keep the usual change
      // large, and a swing of 5 times that is no jump.
      {"a rough stream",
       {q, 2.0, q, 2.0, q, 2.0, q, 2.0, q, 2.0, q, 2.0, q, 10.0, q, 2.0, q},
       1.0,
       {},
       nullptr},
      // 10 rad/s^2 from rest: five times the usual change of the noise.
      {"a smooth ramp", {q, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.6}, 0.005, {}, nullptr},
      // Half a second without readings, after which the motion is another:
      // nothing to compare the next reading with.
      {"a gap of half a second",
       {q, q, 30.0, 30.0, 30.0},
       0.005,
       {},
       [](int k) { return 0.5 + k / 200.0 + (k >= 2 ? 0.5 : 0.0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.values, c.noise, 40, c.times).jumps, c.jumps);
  }
}

// A jump opens an unsettled stretch that lasts until the stream is calm
// again, near where it left: every reading of an edge that a sensor's
// output filter smooths, of a return over many readings or of a decay
// belongs to it, not only those that jump. A level held far away stays
// unsettled; smooth motion opens none.
TEST(ImuJumpDetector, MarksTheStretchFromAJumpUntilTheStreamIsCalmAgain) {
  struct Case {
    const char *name;
    std::vector<double> values;  // after the start, then held (with noise)
    // The stretch covers every reading from the first of `values` that lies
    // farther than `tolerance` from the last value, and ends at most `slack`
    // readings after the last of them (a negative slack: it never ends). A
    // negative tolerance: no stretch.
    double tolerance;
    int slack;
  };
  const double q = 0.2;
  // 20 readings at 90, then `back` readings of the return, then q.
  const auto fault = [&](const std::function<double(int)> &returning, int back) {
    std::vector<double> v(20, 90.0);
    for (int k = 0; k < back; ++k) v.push_back(returning(k));
    v.insert(v.end(), 40, q);
    return v;
  };
  std::vector<double> decay;
  for (int k = 0; k < 100; ++k) decay.push_back(q + 90.0 * std::exp(-k / 10.0));
  decay.insert(decay.end(), 40, q);
  const std::vector<Case> cases = {
      // The return jumps too; it and three calm readings after it belong.
      {"a fault that ends at once", fault(nullptr, 0), 0.1, 4},
      {"a return through a low-pass of two readings",
       fault([&](int k) { return q + (90.0 - q) * std::exp(-(k + 1) / 2.0); }, 30), 0.1, 8},
      {"a linear return over 20 readings",
       fault([&](int k) { return 90.0 - (90.0 - q) * (k + 1) / 20.0; }, 19), 0.1, 4},
      // Its tail changes by no more than a calm stream does from one reading
      // to the next: it ends within a few tens of usual changes.
      {"a decay over 100 readings", decay, 0.5, 12},
      {"a level held far away", std::vector<double>(400, 90.0), 0.1, -1},
      {"one reading out", {q, q, 999.0, q, q}, 0.0, 4},
      {"a smooth ramp", {q, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.6}, -1.0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int tail = 4;
    const std::vector<int> unsettled = run(c.values, 0.005, tail).unsettled;
    if (c.tolerance < 0.0) {
      EXPECT_TRUE(unsettled.empty());
      continue;
    }
    // The stretch starts where the values leave the start's level.
    int first = -1, lastFar = 0;
    for (std::size_t k = 0; k < c.values.size(); ++k) {
      if (first < 0 && std::abs(c.values[k] - q) > 0.1) first = static_cast<int>(k);
      if (std::abs(c.values[k] - c.values.back()) > c.tolerance) lastFar = static_cast<int>(k);
    }
    ASSERT_FALSE(unsettled.empty());
    // One stretch, without gaps, from the jump.
    EXPECT_EQ(unsettled.back() - unsettled.front() + 1, static_cast<int>(unsettled.size()));
    EXPECT_EQ(unsettled.front(), first);
    if (c.slack < 0) {
      EXPECT_EQ(unsettled.back(), static_cast<int>(c.values.size()) + tail - 1);
    } else {
      EXPECT_GE(unsettled.back(), lastFar);
      EXPECT_LE(unsettled.back(), lastFar + c.slack);
    }
  }
}

// A real step in the motion (a turn that starts at once) opens a stretch
// too, which settles at the new level once the allowance for the motion's
// own drift reaches it. The stretch's constant level does not shrink the
// usual change: the noisy motion after it jumps once, when it starts, and
// no more.
TEST(ImuJumpDetector, StepsSettleAndStuckLevelsKeepTheUsualChange) {
  {
    SCOPED_TRACE("a real step");
    const Marked marked = run(std::vector<double>(1900, 2.2));
    EXPECT_EQ(marked.jumps, std::vector<int>{0});
    ASSERT_FALSE(marked.unsettled.empty());
    EXPECT_LT(marked.unsettled.back(), 1000) << "the stream never settled at its new level";
  }
  {
    SCOPED_TRACE("a sensor stuck for 2 s, then the noisy motion again");
    std::unique_ptr<ImuJumpDetector> detector = ImuJumpDetector::create(1e-3);
    std::mt19937 random(3);
    std::normal_distribution<double> normal(0.0, 0.005);
    std::vector<int> jumps;
    for (int i = 0; i < 1200; ++i) {
      const bool stuck = i >= 100 && i < 500;
      const Eigen::Vector3d v =
          stuck ? Eigen::Vector3d(30.0, 0.0, 9.8)
                : Eigen::Vector3d(0.2 + normal(random), normal(random), 9.8 + normal(random));
      if (detector->add(i / 200.0, v).jump) jumps.push_back(i);
    }
    EXPECT_EQ(jumps, (std::vector<int>{100, 500}));
  }
}

// Nothing jumps before the stream has shown its usual change, and a stream
// that does not change at all (a simulated sensor at rest) is held to the
// smallest change given, not to zero.
TEST(ImuJumpDetector, WarmUpAndStillStreams) {
  std::unique_ptr<ImuJumpDetector> detector = ImuJumpDetector::create(1e-2);
  int jumps = 0;
  // Wild readings during the warm-up all pass.
  for (int i = 0; i <= ImuJumpDetector::kWarmUpReadings; ++i) {
    jumps += detector->add(i * 0.005, Eigen::Vector3d(i % 2 ? 50.0 : 0.0, 0.0, 9.8)).jump;
  }
  EXPECT_EQ(jumps, 0);
  // A still stream afterwards: the usual change decays to the floor, and a
  // change of 0.1 (10 floors) is still no jump.
  std::unique_ptr<ImuJumpDetector> still = ImuJumpDetector::create(1e-2);
  int stillJumps = 0;
  for (int i = 0; i < 2000; ++i) {
    stillJumps += still->add(i * 0.005, Eigen::Vector3d(i < 1500 ? 0.0 : 0.1, 0.0, 9.8)).jump;
  }
  EXPECT_EQ(stillJumps, 0);
}

}  // namespace
}  // namespace odometry
