/*
 * Tests the map's camera models, plain and wrapped. Plain models are built from a type code and a
 * parameter array: type 0 with no parameters, 1 with four and 2 with three. Wrapped models are
 * built around a fisheye tracker camera. Each entry of the shared model table is checked for
 * project/unproject round trips and for analytic Jacobians against finite differences. Further
 * tests cover failures that leave outputs untouched, pixel/measurement conversion and the
 * measurement scale. Copying a Camera must give a plain model with the same type and current
 * parameters, and misuse of the factories must end the process.
 */
#include <gtest/gtest.h>

#include <vector>

#include "parameters/parameters.h"
#include "slam/map/camera.h"
#include "testing/finite_difference.h"
#include "tracker/camera/camera.h"

namespace slam {
namespace {

using Model = Camera::Model;

// The vector lives only for this call, yet the tests read parameters() back afterwards and expect
// the same values, so the model must keep its own copy of them.
std::unique_ptr<Model> plain(int type, std::vector<double> parameters) {
  return Model::create(type, parameters.data(), static_cast<int>(parameters.size()));
}

// A 640x480 fisheye camera with its principal point near the image centre and small distortion;
// pixels near the corners still convert to normalised coordinates in the tests below.
std::shared_ptr<const tracker::Camera> fisheyeCamera() {
  tracker::CameraModelDefinition definition;
  definition.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
  definition.focalLengthX = 280.0;
  definition.focalLengthY = 282.0;
  definition.principalPointX = 320.0;
  definition.principalPointY = 241.0;
  definition.distortionCoefficients = {0.02, -0.01, 0.003, -0.0005};
  return tracker::Camera::build(definition, 640, 480);
}

// The kind becomes the SLAM camera model code; the tests use 0, 1 and 2, and expect 3 to stop the
// process.
std::unique_ptr<Model> wrapped(int kind) {
  odometry::SlamParameters parameters;
  parameters.slamCameraModel = kind;
  return Model::fromTrackerCamera(parameters, fisheyeCamera());
}

// A factory rather than a model, so each test builds a fresh model and may change its parameters
// without affecting another test.
struct ModelCase {
  const char *name;
  std::unique_ptr<Model> (*make)();
};

// Every kind of model a map can hold, with parameters away from the identity
// so that each term of the projection matters.
const std::vector<ModelCase> kModels = {
    {"normalised", [] { return plain(0, {}); }},
    {"pinhole",
     [] {
       return plain(1, {410.0, 395.0, 321.5, 238.0});
     }},
    {"BAL",
     [] {
       // Distortion coefficients of opposite sign, so the round trip below depends on the
       // iterative inverse examined in BalInverse.
       return plain(2, {405.0, -0.18, 0.05});
     }},
    {"wrapped normalised", [] { return wrapped(0); }},
    {"wrapped pinhole", [] { return wrapped(1); }},
    {"wrapped BAL", [] { return wrapped(2); }},
};

// Normalised points from the origin out to a radius of about 0.81 for (0.6, 0.55); the origin
// exercises the zero-radius case of the BAL inverse.
const std::vector<Eigen::Vector2d> kPoints = {
    {0.0, 0.0}, {0.31, -0.22}, {-0.45, 0.38}, {0.6, 0.55}, {-0.05, -0.7}};

// The normalised model has no parameters and reports a null pointer; plain models report their
// parameters in the order given.
TEST(CameraModel, PlainModelsReportTypeAndParameters) {
  const auto normalized = plain(0, {});
  EXPECT_EQ(normalized->type(), 0);
  EXPECT_EQ(normalized->parameterCount(), 0);
  EXPECT_EQ(normalized->parameters(), nullptr);
  const auto pinhole = plain(1, {1.0, 2.0, 3.0, 4.0});
  EXPECT_EQ(pinhole->type(), 1);
  ASSERT_EQ(pinhole->parameterCount(), 4);
  EXPECT_EQ(std::vector<double>(pinhole->parameters(), pinhole->parameters() + 4),
            (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  const auto bal = plain(2, {5.0, 6.0, 7.0});
  EXPECT_EQ(bal->type(), 2);
  ASSERT_EQ(bal->parameterCount(), 3);
  EXPECT_EQ(std::vector<double>(bal->parameters(), bal->parameters() + 3),
            (std::vector<double>{5.0, 6.0, 7.0}));
  // Wrapped models report their base's code and start at the identity.
  const auto wrappedPinhole = wrapped(1);
  EXPECT_EQ(wrappedPinhole->type(), 1);
  // With 1, 1, 0, 0 a normalised point such as (0.31, -0.22) projects to itself, which the
  // wrapped-models test checks directly.
  EXPECT_EQ(std::vector<double>(wrappedPinhole->parameters(), wrappedPinhole->parameters() + 4),
            (std::vector<double>{1.0, 1.0, 0.0, 0.0}));
  const auto wrappedBal = wrapped(2);
  EXPECT_EQ(wrappedBal->type(), 2);
  EXPECT_EQ(std::vector<double>(wrappedBal->parameters(), wrappedBal->parameters() + 3),
            (std::vector<double>{1.0, 0.0, 0.0}));
}

// Both paths, 2-D point to measurement and 3-D point to ray, must invert each other for every
// model and point.
TEST(CameraModel, ProjectUnprojectRoundTrips) {
  for (const ModelCase &c : kModels) {
    SCOPED_TRACE(c.name);
    const auto model = c.make();
    for (const Eigen::Vector2d &point : kPoints) {
      Eigen::Vector2d measurement;
      ASSERT_TRUE(model->project(point, measurement));
      Eigen::Vector2d back;
      // The looser 1e-5 bound applies only to the case named "BAL", the only name starting with
      // 'B'; "wrapped BAL" starts with zero distortion and is held to 2e-6.
      ASSERT_TRUE(model->unproject(measurement.cast<float>(), back));
      // Single-precision measurements, and for BAL the inverse stops once
      // its residual is below 1e-4 (in units of the focal length).
      EXPECT_NEAR((back - point).norm(), 0.0, c.name[0] == 'B' ? 1e-5 : 2e-6) << point.transpose();
      // Through a 3-D point and a ray the same way.
      Eigen::Vector2f projected;
      // The point is scaled by 2.5 along its own ray, e.g. (0.31, -0.22) becomes (0.775, -0.55,
      // 2.5), so depth must not change the projection.
      ASSERT_TRUE(model->projectPoint(Eigen::Vector3d(point.x(), point.y(), 1.0) * 2.5, projected));
      Eigen::Vector3d ray;
      // The ray must be unit length and point along (x, y, 1); 2e-5 allows for the
      // single-precision projection.
      ASSERT_TRUE(model->unprojectToRay(projected, ray));
      EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
      EXPECT_LT((ray - Eigen::Vector3d(point.x(), point.y(), 1.0).normalized()).norm(), 2e-5);
    }
    // A sentinel value, to show that a failed projection writes nothing.
    Eigen::Vector2f untouched(7.0f, 7.0f);
    // A depth of 1e-7 must be refused.
    EXPECT_FALSE(model->projectPoint(Eigen::Vector3d(0.1, 0.1, 1e-7), untouched));
    EXPECT_EQ(untouched, Eigen::Vector2f(7.0f, 7.0f));
  }
}

// Point Jacobians are checked for every model; parameter Jacobians only for models with
// parameters.
TEST(CameraModel, JacobiansMatchFiniteDifferences) {
  for (const ModelCase &c : kModels) {
    SCOPED_TRACE(c.name);
    const auto model = c.make();
    const int n = model->parameterCount();
    for (const Eigen::Vector2d &point : kPoints) {
      Eigen::Vector2d measurement;
      Eigen::Matrix2d pointJacobian;
      // At least one column keeps the matrix valid for the normalised model, which is handed a
      // null pointer instead.
      Eigen::MatrixXd parameterJacobian(2, std::max(n, 1));
      // Eigen matrices are column-major, so project must write the derivative for parameter j into
      // entries 2j and 2j+1 of the buffer.
      ASSERT_TRUE(model->project(point, measurement, &pointJacobian,
                                 n > 0 ? parameterJacobian.data() : nullptr));
      const auto byPoint = [&](const Eigen::VectorXd &x) {
        Eigen::Vector2d m;
        model->project(Eigen::Vector2d(x(0), x(1)), m);
        return Eigen::VectorXd(m);
      };
      const Eigen::MatrixXd numericPoint = testing_support::numericJacobian(byPoint, point);
      // The bound scales with the numeric Jacobian's norm, so pixel-scale models with focal
      // lengths near 400 are judged relative to their size.
      EXPECT_LT((pointJacobian - numericPoint).norm(), 1e-6 * (1.0 + numericPoint.norm()))
          << "d/dpoint at " << point.transpose() << "\n"
          << pointJacobian << "\n"
          << numericPoint;
      if (n == 0) continue;
      // Parameters are perturbed in place through the model's own buffer, so project must read
      // them from there on every call.
      double *parameters = model->parameters();
      const Eigen::VectorXd original = Eigen::Map<Eigen::VectorXd>(parameters, n);
      const auto byParameters = [&](const Eigen::VectorXd &x) {
        Eigen::Map<Eigen::VectorXd>(parameters, n) = x;
        Eigen::Vector2d m;
        model->project(point, m);
        return Eigen::VectorXd(m);
      };
      const Eigen::MatrixXd numericParameters =
          testing_support::numericJacobian(byParameters, original);
      // The lambda leaves its last evaluated vector in the buffer; restoring it keeps the next
      // point's analytic Jacobian at the original parameters.
      Eigen::Map<Eigen::VectorXd>(parameters, n) = original;
      EXPECT_LT((parameterJacobian - numericParameters).norm(),
                1e-6 * (1.0 + numericParameters.norm()))
          << "d/dparameters at " << point.transpose() << "\n"
          << parameterJacobian << "\n"
          << numericParameters;
    }
  }
}

// A focal length of 1e-7 makes unproject fail without touching the output, while 1e-6 below is
// accepted, so the limit lies between them.
TEST(CameraModel, PinholeUnprojectRefusesADegenerateFocalLength) {
  const auto model = plain(1, {1e-7, 400.0, 320.0, 240.0});
  Eigen::Vector2d point(5.0, 5.0);
  EXPECT_FALSE(model->unproject(Eigen::Vector2f(330.0f, 250.0f), point));
  EXPECT_EQ(point, Eigen::Vector2d(5.0, 5.0));
  const auto tiny = plain(1, {1e-6, 1e-6, 0.0, 0.0});
  EXPECT_TRUE(tiny->unproject(Eigen::Vector2f(0.0f, 0.0f), point));
}

// BAL parameters are the focal length and the two radial coefficients k1 and k2.
TEST(CameraModel, BalInverse) {
  // Without distortion the first Newton step already has a zero residual.
  const auto linear = plain(2, {500.0, 0.0, 0.0});
  Eigen::Vector2d point;
  ASSERT_TRUE(linear->unproject(Eigen::Vector2f(100.0f, -50.0f), point));
  // 100 / 500 = 0.2 and -50 / 500 = -0.1.
  EXPECT_NEAR(point.x(), 0.2, 1e-7);
  EXPECT_NEAR(point.y(), -0.1, 1e-7);
  // The origin maps to the origin.
  const auto barrel = plain(2, {500.0, -0.2, 0.04});
  ASSERT_TRUE(barrel->unproject(Eigen::Vector2f(0.0f, 0.0f), point));
  EXPECT_EQ(point, Eigen::Vector2d::Zero());
  // Strong distortion: the inverse solves r (1 + k1 r² + k2 r⁴) = rho.
  ASSERT_TRUE(barrel->unproject(Eigen::Vector2f(180.0f, 120.0f), point));
  Eigen::Vector2d again;
  barrel->project(point, again);
  // The bound is 500 * 1e-4 = 0.05 pixels: the inverse's stopping residual, given in focal units,
  // scaled by the focal length of 500.
  EXPECT_LT((again - Eigen::Vector2d(180.0, 120.0)).norm(), 500.0 * 1e-4);
  // Huge coordinates do not overflow the norm.
  const auto unit = plain(2, {1.0, 0.0, 0.0});
  ASSERT_TRUE(unit->unproject(Eigen::Vector2f(3e38f, 3e38f), point));
  // With focal length 1 and no distortion the result equals the input, so x / 3e38 is 1.
  EXPECT_NEAR(point.x() / 3e38, 1.0, 1e-6);
  // A degenerate focal length, a vanishing derivative and no convergence
  // all fail and leave the output alone.
  point = Eigen::Vector2d(5.0, 5.0);
  // As for pinhole, a focal length of 1e-7 counts as degenerate.
  EXPECT_FALSE(plain(2, {1e-7, 0.0, 0.0})->unproject(Eigen::Vector2f(1.0f, 1.0f), point));
  // h = 1 + 3 k1 r² vanishes at r = 1 for k1 = -1/3.
  EXPECT_FALSE(plain(2, {1.0, -1.0 / 3.0, 0.0})->unproject(Eigen::Vector2f(1.0f, 0.0f), point));
  // r (1 - r² / 2) = 1 sends Newton from r = 1 to 0 and back: it cycles.
  EXPECT_FALSE(plain(2, {1.0, -0.5, 0.0})->unproject(Eigen::Vector2f(1.0f, 0.0f), point));
  // Checked only after all three failures, so none of them may have written to the point.
  EXPECT_EQ(point, Eigen::Vector2d(5.0, 5.0));
}

// Wrapped models measure in the tracker camera's normalised coordinates: a converted pixel must
// match tracker::Camera::pixelToNormalized and convert back to within 1e-3 pixels.
TEST(CameraModel, WrappedModelsConvertPixelsThroughTheTrackerCamera) {
  const auto camera = fisheyeCamera();
  for (int kind : {0, 1, 2}) {
    SCOPED_TRACE(kind);
    const auto model = wrapped(kind);
    // The principal point and two pixels toward opposite corners, away from the centre.
    for (const Eigen::Vector2f &pixel :
         {Eigen::Vector2f(320.0f, 241.0f), Eigen::Vector2f(40.0f, 30.0f),
          Eigen::Vector2f(600.0f, 400.0f)}) {
      Eigen::Vector2f measurement;
      ASSERT_TRUE(model->pixelToMeasurement(pixel, measurement));
      Eigen::Vector2d normalized;
      ASSERT_TRUE(tracker::Camera::pixelToNormalized(*camera, pixel.cast<double>(), normalized));
      // The 1e-6 bound allows for the float measurement against the double result.
      EXPECT_LT((measurement.cast<double>() - normalized).norm(), 1e-6);
      Eigen::Vector2f back;
      ASSERT_TRUE(model->measurementToPixel(measurement, back));
      EXPECT_LT((back - pixel).norm(), 1e-3f);
      // Initial parameters make projection the identity.
      Eigen::Vector2d projected;
      ASSERT_TRUE(model->project(normalized, projected));
      EXPECT_LT((projected - normalized).norm(), 1e-15);
    }
    // Measurements are already normalised, so the scale is the identity at any point.
    EXPECT_EQ(model->measurementScale(Eigen::Vector2f(1.0f, 2.0f)), Eigen::Matrix2f::Identity());
  }
}

// Plain pinhole and BAL models treat measurements as pixels: both conversions are the identity,
// and the scale puts the first parameter on both diagonal entries, so the pinhole model with fx
// 400 and fy 380 gets 400 and 400.
TEST(CameraModel, PixelModelsMeasureInPixelsWithAFrozenScale) {
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    auto model = type == 1 ? plain(1, {400.0, 380.0, 320.0, 240.0}) : plain(2, {400.0, 0.1, 0.0});
    Eigen::Vector2f pixel;
    ASSERT_TRUE(model->measurementToPixel(Eigen::Vector2f(12.5f, -3.0f), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2f(12.5f, -3.0f));
    ASSERT_TRUE(model->pixelToMeasurement(Eigen::Vector2f(7.0f, 8.0f), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2f(7.0f, 8.0f));
    const Eigen::Matrix2f expected = Eigen::Vector2f(400.0f, 400.0f).asDiagonal();
    EXPECT_EQ(model->measurementScale(Eigen::Vector2f::Zero()), expected);
    // Raising the focal length to 900 leaves the scale at 400, so the scale does not follow later
    // parameter changes.
    model->parameters()[0] = 900.0;
    EXPECT_EQ(model->measurementScale(Eigen::Vector2f(5.0f, 5.0f)), expected);
  }
  // Normalised measurements need no scale.
  EXPECT_EQ(plain(0, {})->measurementScale(Eigen::Vector2f::Zero()), Eigen::Matrix2f::Identity());
}

// Copying or assigning a Camera must give a new model of the same type that holds the current
// parameters and no longer refers to the tracker camera.
TEST(CameraModel, CopiesArePlainModels) {
  Camera original;
  original.id = 3;
  original.pose.position = Eigen::Vector3d(0.1, 0.0, 0.0);
  original.model = wrapped(2);
  // The copy must carry this change rather than the wrapped model's initial values.
  original.model->parameters()[1] = -0.03;
  const Camera copy = original;
  EXPECT_EQ(copy.id, 3);
  EXPECT_EQ(copy.pose.position, original.pose.position);
  ASSERT_NE(copy.model, nullptr);
  // The copy owns a separate model object.
  EXPECT_NE(copy.model.get(), original.model.get());
  EXPECT_EQ(copy.model->type(), 2);
  EXPECT_EQ(std::vector<double>(copy.model->parameters(), copy.model->parameters() + 3),
            (std::vector<double>{1.0, -0.03, 0.0}));
  // Detached from the tracker camera: measurements are now pixels.
  Eigen::Vector2f pixel;
  ASSERT_TRUE(copy.model->measurementToPixel(Eigen::Vector2f(0.1f, 0.2f), pixel));
  // The copy converts as a plain BAL model, with no fisheye step.
  EXPECT_EQ(pixel, Eigen::Vector2f(0.1f, 0.2f));

  Camera assigned;
  assigned = original;
  EXPECT_EQ(assigned.model->type(), 2);
  Camera empty;
  // Assigning from a Camera without a model clears the model.
  assigned = empty;
  EXPECT_EQ(assigned.model, nullptr);
}

// Each misuse ends the process with a message containing the given text: type 5, a parameter count
// that does not fit the type (3 for pinhole, 1 for normalised), a wrapped kind of 3, and pixel
// conversions on a normalised model.
TEST(CameraModel, MisuseStops) {
  const double values[4] = {1.0, 1.0, 0.0, 0.0};
  EXPECT_DEATH(Model::create(5, values, 0), "not implemented");
  EXPECT_DEATH(Model::create(1, values, 3), "x:29");
  EXPECT_DEATH(Model::create(0, values, 1), "x:29");
  odometry::SlamParameters parameters;
  parameters.slamCameraModel = 3;
  EXPECT_DEATH(Model::fromTrackerCamera(parameters, fisheyeCamera()), "not supported");
  Eigen::Vector2f out;
  EXPECT_DEATH(plain(0, {})->measurementToPixel(Eigen::Vector2f::Zero(), out), "not implemented");
  EXPECT_DEATH(plain(0, {})->pixelToMeasurement(Eigen::Vector2f::Zero(), out), "not implemented");
}

}  // namespace
}  // namespace slam
