#include "odometry/filter/imu_spike_rejector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace odometry {
namespace {

struct Released {
  std::vector<double> times;
  std::vector<double> jumps;  // times of the readings released as jumps
};

// Readings that go on as the last value after the values of a case: a jump
// is judged by the two readings after it.
constexpr int kTail = ImuSpikeRejector::kMaxSpikeLength + 2;

// Feeds `values` (x axis; y and z carry a little noise, z also gravity) at
// 200 Hz after 100 noisy readings at 0.2 (the warm-up and a usual change
// of about 0.01), then kTail more at the last value, and collects what is
// released.
Released run(ImuSpikeRejector &rejector, const std::vector<double> &values, double noise = 0.005) {
  std::mt19937 random(7);
  std::normal_distribution<double> normal(0.0, noise);
  std::vector<double> stream(100, 0.2);
  stream.insert(stream.end(), values.begin(), values.end());
  stream.insert(stream.end(), kTail, stream.back());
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
    for (std::size_t i = 0, j = 0; i < 100 + c.values.size() + kTail; ++i) {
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

// Short genuine events pass untouched, at every common sampling rate, even
// or uneven, whatever their phase against the samples: a shock of 0.045 s
// along one accelerometer axis (A cos(2 pi u / T), which leaves velocity and
// position as they were) and a shake of 0.3 rad in 0.05 s. Their extreme
// readings jump far beyond the stream's usual change and the readings after
// a peak come back near the ones before it, but the readings on both sides
// rise and fall with it. Spikes during fast motion, where the readings
// around them move fast but smoothly, are still dropped.
TEST(ImuSpikeRejector, JudgesJumpsByTheReadingsOnBothSides) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double g = 9.81;
  struct Row {
    const char *name;
    bool gyroscope;
    // Motion up to 7 rad/s and 75 m/s^2 instead of hand-held motion.
    bool fast;
    double duration;
    // Added to the readings at u = t - t0 in [0, duration).
    std::function<Eigen::Vector3d(double)> event;
    // A spike: the first `spikeLength` readings from t0 read `spike`.
    int spikeLength;
    Eigen::Vector3d spike;
  };
  const auto shock = [&](double a) {
    return [a](double u) { return Eigen::Vector3d(a * std::cos(2.0 * kPi * u / 0.045), 0, 0); };
  };
  const Row table[] = {
      {"a shock of 4 g", false, false, 0.045, shock(4 * g), 0, {}},
      {"a shock of 8 g", false, false, 0.045, shock(8 * g), 0, {}},
      {"a shock of 12 g", false, false, 0.045, shock(12 * g), 0, {}},
      {"a shock of 20 g", false, false, 0.045, shock(20 * g), 0, {}},
      {"a shake of 0.3 rad in 0.05 s",
       true,
       false,
       0.05,
       [&](double u) {
         return Eigen::Vector3d(0, 0.3 * 2.0 * kPi / 0.05 * std::cos(2.0 * kPi * u / 0.05), 0);
       },
       0,
       {}},
      {"one gyroscope reading of 90 rad/s in a fast turn", true, true, 0.0, nullptr, 1,
       Eigen::Vector3d(90, 0, 0)},
      {"two accelerometer readings of 500 m/s^2 in fast motion", false, true, 0.0, nullptr, 2,
       Eigen::Vector3d(0, 500, 0)},
  };
  struct Sampling {
    const char *name;
    double rate, jitter;  // jitter: the largest change of an interval, in intervals
  };
  const Sampling samplings[] = {
      {"100 Hz", 100, 0},
      {"200 Hz", 200, 0},
      {"400 Hz", 400, 0},
      {"500 Hz", 500, 0},
      {"200 Hz, uneven", 200, 0.25},
  };
  for (const Row &row : table) {
    for (const Sampling &sampling : samplings) {
      for (int phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(std::string(row.name) + ", " + sampling.name + ", phase " +
                     std::to_string(phase));
        std::mt19937 random(static_cast<unsigned>(phase + 1));
        std::uniform_real_distribution<double> jitter(-sampling.jitter, sampling.jitter);
        // Noise of a small aerial vehicle's IMU at this rate.
        std::normal_distribution<double> noise(
            0.0, (row.gyroscope ? 1.7e-4 : 2e-3) * std::sqrt(sampling.rate));
        const double dt = 1.0 / sampling.rate;
        const double t0 = 1.0 + phase * dt / 4.0;
        const double speed = row.fast ? 7.0 : 1.0;
        std::unique_ptr<ImuSpikeRejector> rejector =
            row.gyroscope ? ImuSpikeRejector::create("gyroscope", "rad/s", 1e-3)
                          : ImuSpikeRejector::create("accelerometer", "m/s^2", 1e-2);
        std::vector<double> fed, spikes;
        std::vector<Eigen::Vector3d> values;
        Released out;
        std::vector<Eigen::Vector3d> releasedValues;
        int spiked = 0;
        ::testing::internal::CaptureStderr();
        for (double t = 0.0; t < 1.5; t += dt * (1.0 + jitter(random))) {
          const double w = 2.0 * kPi * 1.3 * t;
          Eigen::Vector3d v =
              row.gyroscope
                  ? Eigen::Vector3d(speed * std::sin(w), 0.5 * std::cos(0.7 * w), 0)
                  : Eigen::Vector3d(10.0 * speed * std::sin(w), 3.0 * std::cos(0.7 * w), g);
          v += Eigen::Vector3d(noise(random), noise(random), noise(random));
          if (row.event && t >= t0 && t < t0 + row.duration) v += row.event(t - t0);
          if (t >= t0 && spiked < row.spikeLength) {
            v = row.spike;
            ++spiked;
            spikes.push_back(t);
          }
          fed.push_back(t);
          values.push_back(v);
          rejector->add(t, v);
          ImuSpikeRejector::Reading r;
          while (rejector->pop(r)) {
            out.times.push_back(r.t);
            releasedValues.push_back(r.value);
          }
        }
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(warnings.find("Dropped") != std::string::npos, row.spikeLength > 0);
        // Every reading but the spike's comes out, in order and unchanged
        // (the last few may still wait for the readings after them).
        std::vector<double> expected;
        std::vector<Eigen::Vector3d> expectedValues;
        for (std::size_t i = 0; i < fed.size(); ++i) {
          if (std::find(spikes.begin(), spikes.end(), fed[i]) != spikes.end()) continue;
          expected.push_back(fed[i]);
          expectedValues.push_back(values[i]);
        }
        ASSERT_GE(out.times.size() + kTail, expected.size());
        expected.resize(out.times.size());
        expectedValues.resize(out.times.size());
        EXPECT_EQ(out.times, expected);
        EXPECT_TRUE(releasedValues == expectedValues);
        EXPECT_EQ(rejector->droppedCount(), row.spikeLength);
      }
    }
  }
}

// A jump opens an unsettled stretch that lasts until the stream is calm
// again, near where it left: every reading of an edge that a sensor's
// output filter smooths, of a return over many readings or of a decay
// belongs to it, not only those that jump. A level held far away stays
// unsettled; a real step settles once the allowance for motion reaches it.
// A dropped spike and smooth motion open none.
TEST(ImuSpikeRejector, MarksTheStretchFromAJumpUntilTheStreamIsCalmAgain) {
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
      {"a spike", {q, q, 999.0, q, q}, -1.0, 0},
      {"a smooth ramp", {q, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.6}, -1.0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ImuSpikeRejector> rejector =
        ImuSpikeRejector::create("gyroscope", "rad/s", 1e-3);
    std::mt19937 random(7);
    std::normal_distribution<double> normal(0.0, 0.005);
    std::vector<double> stream(100, q);
    stream.insert(stream.end(), c.values.begin(), c.values.end());
    stream.insert(stream.end(), kTail, stream.back());
    std::vector<int> unsettled;
    int lastReleased = -1;
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < stream.size(); ++i) {
      rejector->add(static_cast<double>(i) / 200.0,
                    Eigen::Vector3d(stream[i] + normal(random), normal(random), normal(random)));
      ImuSpikeRejector::Reading r;
      while (rejector->pop(r)) {
        lastReleased = static_cast<int>(std::lround(r.t * 200.0)) - 100;
        if (r.unsettled) unsettled.push_back(lastReleased);
      }
    }
    ::testing::internal::GetCapturedStderr();
    if (c.tolerance < 0.0) {
      EXPECT_TRUE(unsettled.empty());
      continue;
    }
    int lastFar = 0;
    for (std::size_t k = 0; k < c.values.size(); ++k) {
      if (std::abs(c.values[k] - c.values.back()) > c.tolerance) lastFar = static_cast<int>(k);
    }
    ASSERT_FALSE(unsettled.empty());
    // One stretch, without gaps, from the jump.
    EXPECT_EQ(unsettled.back() - unsettled.front() + 1, static_cast<int>(unsettled.size()));
    EXPECT_EQ(unsettled.front(), 0);
    if (c.slack < 0) {
      EXPECT_EQ(unsettled.back(), lastReleased);
    } else {
      EXPECT_GE(unsettled.back(), lastFar);
      EXPECT_LE(unsettled.back(), lastFar + c.slack);
    }
  }
}

// A real step in the motion (a turn that starts at once) opens a stretch
// too, which settles at the new level once the allowance for the motion's
// own drift reaches it: the stream is not held for faulty forever.
TEST(ImuSpikeRejector, ARealStepSettlesAtItsNewLevel) {
  std::unique_ptr<ImuSpikeRejector> rejector = ImuSpikeRejector::create("gyroscope", "rad/s", 1e-3);
  std::mt19937 random(3);
  std::normal_distribution<double> normal(0.0, 0.005);
  int unsettled = 0, settledAfter = -1;
  for (int i = 0; i < 2000; ++i) {
    const double x = i < 100 ? 0.2 : 2.2;
    rejector->add(i / 200.0, Eigen::Vector3d(x + normal(random), normal(random), normal(random)));
    ImuSpikeRejector::Reading r;
    while (rejector->pop(r)) {
      const int k = static_cast<int>(std::lround(r.t * 200.0));
      if (r.unsettled) {
        ++unsettled;
      } else if (k > 100 && settledAfter < 0) {
        settledAfter = k - 100;
      }
    }
  }
  EXPECT_GT(unsettled, 0);
  EXPECT_GT(settledAfter, 0);
  EXPECT_LT(settledAfter, 1000) << "the stream never settled at its new level";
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
