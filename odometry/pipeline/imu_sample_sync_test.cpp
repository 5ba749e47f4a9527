#include "odometry/pipeline/imu_sample_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parameters/parameters.h"

namespace odometry {
namespace {

Eigen::Vector3d value(double v) { return Eigen::Vector3d(v, -v, 2 * v); }

struct Pairing {
  double gyroscope;
  std::vector<double> accelerometers;
  double chosen;         // accelerometer time paired with the gyroscope reading
  double nextGyroscope;  // a later gyroscope reading ...
  double nextChosen;     // ... and the accelerometer time it gets (what stayed queued)
};

// The accelerometer reading nearest the gyroscope reading follows it (the
// earlier on a tie); older ones are dropped for good, the chosen one and
// later ones stay for the next samples.
TEST(ImuSampleSync, PairsEachGyroscopeReadingWithTheNearestAccelerometerReading) {
  const std::vector<Pairing> table = {
      // A tie goes to the earlier reading; both stay queued.
      {1.0, {0.75, 1.25}, 0.75, 1.0, 0.75},
      // 0.5 is dropped, 1.0625 is nearer than 0.875; 0.875 stays queued.
      {1.0, {0.5, 0.875, 1.0625}, 1.0625, 0.9, 0.875},
      // The reading just before wins when nearer.
      {1.0, {0.2, 0.4, 0.98, 1.2}, 0.98, 0.99, 0.98},
      // Exactly at the gyroscope time.
      {1.0, {0.9, 1.0, 1.1}, 1.0, 1.08, 1.1},
  };
  for (const Pairing &row : table) {
    SCOPED_TRACE("gyroscope at " + std::to_string(row.gyroscope));
    Parameters parameters;
    parameters.odometry.imuReorderSamples = 1;
    auto sync = ImuSampleSync::create(parameters);
    for (double t : row.accelerometers) sync->addFollower(t, value(t));
    sync->addLeader(row.gyroscope, value(10.0));
    ImuSample s;
    ASSERT_TRUE(sync->popSynced(s));
    EXPECT_EQ(s.time, row.gyroscope);
    EXPECT_EQ(s.gyroscope, value(10.0));
    EXPECT_EQ(s.accelerometerTime, row.chosen);
    EXPECT_EQ(s.accelerometer, value(row.chosen));
    sync->addLeader(row.nextGyroscope, value(11.0));
    ASSERT_TRUE(sync->popSynced(s));
    EXPECT_EQ(s.accelerometerTime, row.nextChosen);
    EXPECT_FALSE(sync->popSynced(s));
  }
}

// The jump detector's marks go with each reading into the sample that takes
// it; an accelerometer reading dropped before any sample took it hands its
// marks to the next sample, and one that serves several samples gives its
// jump to the first only. A reading's marks never reach a sample twice.
TEST(ImuSampleSync, MarksGoWithTheirReadings) {
  Parameters parameters;
  parameters.odometry.imuReorderSamples = 1;
  auto sync = ImuSampleSync::create(parameters);
  const ImuSampleSync::Marks none, jump{true, true}, unsettled{false, true};
  // Accelerometer readings at 0.1 (a jump, dropped unseen: nearer ones
  // follow), 0.2, 0.3, 1.0 (a jump); gyroscope readings at 0.3 (unmarked:
  // only the dropped reading marks its sample), 0.31 and 0.32 (both nearest
  // the reading at 0.3), then 0.9 (unsettled) and 0.95 (both nearest the one
  // at 1.0).
  sync->addFollower(0.1, value(0.1), jump);
  sync->addFollower(0.2, value(0.2), none);
  sync->addFollower(0.3, value(0.3), none);
  sync->addFollower(1.0, value(1.0), jump);
  struct Expected {
    double time;
    ImuSampleSync::Marks gyroscope;
    bool jump;
    unsigned char bits;
  };
  const Expected expected[] = {
      {0.3, none, true, ImuSample::kAccelerometerBit},
      {0.31, none, false, 0},
      {0.32, none, false, 0},
      {0.9, unsettled, true, ImuSample::kGyroscopeBit | ImuSample::kAccelerometerBit},
      {0.95, none, false, ImuSample::kAccelerometerBit},
  };
  for (const Expected &e : expected) {
    SCOPED_TRACE(e.time);
    sync->addLeader(e.time, value(e.time), e.gyroscope);
    ImuSample s;
    ASSERT_TRUE(sync->popSynced(s));
    EXPECT_EQ(s.jump, e.jump);
    EXPECT_EQ(s.unsettled, e.bits);
  }
}

TEST(ImuSampleSync, ReleasesOnlyWhenEnoughReadingsAreQueued) {
  Parameters parameters;  // imuReorderSamples 15
  auto sync = ImuSampleSync::create(parameters);
  ImuSample s;
  s.time = -7.0;
  sync->addFollower(0.0, value(0.0));
  sync->addFollower(1.0, value(1.0));
  for (int k = 0; k < 14; ++k) {
    sync->addLeader(0.01 * k, value(k));
    EXPECT_FALSE(sync->popSynced(s));
  }
  EXPECT_EQ(s.time, -7.0);  // untouched
  sync->addLeader(0.14, value(14));
  ASSERT_TRUE(sync->popSynced(s));
  EXPECT_EQ(s.time, 0.0);
  EXPECT_FALSE(sync->popSynced(s));

  // Accelerometer readings all older than the oldest gyroscope reading:
  // nothing until a later one arrives.
  auto late = ImuSampleSync::create(parameters);
  late->addFollower(0.0, value(0.0));
  late->addFollower(0.5, value(0.5));
  for (int k = 0; k < 20; ++k) late->addLeader(1.0 + 0.01 * k, value(k));
  EXPECT_FALSE(late->popSynced(s));
  late->addFollower(1.02, value(1.02));
  ASSERT_TRUE(late->popSynced(s));
  EXPECT_EQ(s.time, 1.0);
  EXPECT_EQ(s.accelerometerTime, 1.02);
}

TEST(ImuSampleSync, OutOfOrderReadingsAreReleasedInTimeOrder) {
  Parameters parameters;
  parameters.odometry.imuReorderSamples = 3;
  auto sync = ImuSampleSync::create(parameters);
  for (double t : {0.0, 0.5, 1.0}) sync->addFollower(t, value(t));
  for (double t : {0.3, 0.1, 0.2, 0.4}) sync->addLeader(t, value(t));
  std::vector<double> times;
  ImuSample s;
  while (sync->popSynced(s)) times.push_back(s.time);
  EXPECT_EQ(times, (std::vector<double>{0.1, 0.2}));
}

// The Part's warning on every reading beyond 2 x 15 + 500; at the cap the
// oldest reading is dropped so that a missing partner stream cannot exhaust
// memory.
TEST(ImuSampleSync, LongQueuesWarnAndAreCapped) {
  Parameters parameters;
  auto sync = ImuSampleSync::create(parameters);
  for (int k = 0; k < 530; ++k) sync->addLeader(k, value(k));
  ::testing::internal::CaptureStderr();
  sync->addLeader(530, value(530));
  sync->addLeader(531, value(531));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Long sample sync leader queue 531\n"
            "Orvandel WARN: Long sample sync leader queue 532\n");

  ::testing::internal::CaptureStderr();
  for (std::size_t k = 532; k < ImuSampleSync::kQueueCap + 10; ++k) {
    sync->addLeader(static_cast<double>(k), value(1.0));
  }
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("leader queue 100000\n"), std::string::npos);
  EXPECT_EQ(warnings.find("leader queue 100001"), std::string::npos);
  // The oldest readings went: the first one released is reading 10.
  sync->addFollower(1e9, value(0.0));
  sync->addFollower(2e9, value(0.0));
  ImuSample s;
  ASSERT_TRUE(sync->popSynced(s));
  EXPECT_EQ(s.time, 10.0);
}

}  // namespace
}  // namespace odometry
