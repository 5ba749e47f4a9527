#include "slam/optimization/map_optimizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>

#include "parameters/parameters.h"
#include "slam/optimization/problem_weights.h"
#include "slam/optimization/synthetic_map.h"

namespace slam {
namespace {

using testing_support::makeSyntheticMap;
using testing_support::SyntheticMap;
using testing_support::SyntheticMapOptions;
using Element = MapSlice::Element;

// ---------------------------------------------------------------------------
// Weights.

TEST(ProblemWeightsTest, WeightFactorIsTheSquareRootOfTheInformation) {
  Uncertainty u{};
  u[0] = 1e-4f, u[4] = 2e-4f, u[8] = 3e-4f;                           // orientation
  u[9] = 1e-3f, u[13] = 4e-3f, u[17] = 9e-3f, u[10] = u[12] = 5e-4f;  // position
  const float a = 0.25f, b = 0.1f;
  const std::array<float, 36> s = optimization::weightFactor(u, a, b).value();
  const Eigen::Matrix<double, 6, 6> sm =
      Eigen::Map<const Eigen::Matrix<float, 6, 6>>(s.data()).cast<double>();
  Eigen::Matrix<double, 6, 6> covariance = Eigen::Matrix<double, 6, 6>::Zero();
  covariance.topLeftCorner<3, 3>() =
      Eigen::Map<const Eigen::Matrix3f>(u.data() + 9).cast<double>() / (a * a);
  const double isotropic = std::sqrt(1e-8 + 4e-8 + 9e-8) / (b * b);
  covariance.bottomRightCorner<3, 3>() = isotropic * Eigen::Matrix3d::Identity();
  EXPECT_TRUE((sm.transpose() * sm).isApprox(covariance.inverse(), 1e-5));
  EXPECT_TRUE(sm.isUpperTriangular());
  EXPECT_NEAR(sm(5, 5), 1 / std::sqrt(isotropic), 1e-3);

  // A prior without orientation (infinite variance) weighs positions only.
  Uncertainty positionOnly = u;
  for (int i : {0, 4, 8}) positionOnly[i] = std::numeric_limits<float>::infinity();
  const std::array<float, 36> p = optimization::weightFactor(positionOnly, 1, 1).value();
  const Eigen::Matrix<float, 6, 6> pm = Eigen::Map<const Eigen::Matrix<float, 6, 6>>(p.data());
  EXPECT_TRUE(pm.allFinite());
  EXPECT_TRUE(pm.bottomRows<3>().isZero());
  EXPECT_GT(pm(0, 0), 0);

  // Values that make no covariance give no weight, where the inverse would
  // fill the weight with NaN.
  const auto changed = [&u](std::initializer_list<std::pair<int, float>> entries) {
    Uncertainty v = u;
    for (const auto &[i, value] : entries) v[static_cast<std::size_t>(i)] = value;
    return v;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char *name;
    Uncertainty uncertainty;
  } refused[] = {
      {"all zero", Uncertainty{}},
      {"zero position group", changed({{9, 0}, {13, 0}, {17, 0}, {10, 0}, {12, 0}})},
      {"singular position group", changed({{9, 1e-3f}, {13, 1e-3f}, {10, 1e-3f}, {12, 1e-3f}})},
      {"zero orientation group", changed({{0, 0}, {4, 0}, {8, 0}})},
      {"NaN position", changed({{13, nan}})},
      {"NaN orientation", changed({{4, nan}})},
      {"no orientation and zero positions", changed({{0, std::numeric_limits<float>::infinity()},
                                                     {9, 0},
                                                     {13, 0},
                                                     {17, 0},
                                                     {10, 0},
                                                     {12, 0}})},
  };
  for (const auto &c : refused) {
    EXPECT_FALSE(optimization::weightFactor(c.uncertainty, a, b).has_value()) << c.name;
  }
}

TEST(ProblemWeightsTest, RayAlignmentCarriesTheRayOntoTheAxis) {
  for (const Eigen::Vector2f &n : {Eigen::Vector2f(0.3f, -0.2f), Eigen::Vector2f(-1.5f, 0.7f)}) {
    const optimization::RayAlignment alignment = optimization::rayAlignment(n, 2.0f);
    const Eigen::Matrix3f r = Eigen::Map<const Eigen::Matrix3f>(alignment.rotation.data());
    const Eigen::Vector3f ray = Eigen::Vector3f(n(0), n(1), 1).normalized();
    EXPECT_TRUE((r * ray).isApprox(Eigen::Vector3f::UnitZ(), 1e-5));
    EXPECT_TRUE((r.transpose() * r).isApprox(Eigen::Matrix3f::Identity(), 1e-5));
    EXPECT_FLOAT_EQ(alignment.inverseDepth, 0.5f);
  }
  const optimization::RayAlignment onAxis = optimization::rayAlignment({0.0005f, 0}, -1.0f);
  EXPECT_TRUE(Eigen::Map<const Eigen::Matrix3f>(onAxis.rotation.data()).isIdentity());
  EXPECT_FLOAT_EQ(onAxis.inverseDepth, 1000.0f);
}

TEST(ProblemWeightsTest, OrthogonalPairSpansThePlaneAcrossG) {
  for (const Eigen::Vector3f &g :
       {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0.1f, -0.2f, 0.97f).normalized(),
        Eigen::Vector3f(1, 1, 1).normalized(), Eigen::Vector3f(0.9f, 0.1f, 0.1f).normalized()}) {
    const auto [u, w] = optimization::orthogonalPair(g);
    EXPECT_NEAR(u.dot(g), 0, 1e-6);
    EXPECT_NEAR(w.dot(g), 0, 1e-6);
    EXPECT_NEAR(u.dot(w), 0, 1e-6);
    EXPECT_NEAR(u.norm(), 1, 1e-6);
    EXPECT_NEAR(w.norm(), 1, 1e-6);
  }
  // Ties prefer x: g = (1, 1, 1)/√3 pairs with e_x.
  const Eigen::Vector3f g = Eigen::Vector3f(1, 1, 1).normalized();
  EXPECT_TRUE(optimization::orthogonalPair(g).first.isApprox(
      g.cross(Eigen::Vector3f::UnitX()).normalized()));
}

// ---------------------------------------------------------------------------
// Problem set-up.

// Two key frames and a handful of points, exactly observed.
SyntheticMap smallMap(int keyFrames = 2, int points = 12) {
  SyntheticMapOptions options;
  options.keyFrames = keyFrames;
  options.points = points;
  options.pixelNoise = 0;
  options.cloudSize = 1.0;
  return makeSyntheticMap(options);
}

// The whole map as a slice, with the given constants and gauge.
MapSlice wholeMap(const Map &map, std::vector<Element> constants = {}, int gauge = -1) {
  MapSlice slice;
  slice.assignFromMap(map, nullptr);
  for (const Element &e : constants) slice.constantElements.insert(e);
  slice.gaugeKeyFrame = gauge;
  return slice;
}

int variableColumns(MapOptimizer &optimizer, Map &map, const MapSlice &slice,
                    Eigen::VectorXd *residuals = nullptr) {
  Eigen::MatrixXd jacobian;
  optimizer.evaluateJacobian(map, &slice, &jacobian, residuals, nullptr, nullptr);
  return static_cast<int>(jacobian.cols());
}

TEST(MapOptimizerTest, GaugeKeyFrameHoldsItsPositionAndGetsTheHeadingResidual) {
  SyntheticMap scene = smallMap();
  Map &map = *scene.map;
  odometry::Parameters parameters;
  parameters.slam.gravityPriorStd = 0;
  auto optimizer = MapOptimizer::create(parameters, 0);
  EXPECT_EQ(optimizer->backEndKind(), 1);
  const int points = static_cast<int>(map.mapPointCount());
  Eigen::VectorXd residuals, gaugeResiduals;
  // Free: both poses (6 + 6) and the points.
  EXPECT_EQ(variableColumns(*optimizer, map, wholeMap(map), &residuals), 12 + 3 * points);
  // Gauge key frame 0: its position held, its orientation free, one more row.
  EXPECT_EQ(variableColumns(*optimizer, map, wholeMap(map, {}, 0), &gaugeResiduals),
            3 + 6 + 3 * points);
  EXPECT_EQ(gaugeResiduals.size(), residuals.size() + 1);
  // Constant and gauge: nothing of it varies, the gauge residual stays.
  EXPECT_EQ(variableColumns(*optimizer, map, wholeMap(map, {{MapSlice::kKeyFrame, 0}}, 0),
                            &gaugeResiduals),
            6 + 3 * points);
  EXPECT_EQ(gaugeResiduals.size(), residuals.size() + 1);
}

TEST(MapOptimizerTest, TheFirstCameraNeverMoves) {
  SyntheticMap scene = smallMap();
  Map &map = *scene.map;
  Camera &second = map.addCamera(1);
  second.model = Camera::Model::create(0, nullptr, 0);
  second.pose.position = Eigen::Vector3d(0.1, 0, 0);
  odometry::Parameters parameters;
  parameters.slam.optimizeCameraPositions = true;
  parameters.slam.optimizeCameraOrientations = true;
  auto optimizer = MapOptimizer::create(parameters, 1);
  std::vector<Element> constants = {{MapSlice::kKeyFrame, 0}, {MapSlice::kKeyFrame, 1}};
  for (const MapPoint &p : map.mapPoints()) constants.push_back({MapSlice::kMapPoint, p.id});
  EXPECT_EQ(variableColumns(*optimizer, map, wholeMap(map, constants)), 6);
  // A constant camera stays constant.
  constants.push_back({MapSlice::kCamera, 1});
  EXPECT_EQ(variableColumns(*optimizer, map, wholeMap(map, constants)), 0);
}

TEST(MapOptimizerTest, DepthResidualsWeighByTheStereoBaseline) {
  SyntheticMap scene = smallMap();
  Map &map = *scene.map;
  for (MapPointObservation &o : map.keyFrameObservations(0)) o.useDepth = true;
  map.observation(0, 0).depth *= 1.1f;  // a wrong depth
  odometry::Parameters parameters;
  auto optimizer = MapOptimizer::create(parameters, 1);
  // One camera: the depth weight is zero, so a wrong depth costs nothing.
  Eigen::VectorXd residuals;
  variableColumns(*optimizer, map, wholeMap(map), &residuals);
  EXPECT_NEAR(residuals.squaredNorm(), 0, 1e-8);
  // A second camera 0.12 m away gives the weight 1/σ across and
  // (0.12 / depthWeightBaseline)/σ along the ray.
  Camera &second = map.addCamera(1);
  second.model = Camera::Model::create(0, nullptr, 0);
  second.pose.position = Eigen::Vector3d(-0.12, 0, 0);
  variableColumns(*optimizer, map, wholeMap(map), &residuals);
  const float depth = map.observation(0, 0).depth;
  const double expected = (1 / (depth / 1.1) - 1 / depth) * 0.12 / 0.012;
  EXPECT_NEAR(residuals.cwiseAbs().maxCoeff(), std::abs(expected), 1e-3 * std::abs(expected));
}

TEST(MapOptimizerTest, OutlierGatesPerResidualKind) {
  SyntheticMap scene = smallMap(3, 6);
  Map &map = *scene.map;
  odometry::Parameters parameters;
  parameters.slam.gravityPriorStd = 0;
  auto optimizer = MapOptimizer::create(parameters, 1);
  // An observation error e (normalised units) with σ = 0.012 costs
  // ½(e/σ)²; without depth it is an outlier when 2·cost > 2·t², t² = 4:
  // e > √8·σ = 0.0339. Just below and just above.
  map.observation(1, 0).keyPoints[0].x += 0.0335f;
  map.observation(1, 1).keyPoints[0].x += 0.0345f;
  MapSlice slice = wholeMap(map);
  for (const MapPoint &p : map.mapPoints())
    slice.constantElements.insert({MapSlice::kMapPoint, p.id});
  for (int k = 0; k < 3; ++k) slice.constantElements.insert({MapSlice::kKeyFrame, k});
  optimizer->evaluateJacobian(map, &slice, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::pair<int, int>> outliers;
  int visits = 0;
  optimizer->visitReprojectionResiduals(map, [&](int k, int p, int camera, bool outlier) {
    EXPECT_EQ(camera, 0);
    ++visits;
    if (outlier) outliers.emplace_back(k, p);
  });
  EXPECT_EQ(visits, 18);
  EXPECT_THAT(outliers, ::testing::ElementsAre(std::make_pair(1, 1)));
  // Observations that are gone are not visited.
  map.removeObservation(2, 3);
  visits = 0;
  optimizer->visitReprojectionResiduals(map, [&](int, int, int, bool) { ++visits; });
  EXPECT_EQ(visits, 17);

  // The odometry constraints agree with the poses: both valid.
  std::vector<std::tuple<int, int, bool>> links;
  optimizer->visitVioResiduals(
      map, [&](int from, int to, double, bool valid) { links.emplace_back(from, to, valid); });
  EXPECT_THAT(links,
              ::testing::ElementsAre(std::make_tuple(0, 1, true), std::make_tuple(1, 2, true)));
}

// The optimiser says nothing of it: the mapping warns once as it is built,
// however many optimisers its step holds (run_replay_tool_test.sh).
TEST(MapOptimizerTest, VioPriorIsOffWithLandmarksOrPosePriors) {
  SyntheticMap scene = smallMap();
  Map &map = *scene.map;
  for (KeyFrame &k : map.keyFrames()) k.vioPrior = true;
  odometry::Parameters parameters;
  Eigen::VectorXd withPrior, without;
  variableColumns(*MapOptimizer::create(parameters, 1), map, wholeMap(map), &withPrior);
  parameters.slam.useLandmarks = true;
  ::testing::internal::CaptureStderr();
  auto optimizer = MapOptimizer::create(parameters, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  variableColumns(*optimizer, map, wholeMap(map), &without);
  EXPECT_EQ(withPrior.size(), without.size() + 2 * 6);
}

TEST(MapOptimizerTest, HorizontalPosePriorIgnoresHeight) {
  SyntheticMap scene = smallMap();
  Map &map = *scene.map;
  odometry::PosePrior prior;
  prior.position = map.keyFrame(1, false).mapPose.position + Eigen::Vector3d(0.1, 0.2, 0.3);
  prior.positionCovariance = Eigen::Vector3d(0.01, 0.02, 0.03).asDiagonal();
  prior.orientationCovariance = 0.001 * Eigen::Matrix3d::Identity();
  // An upright prior: its third position axis is the vertical.
  prior.orientation = Eigen::Quaterniond::Identity();
  *map.addAttachment(1) = KeyFrameAttachment(prior);
  map.addAttachment(1)->kind = 2;  // skipped
  odometry::Parameters parameters;
  parameters.slam.useAbsolutePosePrior = true;
  parameters.slam.useVioAbsolutePrior = false;
  const auto cost = [&](double height) {
    map.keyFrame(1, false).mapPose.position(2) = height;
    auto optimizer = MapOptimizer::create(parameters, 1);
    MapSlice slice = wholeMap(map);
    return optimizer->evaluateJacobian(map, &slice, nullptr, nullptr, nullptr, nullptr);
  };
  parameters.slam.skipVioConstraints = true;
  parameters.slam.gravityPriorStd = 0;
  // Only reprojection (unchanged points, so it changes) and the prior
  // contribute; compare the prior alone by keeping reprojection out.
  for (KeyFrame &k : map.keyFrames()) map.clearKeyFrameObservations(k.id);
  const double height = map.keyFrame(1, false).mapPose.position(2);
  EXPECT_NE(cost(height), cost(height + 0.5));
  parameters.slam.absolutePosePriorHorizontal = true;
  EXPECT_DOUBLE_EQ(cost(height), cost(height + 0.5));
}

// The odometry terms cost ½(e/σ)² with the standard deviation their
// parameters intend: for a VIO constraint with position group v·I and
// orientation group s·I, σ² = v·k / a² for positions (a the position scale,
// times 0.2 for a fixed map) and √3·s·k / b² for rotations (the group's norm
// over the orientation scale b), k the constraint scale; for the VIO absolute
// prior the two configured standard deviations. The errors are a measured
// displacement d and a measured turn of angle θ, whose rotation error is
// 2·sin(θ/2). Two key frames, no observations.
TEST(MapOptimizerTest, OdometryTermsWeighErrorsByTheIntendedStandardDeviations) {
  const float v = 4e-6f, s = 1e-6f;
  const double d = 0.003, theta = 0.01;
  const Eigen::Vector3d direction = Eigen::Vector3d(1, -2, 2) / 3;
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(theta, Eigen::Vector3d(2, 3, -6) / 7));
  const double rotationError = 2 * std::sin(theta / 2);
  struct Case {
    const char *name;
    float constraintScale, positionScale, orientationScale;
    bool fixedMap;
  };
  const Case cases[] = {
      {"defaults", 1.0f, 0.25f, 0.1f, false},
      {"constraint scale 4", 4.0f, 0.25f, 0.1f, false},
      {"other position and orientation scales", 1.0f, 0.5f, 0.2f, false},
      {"fixed map", 1.0f, 0.25f, 0.1f, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticMap scene = smallMap();
    Map &map = *scene.map;
    for (KeyFrame &k : map.keyFrames()) map.clearKeyFrameObservations(k.id);
    Uncertainty u{};
    for (int i : {0, 4, 8}) u[i] = s;
    for (int i : {9, 13, 17}) u[i] = v;
    VioConstraint &link = map.vioConstraint(0, 1);
    const util::SE3 measured = link.relativePose();
    odometry::Parameters parameters;
    parameters.slam.gravityPriorStd = 0;
    parameters.slam.useVioAbsolutePrior = false;
    parameters.slam.vioConstraintScale = c.constraintScale;
    parameters.slam.constraintCovarianceScale = c.positionScale;
    parameters.slam.constraintIsotropicScale = c.orientationScale;
    parameters.slam.fixedMap = c.fixedMap;
    auto optimizer = MapOptimizer::create(parameters, 1);
    const MapSlice slice = wholeMap(map);
    const auto cost = [&](const util::SE3 &relativePose) {
      link = VioConstraint(relativePose, u);
      return optimizer->evaluateJacobian(map, &slice, nullptr, nullptr, nullptr, nullptr);
    };
    const double a = (c.fixedMap ? 0.2 : 1.0) * c.positionScale;
    const double positionVariance = v * c.constraintScale / (a * a);
    const double rotationVariance =
        std::sqrt(3.0) * s * c.constraintScale / (c.orientationScale * c.orientationScale);
    EXPECT_NEAR(cost(measured), 0, 1e-12);
    const util::SE3 moved(measured.position + d * direction, measured.orientation);
    EXPECT_NEAR(cost(moved), 0.5 * d * d / positionVariance, 1e-4 * d * d / positionVariance);
    const util::SE3 turned(measured.position, measured.orientation * turn);
    EXPECT_NEAR(cost(turned), 0.5 * rotationError * rotationError / rotationVariance,
                1e-4 * rotationError * rotationError / rotationVariance);
  }

  // The VIO absolute prior of key frame 1, its odometry pose moved or turned.
  SyntheticMap scene = smallMap();
  Map &map = *scene.map;
  for (KeyFrame &k : map.keyFrames()) map.clearKeyFrameObservations(k.id);
  KeyFrame &keyFrame = map.keyFrame(1, false);
  keyFrame.vioPrior = true;
  const util::SE3 odometry = keyFrame.odometryPose;
  odometry::Parameters parameters;
  parameters.slam.gravityPriorStd = 0;
  parameters.slam.vioAbsolutePriorPositionStd = 0.02f;
  parameters.slam.vioAbsolutePriorOrientationStd = 0.002f;
  auto optimizer = MapOptimizer::create(parameters, 1);
  const MapSlice slice = wholeMap(map);
  const auto cost = [&](const util::SE3 &target) {
    keyFrame.odometryPose = target;
    return optimizer->evaluateJacobian(map, &slice, nullptr, nullptr, nullptr, nullptr);
  };
  EXPECT_NEAR(cost(odometry), 0, 1e-12);
  const double positionStd = 0.02, orientationStd = 0.002;
  EXPECT_NEAR(cost(util::SE3(odometry.position + d * direction, odometry.orientation)),
              0.5 * std::pow(d / positionStd, 2), 1e-4 * std::pow(d / positionStd, 2));
  EXPECT_NEAR(cost(util::SE3(odometry.position, odometry.orientation * turn)),
              0.5 * std::pow(rotationError / orientationStd, 2),
              1e-4 * std::pow(rotationError / orientationStd, 2));
}

TEST(MapOptimizerTest, BrokenPreconditionsSkipResidualsWithOneWarning) {
  SyntheticMap scene = smallMap(3, 6);
  Map &map = *scene.map;
  // A pinhole camera with variable intrinsics that also measures depth, a
  // constraint without data, a landmark observation with more corners than
  // its landmark.
  Camera &pinhole = map.addCamera(1);
  const double intrinsics[] = {500, 500, 320, 240};
  pinhole.model = Camera::Model::create(1, intrinsics, 4);
  for (int k = 0; k < 2; ++k) {
    MapPointObservation &o = map.observation(k, 0);
    o.keyPoints.push_back(CameraKeyPoint{1, 320, 240});
    o.useDepth = true;
  }
  map.vioConstraint(1, 2).valid = 0;
  Landmark &landmark = map.addLandmark(7);
  landmark.corners = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0.1, 0, 0)};
  LandmarkObservation &seen = map.addLandmarkObservation(0, 7);
  seen.camera = 0;
  seen.corners = {Eigen::Vector2f(0, 0), Eigen::Vector2f(0.01f, 0), Eigen::Vector2f(0.02f, 0)};

  odometry::Parameters parameters;
  parameters.slam.optimizeCameraIntrinsics = true;
  parameters.slam.useLandmarks = true;
  parameters.slam.useVioAbsolutePrior = false;
  auto optimizer = MapOptimizer::create(parameters, 1);
  MapSlice slice = wholeMap(map);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(optimizer->optimize(map, &slice), 2);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings,
              ::testing::HasSubstr("2 depth observations of cameras whose intrinsics vary"));
  EXPECT_THAT(warnings, ::testing::HasSubstr("1 odometry constraints without data"));
  EXPECT_THAT(warnings, ::testing::HasSubstr("1 landmark corners"));
  int vio = 0;
  optimizer->visitVioResiduals(map, [&](int, int, double, bool) { ++vio; });
  EXPECT_EQ(vio, 1);
  int groups = 0;
  optimizer->visitLandmarkResiduals(map, [&](int k, int l, bool) {
    EXPECT_EQ(k, 0);
    EXPECT_EQ(l, 7);
    ++groups;
  });
  EXPECT_EQ(groups, 1);

  // A camera with intrinsics that is not part of the slice has no
  // projection: its observations are left out, with a warning.
  for (int k = 0; k < 2; ++k) map.observation(k, 0).useDepth = false;
  slice.elements.erase(
      std::remove(slice.elements.begin(), slice.elements.end(), Element{MapSlice::kCamera, 1}),
      slice.elements.end());
  ::testing::internal::CaptureStderr();
  optimizer->evaluateJacobian(map, &slice, nullptr, nullptr, nullptr, nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("2 observations of cameras with variable intrinsics outside"));
}

// Terms whose uncertainty gives no weight (an odometry constraint of zero
// uncertainty, a link with a NaN in it, a pose prior of zero covariance) and
// depth observations whose depth is NaN would each fill the solve with NaN
// and fail it: each is left out with a warning, and the rest is solved.
TEST(MapOptimizerTest, TermsWithoutWeightAreLeftOutAndTheRestIsSolved) {
  SyntheticMap scene = smallMap(3, 12);
  Map &map = *scene.map;
  map.vioConstraint(0, 1) = VioConstraint(map.vioConstraint(0, 1).relativePose(), Uncertainty{});
  LoopClosureLink &link = map.addLoopClosureLink(2, 0);
  link.relativePose = scene.keyFrameTruth[0].inverse() * scene.keyFrameTruth[2];
  link.uncertainty = testing_support::constraintUncertainty();
  link.uncertainty[13] = std::numeric_limits<float>::quiet_NaN();
  odometry::PosePrior prior;
  prior.valid = true;
  prior.position = map.keyFrame(1, false).mapPose.position;
  prior.orientationCovariance =
      Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()).asDiagonal();
  *map.addAttachment(1) = KeyFrameAttachment(prior);  // zero position covariance
  MapPointObservation &observation = map.observation(0, 0);
  observation.useDepth = true;
  observation.depth = std::numeric_limits<float>::quiet_NaN();
  // The solve has work to do: key frame 2 is 5 cm off.
  map.keyFrame(2, false).mapPose.position += Eigen::Vector3d(0.05, 0, 0);

  odometry::Parameters parameters;
  parameters.slam.useAbsolutePosePrior = true;
  parameters.slam.useVioAbsolutePrior = false;
  auto optimizer = MapOptimizer::create(parameters, 1);
  MapSlice slice = wholeMap(map);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(optimizer->optimize(map, &slice), 2);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  for (const char *kind : {"1 odometry constraints whose uncertainty is NaN, zero or singular",
                           "1 loop-closure links whose uncertainty is NaN, zero or singular",
                           "1 pose priors whose covariance is NaN, zero or singular",
                           "1 depth observations whose depth is not finite"}) {
    EXPECT_THAT(warnings, ::testing::HasSubstr(kind));
  }
  int vio = 0;
  optimizer->visitVioResiduals(map, [&](int from, int, double, bool) {
    EXPECT_EQ(from, 1);
    ++vio;
  });
  EXPECT_EQ(vio, 1);
  const util::SE3 solved =
      map.keyFrame(1, false).mapPose.inverse() * map.keyFrame(2, false).mapPose;
  const util::SE3 truth = scene.keyFrameTruth[1].inverse() * scene.keyFrameTruth[2];
  EXPECT_LT((solved.position - truth.position).norm(), 1e-3);
}

TEST(MapOptimizerTest, VariableIntrinsicsAreRecoveredThroughTheModel) {
  // Pixel observations of a pinhole camera whose focal length is off by 5 %:
  // with poses and points held, the solve restores it.
  SyntheticMap scene = smallMap(4, 40);
  Map &map = *scene.map;
  const double truth[] = {450, 460, 320, 240};
  map.camera(0).model = Camera::Model::create(1, truth, 4);
  for (const KeyFrame &k : map.keyFrames()) {
    for (MapPointObservation &o : map.keyFrameObservations(k.id)) {
      CameraKeyPoint &p = o.keyPoints[0];
      p.x = static_cast<float>(truth[0] * p.x + truth[2]);
      p.y = static_cast<float>(truth[1] * p.y + truth[3]);
    }
  }
  double *parameters = map.camera(0).model->parameters();
  parameters[0] *= 1.05;
  parameters[1] *= 0.95;
  odometry::Parameters settings;
  settings.slam.optimizeCameraIntrinsics = true;
  auto optimizer = MapOptimizer::create(settings, 1);
  std::vector<Element> constants;
  for (const KeyFrame &k : map.keyFrames()) constants.push_back({MapSlice::kKeyFrame, k.id});
  for (const MapPoint &p : map.mapPoints()) constants.push_back({MapSlice::kMapPoint, p.id});
  MapSlice slice = wholeMap(map, constants);
  EXPECT_EQ(optimizer->optimize(map, &slice), 0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(parameters[i], truth[i], 1e-3 * truth[i]) << i;
}

TEST(MapOptimizerDeathTest, UnknownBackEndOrAttachmentStops) {
  odometry::Parameters parameters;
  EXPECT_DEATH(MapOptimizer::create(parameters, 2), "built without support 2");
  parameters.slam.useSecondaryOptimizer = true;
  EXPECT_DEATH(MapOptimizer::create(parameters, 0), "built without support 2");

  SyntheticMap scene = smallMap();
  scene.map->addAttachment(1)->kind = 3;
  parameters.slam.useSecondaryOptimizer = false;
  auto optimizer = MapOptimizer::create(parameters, 1);
  EXPECT_DEATH(optimizer->optimize(*scene.map, nullptr), "unsupported 3");
}

}  // namespace
}  // namespace slam
