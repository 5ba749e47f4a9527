// The modules of the ICP chain one by one: data filters, matcher, outlier
// filters, error minimisers with their covariance, transformation checkers,
// the rigid transformation and the chain's loop.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <random>

#include "slam/registration/data_points_filter.h"
#include "slam/registration/error_minimizer.h"
#include "slam/registration/icp_chain.h"
#include "slam/registration/icp_errors.h"
#include "slam/registration/icp_matching.h"
#include "slam/registration/point_kd_tree.h"
#include "slam/registration/registration_test_helpers.h"
#include "slam/registration/rigid_transformation.h"
#include "slam/registration/transformation_checker.h"

namespace slam {
namespace {

// Builds a cloud of positions only, with normals left unset, for tests that need bare points.
IcpPoints pointsOf(const std::vector<Eigen::Vector3f> &positions) {
  IcpPoints cloud;
  cloud.positions.resize(3, static_cast<Eigen::Index>(positions.size()));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    cloud.positions.col(static_cast<Eigen::Index>(i)) = positions[i];
  }
  return cloud;
}

// Copies a test cloud together with its normals and marks them present, so modules that require
// normals can run on it.
IcpPoints pointsOf(const util::PointCloud &input) {
  IcpPoints cloud = pointsOf(input.points);
  cloud.normals.resize(3, cloud.size());
  for (Eigen::Index i = 0; i < cloud.size(); ++i) {
    cloud.normals.col(i) = input.normals[static_cast<std::size_t>(i)];
  }
  cloud.hasNormals = true;
  return cloud;
}

// For each surviving point, gives the index of the first input point with exactly equal
// coordinates, in the survivors' order. The tests rely on filters copying kept coordinates
// exactly.
std::vector<Eigen::Index> keptPositions(const IcpPoints &before, const IcpPoints &after) {
  std::vector<Eigen::Index> kept;
  for (Eigen::Index j = 0; j < after.size(); ++j) {
    for (Eigen::Index i = 0; i < before.size(); ++i) {
      if (before.positions.col(i) == after.positions.col(j)) {
        kept.push_back(i);
        break;
      }
    }
  }
  return kept;
}

// Builds a rigid transform from a rotation vector (axis times angle in radians) and a translation.
// A zero vector leaves the identity rotation, which avoids dividing by a zero angle.
Eigen::Matrix4f motion(const Eigen::Vector3f &rotationVector, const Eigen::Vector3f &translation) {
  Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
  const float angle = rotationVector.norm();
  if (angle > 0.0f) {
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisf(angle, rotationVector / angle).toRotationMatrix();
  }
  m.topRightCorner<3, 1>() = translation;
  return m;
}

// Each case lists the input indices expected to survive, in order, so the expectation also checks
// that survivors keep their input order.
TEST(OctreeGridFilterTest, KeepsTheFirstPointOfEachCell) {
  struct Case {
    const char *name;
    std::vector<Eigen::Vector3f> points;
    float maxSize;
    std::vector<Eigen::Index> kept;
  };
  const Case cases[] = {
      {"empty", {}, 0.1f, {}},
      {"one point", {{1, 2, 3}}, 0.1f, {0}},
      {"cube smaller than a cell", {{0, 0, 0}, {0.05f, 0, 0}, {0, 0.05f, 0.05f}}, 0.1f, {0}},
      // A 0.4 m cube halves into 0.1 m cells: 0.0 and 0.05 share one.
      {"row of points",
       {{0, 0, 0}, {0.05f, 0, 0}, {0.12f, 0, 0}, {0.25f, 0, 0}, {0.4f, 0, 0}},
       0.1f,
       {0, 2, 3, 4}},
      // The 1.0 m cube halves to 0.125 m cells: 0.0 and 0.1 share a cell
      // even though 0.1 apart.
      {"cells are cube halvings", {{0, 0, 0}, {0.1f, 0, 0}, {1.0f, 0, 0}}, 0.2f, {0, 2}},
      {"order kept", {{1, 1, 1}, {0, 0, 0}, {1.01f, 1, 1}, {0.01f, 0, 0}}, 0.1f, {0, 1}},
      {"non-finite points dropped", {{0, 0, 0}, {NAN, 0, 0}, {1, 0, 0}}, 0.1f, {0, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const IcpPoints before = pointsOf(c.points);
    IcpPoints after = before;
    createOctreeGridFilter(c.maxSize)->filter(after);
    EXPECT_EQ(keptPositions(before, after), c.kept);
  }
}

// Each surviving normal is compared with the input normal at the matched index, so a filter that
// reordered positions without their normals would fail; the size bounds show that the 0.2 m grid
// really thinned the cloud.
TEST(OctreeGridFilterTest, KeepsNormalsWithTheirPoints) {
  IcpPoints cloud = pointsOf(registration_test::roomCloud(20000));
  const IcpPoints before = cloud;
  createOctreeGridFilter(0.2f)->filter(cloud);
  ASSERT_TRUE(cloud.hasNormals);
  ASSERT_EQ(cloud.normals.cols(), cloud.size());
  EXPECT_LT(cloud.size(), before.size() / 2);
  EXPECT_GT(cloud.size(), 1000);
  const std::vector<Eigen::Index> kept = keptPositions(before, cloud);
  ASSERT_EQ(static_cast<Eigen::Index>(kept.size()), cloud.size());
  for (Eigen::Index j = 0; j < cloud.size(); ++j) {
    EXPECT_EQ(cloud.normals.col(j), before.normals.col(kept[static_cast<std::size_t>(j)]));
  }
}

// Only point 0's normal is checked, by absolute value because its sign is not fixed. A zero normal
// is expected when the count or the reach leaves too few neighbours.
TEST(SurfaceNormalFilterTest, NormalsFromNeighbours) {
  struct Case {
    const char *name;
    std::vector<Eigen::Vector3f> points;
    int knn;
    float maxDistance;
    Eigen::Vector3f expected;  // of point 0, up to sign
  };
  const std::vector<Eigen::Vector3f> floorPatch = {
      {0, 0, 0}, {0.05f, 0, 0}, {0, 0.05f, 0}, {0.05f, 0.05f, 0}, {-0.05f, 0, 0}, {0, -0.05f, 0}};
  const std::vector<Eigen::Vector3f> wallPatch = {
      {0, 0, 0}, {0, 0.05f, 0}, {0, 0, 0.05f}, {0, 0.05f, 0.05f}, {0, -0.05f, 0}, {0, 0, -0.05f}};
  const Case cases[] = {
      {"floor", floorPatch, 7, 0.1f, {0, 0, 1}},
      {"wall", wallPatch, 7, 0.1f, {1, 0, 0}},
      // Only the point itself within reach.
      {"too few neighbours in reach", floorPatch, 7, 0.04f, {0, 0, 0}},
      {"too few neighbours asked for", floorPatch, 2, 0.1f, {0, 0, 0}},
      {"isolated point", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, 7, 0.5f, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IcpPoints cloud = pointsOf(c.points);
    createSurfaceNormalFilter(c.knn, c.maxDistance)->filter(cloud);
    ASSERT_TRUE(cloud.hasNormals);
    ASSERT_EQ(cloud.normals.cols(), cloud.size());
    EXPECT_LT((cloud.normals.col(0).cwiseAbs() - c.expected).norm(), 1e-5f);
  }
}

TEST(NormalOrientationTest, NormalsFaceTheSensorAndPointsWithoutOneGo) {
  IcpPoints cloud = pointsOf({{0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {1, 1, 2}});
  cloud.normals.resize(3, 4);
  cloud.normals << 0, 0, 0, NAN,  //
      0, 0, 0, 0,                 //
      1, -1, 0, 1;
  cloud.hasNormals = true;
  // Observation directions run from each point to the sensor at the origin: point (1, 0, 2) gets
  // (-1, 0, -2).
  createObservationDirectionFilter()->filter(cloud);
  ASSERT_TRUE(cloud.hasObservationDirections);
  EXPECT_EQ(cloud.observationDirections.col(1), Eigen::Vector3f(-1, 0, -2));
  createOrientNormalsFilter()->filter(cloud);
  // The sensor is at the origin, in front of the points: normals face -z.
  EXPECT_EQ(cloud.normals.col(0), Eigen::Vector3f(0, 0, -1));
  EXPECT_EQ(cloud.normals.col(1), Eigen::Vector3f(0, 0, -1));

  // Removing a column shifts the later ones down, so (1, 1, 2) moves from column 3 to column 2,
  // and the observation directions are cut to match.
  createRemovePointsWithoutNormalsFilter()->filter(cloud);
  // (0, 0, 0) goes; a normal with a NaN component stays.
  ASSERT_EQ(cloud.size(), 3);
  EXPECT_EQ(cloud.positions.col(2), Eigen::Vector3f(1, 1, 2));
  EXPECT_TRUE(std::isnan(cloud.normals(0, 2)));
  EXPECT_EQ(cloud.observationDirections.cols(), 3);

  // A cloud with no normals at all stops the process with the logged message; the filter does not
  // throw.
  IcpPoints withoutNormals = pointsOf({{0, 0, 1}});
  EXPECT_DEATH(createRemovePointsWithoutNormalsFilter()->filter(withoutNormals),
               "Orvandel ERROR: RemovePointsWithoutNormalsDataPointsFilter: normals not found in "
               "descriptors.");
}

TEST(SpectralDecompositionFilterTest, NormalsAndAtMostTheGivenNumberOfPoints) {
  util::PointCloud room = registration_test::roomCloud(30000);
  IcpPoints cloud = pointsOf(room.points);
  // The third argument caps the point count: 30,000 room points must come out as exactly 5,000.
  createSpectralDecompositionFilter(10, 0.2f, 5000)->filter(cloud);
  ASSERT_EQ(cloud.size(), 5000);
  ASSERT_TRUE(cloud.hasNormals);
  // The room's surfaces are axis-aligned planes, and the normals face the
  // sensor at the origin.
  int aligned = 0;
  // More than 90 percent of normals must lie within about 8 degrees of an axis (a largest
  // component above 0.99). Every normal must face the origin, meaning a non-positive dot product
  // with its position.
  for (Eigen::Index i = 0; i < cloud.size(); ++i) {
    if (cloud.normals.col(i).cwiseAbs().maxCoeff() > 0.99f) ++aligned;
    EXPECT_LE(cloud.normals.col(i).dot(cloud.positions.col(i)), 0.0f);
  }
  EXPECT_GT(aligned, 4500);

  // Below the cap the cloud is not thinned down to it: of 3,000 points at most 99 may go.
  IcpPoints small = pointsOf(registration_test::roomCloud(3000).points);
  createSpectralDecompositionFilter(10, 0.3f, 5000)->filter(small);
  EXPECT_GT(small.size(), 2900);
  EXPECT_LE(small.size(), 3000);
}

// With a 0.2 m reach, (0.9, 0.05, 0) pairs with (1, 0, 0) at 0.01 + 0.0025 = 0.0125. (0.5, 0.5, 0)
// is about 0.71 m from every reference point and stays unmatched. (0.02, 0, 0.01) pairs with the
// origin at 0.0004 + 0.0001 = 0.0005.
TEST(KdTreeMatcherTest, NearestWithinReach) {
  const IcpPoints reference = pointsOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  const IcpPoints reading = pointsOf({{0.9f, 0.05f, 0}, {0.5f, 0.5f, 0}, {0.02f, 0, 0.01f}});
  const auto matcher = createKdTreeMatcher(0.2f);
  matcher->init(reference);
  IcpMatches matches;
  matcher->findClosests(reading, matches);
  EXPECT_EQ(matches.ids, Eigen::Vector3i(1, -1, 0));
  EXPECT_NEAR(matches.squaredDistances(0), 0.0125f, 1e-6f);
  EXPECT_TRUE(std::isinf(matches.squaredDistances(1)));
  EXPECT_NEAR(matches.squaredDistances(2), 0.0005f, 1e-7f);
}

// Starting guesses and the cell grid only speed the search up: the answer
// is the brute-force nearest point below the bound, whatever the guess.
TEST(KdTreeMatcherTest, GuessesDoNotChangeTheAnswer) {
  const IcpPoints room = pointsOf(registration_test::roomCloud(5000));
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::uniform_int_distribution<int> anyPoint(0, static_cast<int>(room.size()) - 1);
  // The bound is a squared distance, 15 cm squared. A match exists only when it is strictly below
  // the bound, which is also how `exists` is decided.
  const float bound = 0.15f * 0.15f;
  const PointKdTree plain(room.positions);
  // Built with 0.075, half of a 0.15 m reach, as the matcher itself would build it.
  const PointKdTree gridded(room.positions, 0.075f);
  for (int q = 0; q < 2000; ++q) {
    const Eigen::Vector3f query = room.positions.col(anyPoint(random)) +
                                  Eigen::Vector3f(noise(random), noise(random), noise(random));
    float expected = bound;
    for (Eigen::Index i = 0; i < room.size(); ++i) {
      expected = std::min(expected, (room.positions.col(i) - query).squaredNorm());
    }
    const bool exists = expected < bound;
    // No guess, a random guess, the answer's neighbourhood as a guess.
    int nearby = -1;
    float unused = 0.0f;
    // The plain tree's own answer, or -1 when there is none, serves as the third guess.
    plain.nearestFrom(query, -1, bound, nearby, unused);
    for (int hint : {-1, anyPoint(random), nearby}) {
      for (const PointKdTree *tree : {&plain, &gridded}) {
        int index = -1;
        float distance = -1.0f;
        ASSERT_EQ(tree->nearestFrom(query, hint, bound, index, distance), exists);
        if (!exists) continue;
        // The tree sums the squares in its own order: a rounding apart.
        EXPECT_NEAR(distance, expected, 1e-6f * expected);
        EXPECT_NEAR((room.positions.col(index) - query).squaredNorm(), expected, 1e-6f * expected);
      }
    }
  }
}

TEST(OutlierFilterTest, TrimmedDistanceKeepsTheClosestPairs) {
  IcpMatches matches;
  // Nine matched pairs at squared distances 1 to 9 and one unmatched at infinity. Ratio 0.5 keeps
  // distances up to 5 (rank floor(4.5) = 4); ratio 1.0 keeps all nine matched pairs but never the
  // unmatched one.
  matches.ids = Eigen::VectorXi::LinSpaced(10, 0, 9);
  matches.squaredDistances = Eigen::VectorXf::LinSpaced(10, 1.0f, 10.0f);
  matches.ids(9) = -1;
  matches.squaredDistances(9) = std::numeric_limits<float>::infinity();
  Eigen::VectorXf weights;
  const IcpPoints none;
  createTrimmedDistOutlierFilter(0.5f)->compute(none, none, matches, weights);
  // Nine matched pairs; the 0.5 quantile is the fifth smallest distance.
  EXPECT_EQ(weights.sum(), 5.0f);
  EXPECT_EQ(weights(4), 1.0f);
  EXPECT_EQ(weights(5), 0.0f);
  createTrimmedDistOutlierFilter(1.0f)->compute(none, none, matches, weights);
  EXPECT_EQ(weights.sum(), 9.0f);

  // With no match at all there is nothing to rank, so the filter throws.
  matches.ids.setConstant(-1);
  EXPECT_THROW(createTrimmedDistOutlierFilter(0.85f)->compute(none, none, matches, weights),
               IcpConvergenceError);
}

TEST(OutlierFilterTest, SurfaceNormalAngle) {
  IcpPoints reference = pointsOf({{0, 0, 0}});
  reference.normals.resize(3, 1);
  reference.normals << 0, 0, 1;
  reference.hasNormals = true;
  // Every reading point matches the single reference point, whose normal is z, and each reading
  // normal is tilted in the xz-plane by its angle. Against the limit cos(0.78), about 0.711, 0.77
  // rad (0.718) passes and 0.8 rad (0.697) fails.
  const float angles[] = {0.0f, 0.5f, 0.77f, 0.8f, 1.5f, 3.0f};
  IcpPoints reading = pointsOf(std::vector<Eigen::Vector3f>(6, Eigen::Vector3f::Zero()));
  reading.normals.resize(3, 6);
  for (int i = 0; i < 6; ++i) reading.normals.col(i) << std::sin(angles[i]), 0, std::cos(angles[i]);
  reading.hasNormals = true;
  IcpMatches matches;
  matches.ids.setZero(6);
  matches.squaredDistances.setZero(6);
  Eigen::VectorXf weights;
  createSurfaceNormalOutlierFilter(0.78f)->compute(reading, reference, matches, weights);
  // 3.0 rad is 0.14 rad from the flipped normal: the sign does not count.
  Eigen::VectorXf expected(6);
  expected << 1, 1, 1, 0, 0, 1;
  EXPECT_EQ(weights, expected);
}

// Exact pairs of a room under a known motion: one point-to-point step finds
// it; point-to-plane steps converge to it.
TEST(ErrorMinimizerTest, MotionOfExactPairs) {
  const IcpPoints room = pointsOf(registration_test::roomCloud(3000));
  // truth turns by about 0.037 rad and moves 5.5 cm. The reading is the room moved by its inverse,
  // so truth carries each reading point exactly onto its pair.
  const Eigen::Matrix4f truth = motion({0.02f, -0.01f, 0.03f}, {0.05f, -0.02f, 0.01f});
  const RigidTransformation transformation;
  IcpPoints reading = transformation.compute(room, truth.inverse());

  IcpMatchedPoints matched;
  matched.reference = room.positions;
  matched.referenceNormals = room.normals;
  matched.weights.setOnes(room.size());
  matched.reading = reading.positions;
  const Eigen::Matrix4f step = createPointToPointMinimizer()->compute(matched);
  EXPECT_LT((step - truth).cwiseAbs().maxCoeff(), 1e-5f);

  for (bool fourDof : {false, true}) {
    SCOPED_TRACE(fourDof);
    // The 4-DoF target keeps only truth's yaw and translation, because that minimiser can move
    // nothing else; the start is rebuilt from the target so the target can be reached.
    const Eigen::Matrix4f target = fourDof ? motion({0, 0, 0.03f}, {0.05f, -0.02f, 0.01f}) : truth;
    const auto minimizer = createPointToPlaneMinimizer(fourDof);
    Eigen::Matrix4f estimate = Eigen::Matrix4f::Identity();
    const IcpPoints start = transformation.compute(room, target.inverse());
    // Each pass moves the start by the current estimate and composes the new step on the left, as
    // IcpChain::iterate does; five passes must come within 1e-5.
    for (int i = 0; i < 5; ++i) {
      matched.reading = transformation.compute(start, estimate).positions;
      estimate = minimizer->compute(matched) * estimate;
    }
    EXPECT_LT((estimate - target).cwiseAbs().maxCoeff(), 1e-5f);
    if (fourDof) {
      // Every step keeps the z axis.
      EXPECT_LT(
          (estimate.topLeftCorner<3, 3>() * Eigen::Vector3f::UnitZ() - Eigen::Vector3f::UnitZ())
              .norm(),
          1e-6f);
    }
  }
  // With no pairs there is nothing to minimise, and both minimisers throw.
  matched.reading.resize(3, 0);
  matched.reference.resize(3, 0);
  matched.referenceNormals.resize(3, 0);
  matched.weights.resize(0);
  EXPECT_THROW(createPointToPointMinimizer()->compute(matched), IcpConvergenceError);
  EXPECT_THROW(createPointToPlaneMinimizer(false)->compute(matched), IcpConvergenceError);
}

// Pairs on the plane z = 0 constrain the translation along z and the
// rotations about x and y; the covariance is ordered (rotation,
// translation), so its diagonal shows which is which.
TEST(ErrorMinimizerTest, CovarianceIsOrderedRotationThenTranslation) {
  const IcpPoints floor = pointsOf(registration_test::planeCloud(2000));
  IcpMatchedPoints matched;
  matched.reading = floor.positions;
  matched.reference = floor.positions;
  matched.referenceNormals = floor.normals;
  matched.weights.setOnes(floor.size());
  const auto minimizer = createPointToPlaneMinimizer(false);
  minimizer->compute(matched);
  // Identical reading and reference make the step zero, so only the covariance matters here.
  const Eigen::Matrix<double, 6, 1> v = minimizer->covariance().diagonal();
  // Constrained: rotations about x and y (0, 1), translation along z (5).
  const double constrained = std::max({v(0), v(1), v(5)});
  // Free: rotation about z (2), translations along x and y (3, 4).
  const double free = std::min({v(2), v(3), v(4)});
  // The free directions' variances must exceed the constrained ones by five orders of magnitude.
  // The covariance must stay finite even with three directions unconstrained.
  EXPECT_LT(constrained, 1e-5);
  EXPECT_GT(free, 1e5 * constrained);
  EXPECT_TRUE(minimizer->covariance().allFinite());

  // A room constrains everything.
  const IcpPoints room = pointsOf(registration_test::roomCloud(3000));
  matched.reading = room.positions;
  matched.reference = room.positions;
  matched.referenceNormals = room.normals;
  matched.weights.setOnes(room.size());
  minimizer->compute(matched);
  EXPECT_LT(minimizer->covariance().diagonal().maxCoeff(), 1e-5);
}

// Built with 3, the counter clears iterate on the third check and not before.
TEST(TransformationCheckerTest, CounterDifferentialAndBound) {
  bool iterate = true;
  const auto counter = createCounterTransformationChecker(3);
  counter->init(Eigen::Matrix4f::Identity(), iterate);
  counter->check(Eigen::Matrix4f::Identity(), iterate);
  counter->check(Eigen::Matrix4f::Identity(), iterate);
  EXPECT_TRUE(iterate);
  counter->check(Eigen::Matrix4f::Identity(), iterate);
  EXPECT_FALSE(iterate);

  // The average change over the last three iterations must drop below
  // 1 mm: steps of 0.4 mm stop at the third check, the first with three
  // changes to average; after steps of 2 mm two of 0.4 mm bring the average
  // to 0.93 mm.
  struct Steps {
    std::vector<float> steps;
    int checks;
  };
  for (const Steps &s : {Steps{{0.0004f, 0.0004f, 0.0004f, 0.0004f}, 3},
                         Steps{{0.002f, 0.002f, 0.002f, 0.0004f, 0.0004f, 0.0004f}, 5}}) {
    const auto differential = createDifferentialTransformationChecker(0.001f, 0.001f);
    iterate = true;
    Eigen::Matrix4f estimate = Eigen::Matrix4f::Identity();
    differential->init(estimate, iterate);
    int checks = 0;
    for (float step : s.steps) {
      estimate(0, 3) += step;
      differential->check(estimate, iterate);
      ++checks;
      if (!iterate) break;
    }
    EXPECT_FALSE(iterate);
    EXPECT_EQ(checks, s.checks);
    estimate(0, 3) = NAN;
    // A NaN estimate is rejected by throwing, not by clearing iterate.
    EXPECT_THROW(differential->check(estimate, iterate), IcpConvergenceError);
  }

  // Bounds of 0.1 rad and 0.35 m. A 0.09 rad turn with a translation of length about 0.316 passes;
  // 0.11 rad fails; (0.3, 0.2, 0), of length about 0.361, fails.
  const auto bound = createBoundTransformationChecker(0.1f, 0.35f);
  iterate = true;
  bound->init(Eigen::Matrix4f::Identity(), iterate);
  EXPECT_NO_THROW(bound->check(motion({0, 0, 0.09f}, {0.3f, 0.1f, 0}), iterate));
  EXPECT_THROW(bound->check(motion({0, 0, 0.11f}, {0, 0, 0}), iterate), IcpConvergenceError);
  EXPECT_THROW(bound->check(motion({0, 0, 0}, {0.3f, 0.2f, 0}), iterate), IcpConvergenceError);
  // Exceeding a bound throws and leaves iterate untouched.
  EXPECT_TRUE(iterate);
}

TEST(RigidTransformationTest, CheckCorrectAndApply) {
  const RigidTransformation transformation;
  const Eigen::Matrix4f rigid = motion({0.1f, 0.2f, -0.3f}, {1, 2, 3});
  // Scaling a column by 1.01 breaks rigidity. Correction must restore a rigid matrix within 0.01
  // of the original, and a NaN entry also fails the check.
  EXPECT_TRUE(transformation.checkParameters(rigid));
  Eigen::Matrix4f scaled = rigid;
  scaled.col(0) *= 1.01f;
  EXPECT_FALSE(transformation.checkParameters(scaled));
  const Eigen::Matrix4f corrected = transformation.correctParameters(scaled);
  EXPECT_TRUE(transformation.checkParameters(corrected));
  EXPECT_LT((corrected - rigid).cwiseAbs().maxCoeff(), 0.01f);
  Eigen::Matrix4f broken = rigid;
  broken(1, 1) = NAN;
  EXPECT_FALSE(transformation.checkParameters(broken));

  IcpPoints cloud = pointsOf({{1, 0, 0}});
  cloud.normals.resize(3, 1);
  cloud.normals << 0, 0, 1;
  cloud.hasNormals = true;
  // Positions are rotated and translated, but normals are only rotated: the z normal becomes the
  // rotation's third column.
  const IcpPoints moved = transformation.compute(cloud, rigid);
  EXPECT_LT((moved.positions.col(0) -
             (rigid.topLeftCorner<3, 3>() * Eigen::Vector3f(1, 0, 0) + Eigen::Vector3f(1, 2, 3)))
                .norm(),
            1e-6f);
  EXPECT_LT((moved.normals.col(0) - rigid.topLeftCorner<3, 3>().col(2)).norm(), 1e-6f);
  // A non-rigid matrix is refused when it is applied.
  EXPECT_THROW(transformation.compute(cloud, scaled), IcpTransformationError);
}

// The chain keeps the closest 85 percent of pairs and runs at most maxIterations. The differential
// checker stops it once the average changes fall under its 0.001 thresholds, and the bound checker
// throws beyond 0.78 rad or 0.35 m; an inspector counts the runs.
std::unique_ptr<IcpChain> makeChain(float maxDist, int maxIterations) {
  std::vector<std::unique_ptr<OutlierFilter>> filters;
  filters.push_back(createTrimmedDistOutlierFilter(0.85f));
  std::vector<std::unique_ptr<TransformationChecker>> checkers;
  checkers.push_back(createCounterTransformationChecker(maxIterations));
  checkers.push_back(createDifferentialTransformationChecker(0.001f, 0.001f));
  checkers.push_back(createBoundTransformationChecker(0.78f, 0.35f));
  return std::make_unique<IcpChain>(createKdTreeMatcher(maxDist), std::move(filters),
                                    std::move(checkers),
                                    std::make_unique<PerformanceInspector>(false, true));
}

// 5 km from the origin, where single precision has steps of a quarter of a
// millimetre, the room still registers to a millimetre.
TEST(IcpChainTest, RegistersFarFromTheOrigin) {
  const RigidTransformation transformation;
  const IcpPoints room = pointsOf(registration_test::roomCloud(8000));
  const Eigen::Matrix4f far = motion({0, 0, 0}, {4000, -3000, 20});
  const Eigen::Matrix4f local = motion({0.01f, 0.02f, -0.03f}, {0.05f, 0.02f, -0.03f});
  const IcpPoints reference = transformation.compute(room, far);
  // The reading is the room moved by local's inverse before the far shift. So truth = far * local
  // * far^-1 takes the reading point far * local^-1 * p to far * p, its place in the reference.
  const IcpPoints reading = transformation.compute(room, far * local.inverse());
  // Moves the reading onto the reference (in double precision: the product
  // itself loses millimetres in single precision).
  const Eigen::Matrix4d truth =
      far.cast<double>() * local.cast<double>() * far.cast<double>().inverse();
  const auto chain = makeChain(0.15f, 20);
  const auto minimizer = createPointToPlaneMinimizer(false);
  chain->setErrorMinimizer(minimizer.get());
  const Eigen::Matrix4f result = chain->run(reading, reference);
  // Where the result puts the room's corners (a transform's translation
  // alone would weigh a micro-radian of rotation by the 5 km to the origin).
  double worst = 0.0;
  // The corners of a 6 m by 5 m by 3 m room, chosen by the bits of `corner`, are placed at the far
  // location and compared after result and after truth.
  for (int corner = 0; corner < 8; ++corner) {
    const Eigen::Vector4d p((corner & 1) ? 3 : -3, (corner & 2) ? 2.5 : -2.5, (corner & 4) ? 3 : 0,
                            1);
    const Eigen::Vector4d atFar = far.cast<double>() * p;
    worst = std::max(worst, (result.cast<double>() * atFar - truth * atFar).norm());
  }
  EXPECT_LT(worst, 0.001);
  // The differential checker needs three changes to average, so no run stops before the third
  // iteration; reaching 20 would mean the counter ended the run rather than convergence.
  EXPECT_GE(chain->iterationCount(), 3);
  EXPECT_LT(chain->iterationCount(), 20);
  EXPECT_EQ(chain->inspector()->runs(), 1u);
  EXPECT_EQ(chain->inspector()->iterations().max, chain->iterationCount());

  // An empty reading fails before any iteration, and run still records it as a failed run.
  EXPECT_THROW(chain->run(IcpPoints(), reference), IcpConvergenceError);
  EXPECT_EQ(chain->inspector()->failedRuns(), 1u);
  // Out of the matcher's reach: nothing to match.
  const IcpPoints away = transformation.compute(reference, motion({0, 0, 0}, {4000, -3000, 20}));
  EXPECT_THROW(chain->run(away, reference), IcpConvergenceError);
}

}  // namespace
}  // namespace slam
