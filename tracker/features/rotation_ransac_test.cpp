#include "tracker/features/rotation_ransac.h"

#include <gtest/gtest.h>

#include <cmath>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"

namespace tracker {
namespace {

using Ray = Eigen::Vector3d;

// A camera whose pixel (k, 0) unprojects to the k-th ray of a table, so that a
// test sets the rays, and with them the dot products of the agreement test,
// bit for bit.
class RayTableCamera : public Camera {
 public:
  explicit RayTableCamera(std::vector<Ray> rays) : rays_(std::move(rays)) {}

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    ray = rays_.at(static_cast<std::size_t>(pixel.x()));
    return true;
  }
  bool isValidPixel(const Eigen::Vector2d &) const override { return true; }
  bool rayToPixel(const Eigen::Vector3d &, Eigen::Vector2d &, Jacobian *) const override {
    return false;
  }
  double getFocalLength() const override { return 1.0; }
  void getImageSize(int &width, int &height) const override {
    width = static_cast<int>(rays_.size());
    height = 1;
  }
  CameraModelDefinition getModelDefinition() const override { return {}; }
  Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }

 private:
  std::vector<Ray> rays_;
};

// Tracks given by their rays in the first and the second frame.
struct Tracks {
  std::vector<Ray> a, b;

  void add(const Ray &first, const Ray &second) {
    a.push_back(first);
    b.push_back(second);
  }

  struct Outcome {
    std::vector<std::int32_t> statuses;
    std::uint64_t inlierCount = 0;
  };

  Outcome estimate(const odometry::Parameters &parameters, std::mt19937 &generator) const {
    std::vector<Feature::Point> points;
    for (std::size_t k = 0; k < a.size(); ++k) points.push_back({static_cast<float>(k), 0.0f});
    const RayTableCamera cameraA(a), cameraB(b);
    Outcome outcome;
    outcome.statuses.assign(a.size(), 0);
    RotRansac::build(parameters)
        ->estimate(points, points, cameraA, cameraB, outcome.statuses, outcome.inlierCount,
                   generator);
    return outcome;
  }
};

constexpr std::int32_t kIn = static_cast<std::int32_t>(TrackStatus::TRACKED);
constexpr std::int32_t kOut = static_cast<std::int32_t>(TrackStatus::RANSAC);

// The cosine threshold as the estimator computes it: degrees to radians in
// double, then the cosine in single precision.
float cosineThreshold(const odometry::Parameters &parameters) {
  return std::cos(static_cast<float>(
      static_cast<double>(parameters.tracker.rotationRansacThreshold) * M_PI / 180.0));
}

// A track whose second ray makes exactly the threshold angle with its first
// (dot product equal to the cosine threshold) agrees with the rotation.
TEST(RotationRansacTest, TrackExactlyAtTheThresholdIsAnInlier) {
  const odometry::Parameters parameters;
  const float c = cosineThreshold(parameters);
  const float s = std::sqrt(1.0f - c * c);
  Tracks tracks;
  // Rays that stay put: every sample of two of them fits the identity exactly.
  for (int i = 0; i < 3; ++i) {
    tracks.add(Ray::UnitX(), Ray::UnitX());
    tracks.add(Ray::UnitY(), Ray::UnitY());
  }
  // The optical axis seen at exactly the threshold angle, tilted four ways.
  // Opposite tilts cancel in the final fit, so the identity stays exact; any
  // rotation that moves the axis loses at least two of them.
  tracks.add(Ray::UnitZ(), Ray(s, 0, c));
  tracks.add(Ray::UnitZ(), Ray(-s, 0, c));
  tracks.add(Ray::UnitZ(), Ray(0, s, c));
  tracks.add(Ray::UnitZ(), Ray(0, -s, c));
  // Twice the threshold angle. (A track only a rounding step beyond the
  // threshold would not do: a rotation that moves the axis by a rounding step
  // keeps it together with all four tilts above.)
  tracks.add(Ray::UnitZ(), Ray(0, 2.0f * s * c, 2.0f * c * c - 1.0f));

  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 generator(seed);
    const Tracks::Outcome outcome = tracks.estimate(parameters, generator);
    EXPECT_EQ(outcome.statuses,
              (std::vector<std::int32_t>{kIn, kIn, kIn, kIn, kIn, kIn, kIn, kIn, kIn, kIn, kOut}))
        << "seed " << seed;
    EXPECT_EQ(outcome.inlierCount, 10u) << "seed " << seed;
  }
}

// With two tracks both draws of an iteration often name the same track; such
// an iteration fits nothing but still counts, and each iteration takes two
// outputs of the generator.
TEST(RotationRansacTest, TwoTracks) {
  const odometry::Parameters parameters;
  const std::int64_t iterations = parameters.tracker.rotationRansacIterations;
  ASSERT_GT(iterations, 0);

  // Explained by a rotation (here the identity): the loop ends at the first
  // iteration that draws two different tracks.
  Tracks rotation;
  rotation.add(Ray::UnitX(), Ray::UnitX());
  rotation.add(Ray::UnitY(), Ray::UnitY());
  int degenerateFirstDraws = 0;
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    std::mt19937 generator(seed), replay(seed);
    int used = 0;
    while (used < iterations) {
      const std::uint64_t g1 = replay(), g2 = replay();
      ++used;
      if (g1 % 2 != g2 % 2) break;
    }
    degenerateFirstDraws += used > 1;
    const Tracks::Outcome outcome = rotation.estimate(parameters, generator);
    EXPECT_EQ(outcome.statuses, (std::vector<std::int32_t>{kIn, kIn})) << "seed " << seed;
    EXPECT_EQ(outcome.inlierCount, 2u) << "seed " << seed;
    EXPECT_TRUE(generator == replay) << "seed " << seed << ": " << used << " iterations expected";
  }
  EXPECT_GT(degenerateFirstDraws, 0) << "no seed started with a degenerate draw";

  // Not explained by any rotation (the rays turn 90 degrees apart into 45):
  // no sample beats zero agreeing tracks, every iteration runs, and the
  // rotation fitted from the first two tracks rejects both.
  Tracks none;
  none.add(Ray::UnitX(), Ray::UnitX());
  none.add(Ray::UnitY(), Ray(1, 1, 0).normalized());
  std::mt19937 generator(5), replay(5);
  replay.discard(static_cast<unsigned long long>(2 * iterations));
  const Tracks::Outcome outcome = none.estimate(parameters, generator);
  EXPECT_EQ(outcome.statuses, (std::vector<std::int32_t>{kOut, kOut}));
  EXPECT_EQ(outcome.inlierCount, 0u);
  EXPECT_TRUE(generator == replay);
}

// Fewer than two tracks fit no rotation: nothing is read past the rays and
// nothing is drawn (no division by a count of zero); the lone track is not
// confirmed by any model, so it is an outlier, as the two-view test rejects
// groups too small for it.
TEST(RotationRansacTest, FewerThanTwoTracksFitNothing) {
  const odometry::Parameters parameters;
  Tracks one;
  one.add(Ray::UnitX(), Ray::UnitX());
  std::mt19937 generator(3), untouched(3);
  const Tracks::Outcome single = one.estimate(parameters, generator);
  EXPECT_EQ(single.statuses, (std::vector<std::int32_t>{kOut}));
  EXPECT_EQ(single.inlierCount, 0u);
  EXPECT_TRUE(generator == untouched);

  const Tracks none;
  const Tracks::Outcome empty = none.estimate(parameters, generator);
  EXPECT_TRUE(empty.statuses.empty());
  EXPECT_EQ(empty.inlierCount, 0u);
  EXPECT_TRUE(generator == untouched);
}

}  // namespace
}  // namespace tracker
