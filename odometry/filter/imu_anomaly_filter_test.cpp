#include "odometry/filter/imu_anomaly_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

using Eigen::Vector3d;

std::vector<Vector3d> drain(ImuAnomalyFilter &filter) {
  std::vector<Vector3d> out;
  double t;
  Vector3d v;
  while (filter.popSample(t, v)) out.push_back(v);
  return out;
}

struct SpikeCase {
  const char *name;
  double threshold;
  std::uint64_t count;
  std::vector<Vector3d> readings;
  // Readings delivered after each addSample, in order.
  std::vector<std::vector<Vector3d>> deliveredAfter;
};

TEST(ImuAnomalyFilter, Tables) {
  const Vector3d zero(0, 0, 0), spike(5, 0, 0), near(0, 0, 0.1), edge(0.5, 0, 0);
  const std::vector<SpikeCase> cases = {
      {"spike dropped", 0.5, 2, {zero, spike, near}, {{zero}, {}, {near}}},
      {"jump accepted",
       0.5,
       2,
       {zero, spike, spike, spike},
       {{zero}, {}, {}, {spike, spike, spike}}},
      {"threshold is not a jump", 0.5, 2, {zero, edge}, {{zero}, {edge}}},
      {"threshold zero", 0.0, 1, {zero, zero, near, zero}, {{zero}, {zero}, {}, {zero}}},
      {"count zero accepts at once", 0.5, 0, {zero, spike, zero}, {{zero}, {spike}, {zero}}},
  };
  for (const SpikeCase &c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = ImuAnomalyFilter::create(c.threshold, c.count);
    for (size_t k = 0; k < c.readings.size(); ++k) {
      filter->addSample(0.01 * k, c.readings[k]);
      EXPECT_EQ(drain(*filter), c.deliveredAfter[k]) << "after reading " << k;
    }
  }
}

// A reading that is not a number, or infinite, is never delivered and never
// becomes the reading that later ones are compared with: the spike after it
// is still held and dropped.
TEST(ImuAnomalyFilter, DropsNonFiniteReadings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Vector3d zero(0, 0, 0), spike(5, 0, 0), near(0, 0, 0.1);
  for (const Vector3d &bad : {Vector3d(nan, 0, 0), Vector3d(0, inf, 0), Vector3d(0, 0, -inf)}) {
    SCOPED_TRACE(bad.transpose());
    auto filter = ImuAnomalyFilter::create(0.5, 2);
    filter->addSample(0.00, zero);
    EXPECT_EQ(drain(*filter), std::vector<Vector3d>{zero});
    filter->addSample(0.01, bad);
    EXPECT_TRUE(drain(*filter).empty());
    filter->addSample(0.02, spike);
    EXPECT_TRUE(drain(*filter).empty());
    filter->addSample(0.03, near);
    EXPECT_EQ(drain(*filter), std::vector<Vector3d>{near});
  }
  // Not even as the very first reading.
  auto filter = ImuAnomalyFilter::create(0.5, 2);
  filter->addSample(0.0, Vector3d(nan, nan, nan));
  filter->addSample(0.1, zero);
  EXPECT_EQ(drain(*filter), std::vector<Vector3d>{zero});
}

TEST(ImuAnomalyFilter, HoldsEarlierReadingsWhileSuspicious) {
  auto filter = ImuAnomalyFilter::create(0.5, 2);
  filter->addSample(1.0, Vector3d::Zero());
  filter->addSample(2.0, Vector3d(0.1, 0, 0));
  filter->addSample(3.0, Vector3d(9, 0, 0));
  double t = -1;
  Vector3d v(7, 7, 7);
  EXPECT_FALSE(filter->popSample(t, v));
  EXPECT_EQ(t, -1);
  EXPECT_EQ(v, Vector3d(7, 7, 7));
  filter->addSample(4.0, Vector3d(0.2, 0, 0));  // the spike is dropped
  std::vector<double> times;
  while (filter->popSample(t, v)) times.push_back(t);
  EXPECT_EQ(times, (std::vector<double>{1.0, 2.0, 4.0}));
}

TEST(ImuAnomalyFilter, RefusesCountsThatWouldHoldWithoutBound) {
  // A negative count widened to 64 bits must not let the suspect queue grow.
  const std::uint64_t widened = static_cast<std::uint32_t>(-1);
  EXPECT_THROW(ImuAnomalyFilter::create(0.5, widened), std::invalid_argument);
  EXPECT_NO_THROW(ImuAnomalyFilter::create(0.5, ImuAnomalyFilter::kMaxPersistenceCount));
  EXPECT_THROW(ImuAnomalyFilter::create(0.5, ImuAnomalyFilter::kMaxPersistenceCount + 1),
               std::invalid_argument);
  // Long but meaningful holds of a fast IMU (half a second at 4 kHz) are fine.
  EXPECT_NO_THROW(ImuAnomalyFilter::create(0.5, 2000));
}

}  // namespace
}  // namespace odometry
