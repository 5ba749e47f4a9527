#include "odometry/visual_update/geometry_change_lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace odometry {
namespace {

// Random poses: the lanes are plain arithmetic on the matrices, so any
// entries will do, now and then a signed zero, whose sign a sum of products
// in another order would change.
class RandomCamera {
 public:
  explicit RandomCamera(uint64_t seed) : random_(seed) {}

  TrailCameraPose operator()(bool withZeros) {
    TrailCameraPose c;
    for (int e = 0; e < 9; ++e) c.worldToCamera.data()[e] = draw(withZeros);
    for (Eigen::Matrix3d &D : c.rotationDerivatives) {
      for (int e = 0; e < 9; ++e) D.data()[e] = draw(withZeros);
    }
    for (int r = 0; r < 3; ++r) {
      c.center(r) = draw(withZeros);
      c.imuToCameraTranslation(r) = draw(withZeros);
    }
    return c;
  }

 private:
  double draw(bool withZeros) {
    if (withZeros && pick_(random_) < 0.25) return pick_(random_) < 0.5 ? 0.0 : -0.0;
    return normal_(random_) * std::exp(2.0 * normal_(random_));
  }

  std::mt19937_64 random_;
  std::normal_distribution<double> normal_;
  std::uniform_real_distribution<double> pick_{0.0, 1.0};
};

bool sameLanes(const GeometryLanes &a, const GeometryLanes &b) {
  for (int r = 0; r < 12; ++r) {
    for (int l = 0; l < kEntryLanes; ++l) {
      if (std::memcmp(&a.rows[r][l], &b.rows[r][l], sizeof(double)) != 0) return false;
    }
  }
  return true;
}

// Every path against the Eigen expressions of the portable one, bit for bit.
TEST(GeometryChangeLanes, EveryPathGivesThePortableBits) {
  RandomCamera random(7);
  for (int trial = 0; trial < 3000; ++trial) {
    const bool withZeros = trial % 3 == 0;
    const TrailCameraPose anchor = random(withZeros);
    const TrailCameraPose camera = random(withZeros);
    const AnchorChanges changes(anchor);
    const Eigen::Vector3d baseline = anchor.center - camera.center;
    GeometryLanes portable, dispatched, wide;
    entryGeometryChangesPortable(changes, camera, baseline, portable);
    entryGeometryChanges(changes, camera, baseline, dispatched);
    ASSERT_TRUE(sameLanes(portable, dispatched)) << "trial " << trial;
    if (!entryGeometryChangesHasWidePath()) continue;
    entryGeometryChangesWide(changes, camera, baseline, wide);
    ASSERT_TRUE(sameLanes(portable, wide)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace odometry
