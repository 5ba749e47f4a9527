/*
 * Tests the cameras that Camera::build makes from a CameraModelDefinition: pinhole, Brown-Conrady,
 * Kannala-Brandt, cylindrical and omnidirectional. A parameterised suite runs every entry of
 * modelCases through three checks: a pixel-to-ray-to-pixel round trip, the analytic projection
 * Jacobian against central differences, and the definition the camera reports back. OpenCV's own
 * projection functions serve as a second implementation, and each camera must match it to 1e-8
 * pixels. Death tests pin the messages for refused model codes, rotations and coefficient lists.
 * Per-model tests pin each model's domain, field-of-view limit and degenerate cases.
 */
#include "tracker/camera/camera.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/ccalib/omnidir.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "testing/finite_difference.h"

namespace tracker {
namespace {

// Image size used by most cases; isValidPixel and the round-trip grid are bounded by it.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The principal point is always (321.3, 238.7), and many tests below hardcode those two numbers.
// The fov defaults to 180 degrees unless a test passes a limit.
CameraModelDefinition makeDefinition(CameraModel model, double fx, double fy,
                                     std::vector<double> coefficients, float fov = 180.0f) {
  CameraModelDefinition d;
  d.focalLengthX = fx;
  d.focalLengthY = fy;
  d.principalPointX = 321.3;
  d.principalPointY = 238.7;
  d.model = static_cast<int>(model);
  d.distortionCoefficients = std::move(coefficients);
  d.fov = fov;
  return d;
}

// Eight values, read as OpenCV's rational order k1, k2, p1, p2, k3, k4, k5, k6 by the oracle test
// below.
const std::vector<double> kBrownConrady = {0.45, -0.08, 0.0012, -0.0007, 0.01, 0.75, -0.04, 0.02};
// Four symmetric Kannala-Brandt coefficients, the set OpenCV's fisheye module takes.
const std::vector<double> kFisheye = {-0.013, 0.021, -0.011, 0.0023};
// Eighteen values; an 18-entry list under the Kannala-Brandt code is reported back with all 18
// entries.
const std::vector<double> kFullKannalaBrandt = {-0.013, 0.021,  -0.011,  0.0023,  // k1..k4
                                                0.01,   -0.002, 0.0005,           // l1..l3
                                                0.005,  0.001,  -0.0003,          // m1..m3
                                                0.3,    -0.2,   0.1,     0.05,    // i1..i4
                                                0.2,    0.1,    -0.1,    0.05};   // j1..j4
const std::vector<double> kOmnidir = {-0.1, 0.02, 0.4, 0.8, 0.001, -0.0012};  // k1 k2 s xi p1 p2

// A small fixed rotation of 0.1, -0.05 and 0.03 rad about Y, X and Z. It is far above the 1e-8
// threshold below which a rotation is treated as the identity.
Eigen::Matrix3d someRotation() {
  return (Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitX()) *
          Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitZ()))
      .toRotationMatrix();
}

// One parameterised case. A nullopt rotation makes build pass a null pointer, and the camera then
// reports the identity.
struct ModelCase {
  std::string name;
  CameraModelDefinition definition;
  std::optional<Eigen::Matrix3d> rotation;
  double roundTripTolerance;  // pixels
};

// Test listings show the case's name instead of the bytes of the record.
void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

// Tolerances differ by model: cases without distortion close to 1e-6 pixels, while the Fisheye
// case with coefficients is allowed 0.02 pixels.
std::vector<ModelCase> modelCases() {
  return {
      {"Pinhole", makeDefinition(CameraModel::PINHOLE, 450, 460, {}), std::nullopt, 1e-6},
      {"PinholeRadial", makeDefinition(CameraModel::PINHOLE, 450, 460, {-0.2, 0.05, -0.002}),
       std::nullopt, 1e-4},
      {"PinholeRotated", makeDefinition(CameraModel::PINHOLE, 450, 460, {-0.2, 0.05, -0.002}),
       someRotation(), 1e-4},
      {"BrownConrady", makeDefinition(CameraModel::BROWN_CONRADY, 450, 460, kBrownConrady),
       std::nullopt, 1e-4},
      {"Fisheye", makeDefinition(CameraModel::KANNALA_BRANDT, 280, 282, kFisheye), std::nullopt,
       0.02},
      {"FisheyeUndistorted", makeDefinition(CameraModel::KANNALA_BRANDT, 280, 282, {}),
       std::nullopt, 1e-6},
      {"FullKannalaBrandt",
       makeDefinition(CameraModel::KANNALA_BRANDT, 420, 421, kFullKannalaBrandt), std::nullopt,
       1e-3},
      {"Cylindrical", makeDefinition(CameraModel::CYLINDRICAL, 300, 310, {}), std::nullopt, 1e-6},
      {"CylindricalRotated", makeDefinition(CameraModel::CYLINDRICAL, 300, 310, {}), someRotation(),
       1e-6},
      {"Omnidir", makeDefinition(CameraModel::OMNIDIR, 400, 405, kOmnidir), std::nullopt, 1e-4},
  };
}

class CameraModelTest : public ::testing::TestWithParam<ModelCase> {
 protected:
  // Builds a fresh camera for the current parameter, so each test starts with no shared state.
  std::unique_ptr<Camera> build() const {
    const ModelCase &c = GetParam();
    return Camera::build(c.definition, kWidth, kHeight, c.rotation ? &*c.rotation : nullptr);
  }
};

// Every pixel of a grid over the whole image unprojects to a unit ray that
// projects back onto the same pixel.
TEST_P(CameraModelTest, RoundTripOverTheImage) {
  // The grid steps by 12.3 rows and 15.7 columns from 0, so it hits non-integer pixels up to 479
  // and 639.
  const auto camera = build();
  const double tolerance = GetParam().roundTripTolerance;
  for (double y = 0; y <= kHeight - 1; y += 12.3) {
    for (double x = 0; x <= kWidth - 1; x += 15.7) {
      const Eigen::Vector2d pixel(x, y);
      Eigen::Vector3d ray;
      ASSERT_TRUE(camera->pixelToRay(pixel, ray)) << pixel.transpose();
      // Unprojection must return a unit vector whatever the model.
      EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
      EXPECT_TRUE(camera->isValidPixel(pixel)) << pixel.transpose();
      Eigen::Vector2d back;
      // The ray is scaled by 3.7 before projecting, so the round trip also checks that projection
      // ignores the ray's length.
      ASSERT_TRUE(camera->rayToPixel(3.7 * ray, back)) << pixel.transpose();
      EXPECT_LT((back - pixel).norm(), tolerance) << pixel.transpose();
    }
  }
}

// The analytic Jacobian equals central differences of the projection, for
// rays of different lengths spread over the image.
TEST_P(CameraModelTest, JacobianMatchesFiniteDifferences) {
  // The lambda turns rayToPixel into a VectorXd-to-VectorXd function for numericJacobian. A failed
  // projection is reported by EXPECT_TRUE instead of aborting inside the differencing.
  const auto camera = build();
  const auto project = [&](const Eigen::VectorXd &ray) {
    Eigen::Vector2d pixel;
    EXPECT_TRUE(camera->rayToPixel(ray, pixel));
    return Eigen::VectorXd(pixel);
  };
  // The sample pixels are the principal point, one point near it, and points near all four
  // corners.
  for (const Eigen::Vector2d &pixel :
       {Eigen::Vector2d(321.3, 238.7), Eigen::Vector2d(330, 250), Eigen::Vector2d(20, 30),
        Eigen::Vector2d(600, 70), Eigen::Vector2d(100, 450), Eigen::Vector2d(630, 470)}) {
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray));
    // Lengths 0.5, 1 and 4 check that the Jacobian scales as 1/length for points along the same
    // ray.
    for (const double length : {0.5, 1.0, 4.0}) {
      const Eigen::Vector3d p = length * ray;
      Eigen::Vector2d projected;
      Camera::Jacobian analytic;
      ASSERT_TRUE(camera->rayToPixel(p, projected, &analytic));
      // Central differences with a 1e-7 step.
      const Eigen::MatrixXd numeric = testing_support::numericJacobian(project, p, 1e-7);
      // The bound scales as focal/length, like the Jacobian entries. Example: with f = 450 and
      // length 4, the allowed norm is 1e-5 * 450 / 4 ≈ 1.1e-3.
      EXPECT_LT((analytic - numeric).norm(), 1e-5 * camera->getFocalLength() / length)
          << "pixel " << pixel.transpose() << "\nanalytic\n"
          << analytic << "\nnumeric\n"
          << numeric;
    }
  }
}

TEST_P(CameraModelTest, DefinitionReportsModelAndCoefficients) {
  const auto camera = build();
  const CameraModelDefinition &given = GetParam().definition;
  const CameraModelDefinition reported = camera->getModelDefinition();
  EXPECT_EQ(reported.focalLengthX, given.focalLengthX);
  EXPECT_EQ(reported.focalLengthY, given.focalLengthY);
  EXPECT_EQ(reported.principalPointX, given.principalPointX);
  EXPECT_EQ(reported.principalPointY, given.principalPointY);
  EXPECT_EQ(reported.model, given.model);
  // The reported fov is 180 degrees even for cases built with another limit.
  EXPECT_EQ(reported.fov, 180.0f);
  // Reported coefficients differ by model: cylindrical reports none, an empty Kannala-Brandt list
  // comes back as four zeros, and every other case echoes its input.
  if (given.model == static_cast<int>(CameraModel::CYLINDRICAL)) {
    EXPECT_TRUE(reported.distortionCoefficients.empty());
  } else if (given.model == static_cast<int>(CameraModel::KANNALA_BRANDT) &&
             given.distortionCoefficients.empty()) {
    EXPECT_EQ(reported.distortionCoefficients, std::vector<double>(4, 0.0));
  } else {
    EXPECT_EQ(reported.distortionCoefficients, given.distortionCoefficients);
  }
  // An absent rotation must come back as the exact identity, compared with EXPECT_EQ and no
  // tolerance.
  const Eigen::Matrix3d R = GetParam().rotation.value_or(Eigen::Matrix3d::Identity());
  EXPECT_EQ(camera->getRotation(), R);
  int w = 0, h = 0;
  camera->getImageSize(w, h);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
}

// The name generator uses each case's name, so each name must be a valid test name with letters
// and digits only.
INSTANTIATE_TEST_SUITE_P(AllModels, CameraModelTest, ::testing::ValuesIn(modelCases()),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// OpenCV as an independent implementation of the same models.

std::vector<cv::Point3d> raysOverTheImage(const Camera &camera) {
  // The grid starts at y = 5 and x = 3 and steps by 47 and 59, giving 11 by 11 = 121 rays. Each
  // ray is doubled to length 2 so the oracles see points that are not unit length.
  std::vector<cv::Point3d> rays;
  for (double y = 5; y < kHeight; y += 47) {
    for (double x = 3; x < kWidth; x += 59) {
      Eigen::Vector3d ray;
      EXPECT_TRUE(camera.pixelToRay(Eigen::Vector2d(x, y), ray));
      rays.emplace_back(ray.x() * 2.0, ray.y() * 2.0, ray.z() * 2.0);
    }
  }
  return rays;
}

// The zero in the top-right-centre slot is OpenCV's skew. Only the omnidirectional test sets it,
// passing its s coefficient.
cv::Matx33d cameraMatrix(const CameraModelDefinition &d, double skew = 0.0) {
  return cv::Matx33d(d.focalLengthX, skew, d.principalPointX, 0, d.focalLengthY, d.principalPointY,
                     0, 0, 1);
}

void expectSameProjections(const Camera &camera, const std::vector<cv::Point3d> &rays,
                           const std::vector<cv::Point2d> &expected, double tolerance) {
  // Both lists must be the same size before the index-by-index comparison below.
  ASSERT_EQ(rays.size(), expected.size());
  for (std::size_t i = 0; i < rays.size(); ++i) {
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera.rayToPixel(Eigen::Vector3d(rays[i].x, rays[i].y, rays[i].z), pixel));
    EXPECT_NEAR(pixel.x(), expected[i].x, tolerance) << i;
    EXPECT_NEAR(pixel.y(), expected[i].y, tolerance) << i;
  }
}

TEST(CameraOpenCvOracle, BrownConradyMatchesRationalModel) {
  // Eight coefficients make cv::projectPoints use its rational model, so kBrownConrady is passed
  // unchanged.
  const auto d = makeDefinition(CameraModel::BROWN_CONRADY, 450, 460, kBrownConrady);
  const auto camera = Camera::build(d, kWidth, kHeight);
  const auto rays = raysOverTheImage(*camera);
  std::vector<cv::Point2d> expected;
  cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cameraMatrix(d), kBrownConrady,
                    expected);
  expectSameProjections(*camera, rays, expected, 1e-8);
}

TEST(CameraOpenCvOracle, PinholeRadialMatchesOpenCvOrder) {
  const auto d = makeDefinition(CameraModel::PINHOLE, 450, 460, {-0.2, 0.05, -0.002});
  const auto camera = Camera::build(d, kWidth, kHeight);
  const auto rays = raysOverTheImage(*camera);
  std::vector<cv::Point2d> expected;
  // The camera's three pinhole terms are k1, k2, k3. OpenCV orders them k1, k2, p1, p2, k3, so
  // zeros fill the tangential slots.
  cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cameraMatrix(d),
                    std::vector<double>{-0.2, 0.05, 0.0, 0.0, -0.002}, expected);
  expectSameProjections(*camera, rays, expected, 1e-8);
}

TEST(CameraOpenCvOracle, FisheyeMatchesKannalaBrandt) {
  const auto d = makeDefinition(CameraModel::KANNALA_BRANDT, 280, 282, kFisheye);
  const auto camera = Camera::build(d, kWidth, kHeight);
  const auto rays = raysOverTheImage(*camera);
  std::vector<cv::Point2d> expected;
  // cv::fisheye takes exactly the four k1..k4 coefficients, so kFisheye goes in unchanged.
  cv::fisheye::projectPoints(rays, expected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                             cameraMatrix(d), kFisheye);
  expectSameProjections(*camera, rays, expected, 1e-8);
}

TEST(CameraOpenCvOracle, OmnidirMatchesUnifiedModel) {
  const auto d = makeDefinition(CameraModel::OMNIDIR, 400, 405, kOmnidir);
  const auto camera = Camera::build(d, kWidth, kHeight);
  const auto rays = raysOverTheImage(*camera);
  std::vector<cv::Point2d> expected;
  // cv::omnidir wants its distortion as k1, k2, p1, p2. The camera's list is ordered k1 k2 s xi p1
  // p2, so entries 0, 1, 4 and 5 are picked. s goes in as the matrix skew and xi as its own
  // argument.
  const cv::Matx14d D(kOmnidir[0], kOmnidir[1], kOmnidir[4], kOmnidir[5]);
  cv::omnidir::projectPoints(rays, expected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                             cameraMatrix(d, kOmnidir[2]), kOmnidir[3], D);
  expectSameProjections(*camera, rays, expected, 1e-8);
}

// ---------------------------------------------------------------------------
// Factory.

TEST(CameraFactory, DispatchesByCodeAndCoefficientCount) {
  // Eight coefficients labelled pinhole are the rational model.
  auto bc = Camera::build(makeDefinition(CameraModel::PINHOLE, 450, 460, kBrownConrady), 640, 480);
  // The explicit PINHOLE code is reported back as code 2 when eight coefficients are given.
  EXPECT_EQ(bc->getModelDefinition().model, 2);
  // With a 90 degree limit a ray at 50 degrees is refused: only Brown-Conrady
  // has a limit here, so this also proves which class was built.
  auto full = Camera::build(
      makeDefinition(CameraModel::KANNALA_BRANDT, 420, 421, kFullKannalaBrandt), 640, 480);
  // Both an 18- and a 4-coefficient Kannala-Brandt list report code 1, and each keeps its own
  // coefficient count.
  EXPECT_EQ(full->getModelDefinition().model, 1);
  EXPECT_EQ(full->getModelDefinition().distortionCoefficients.size(), 18u);
  auto fisheye =
      Camera::build(makeDefinition(CameraModel::KANNALA_BRANDT, 280, 280, kFisheye), 640, 480);
  EXPECT_EQ(fisheye->getModelDefinition().model, 1);
  EXPECT_EQ(fisheye->getModelDefinition().distortionCoefficients, kFisheye);
}

TEST(CameraFactory, CommonBaseBehaviour) {
  auto camera = Camera::build(makeDefinition(CameraModel::PINHOLE, 500, 600, {}), 640, 480);
  // The single focal length is the mean of fx and fy: (500 + 600) / 2 = 550.
  EXPECT_EQ(camera->getFocalLength(), 550.0);
  // Validity rounds each coordinate half away from zero and checks it against [0, width) and [0,
  // height). Here -0.4 rounds to 0 and is inside, -0.5 rounds to -1 and is outside, and 639.5
  // rounds to 640, one past the last column.
  EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(-0.4, 0)));
  EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(-0.5, 0)));  // half away from zero
  EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(639.49, 479.49)));
  EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(640 - 0.5, 0)));
  EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(0, 480 - 0.5)));
  // The exported definition always carries the default limit.
  auto limited = Camera::build(
      makeDefinition(CameraModel::BROWN_CONRADY, 450, 460, kBrownConrady, 120.0f), 640, 480);
  // The 120 degree limit is accepted at build, but the exported definition reports 180.
  EXPECT_EQ(limited->getModelDefinition().fov, 180.0f);
}

TEST(CameraFactory, PixelToNormalizedNeedsARayInFront) {
  auto pinhole = Camera::build(makeDefinition(CameraModel::PINHOLE, 500, 500, {}), 640, 480);
  Eigen::Vector2d n;
  // With fx = 500, the pixel 500 columns right of the principal point gives normalised x = (821.3
  // - 321.3) / 500 = 1.0.
  ASSERT_TRUE(Camera::pixelToNormalized(*pinhole, Eigen::Vector2d(821.3, 238.7), n));
  EXPECT_NEAR(n.x(), 1.0, 1e-12);
  EXPECT_NEAR(n.y(), 0.0, 1e-12);
  // A fisheye pixel beyond 90 degrees (z < 0).
  auto fisheye =
      Camera::build(makeDefinition(CameraModel::KANNALA_BRANDT, 100, 100, {}, 360.0f), 640, 480);
  // With f = 100 and no coefficients, a 200 pixel offset is 2 rad ≈ 115 degrees, past 90 degrees,
  // so z < 0 and the call fails. The 100 pixel offset is 1 rad ≈ 57 degrees and succeeds. The 360
  // degree limit keeps the field-of-view check from refusing either pixel first.
  EXPECT_FALSE(Camera::pixelToNormalized(*fisheye, Eigen::Vector2d(321.3 + 200, 238.7), n));
  EXPECT_TRUE(Camera::pixelToNormalized(*fisheye, Eigen::Vector2d(321.3 + 100, 238.7), n));
}

using CameraFactoryDeathTest = ::testing::Test;

TEST(CameraFactoryDeathTest, RefusesUnknownCodesRotationsAndBadCoefficientLists) {
  const Eigen::Matrix3d R = someRotation();
  // Every build here uses fx = fy = 400 and a 640 by 480 image; only the model, coefficients and
  // rotation vary.
  const auto build = [](CameraModel model, std::vector<double> k, const Eigen::Matrix3d *r) {
    Camera::build(makeDefinition(model, 400, 400, std::move(k)), 640, 480, r);
  };
  auto unknown = makeDefinition(CameraModel::PINHOLE, 400, 400, {});
  unknown.model = 5;
  // An out-of-range model code, high or negative, ends the process with a message naming the code.
  EXPECT_DEATH(Camera::build(unknown, 640, 480), "Orvandel ERROR: unrecognized camera model 5\n");
  unknown.model = -1;
  EXPECT_DEATH(Camera::build(unknown, 640, 480), "unrecognized camera model -1\n");

  // A rotation is refused for Kannala-Brandt, Brown-Conrady and omnidirectional definitions. A
  // pinhole code with eight coefficients dies with the same message as Brown-Conrady.
  EXPECT_DEATH(build(CameraModel::KANNALA_BRANDT, kFisheye, &R), "Orvandel ERROR: x:530\n");
  EXPECT_DEATH(build(CameraModel::BROWN_CONRADY, kBrownConrady, &R), "x:137\n");
  EXPECT_DEATH(build(CameraModel::PINHOLE, kBrownConrady, &R), "x:137\n");
  EXPECT_DEATH(build(CameraModel::OMNIDIR, kOmnidir, &R), "x:161\n");

  // Pinhole lists of one nonzero value, two, four or five values, or a NaN are all refused with
  // one message. The single zero accepted further below is the exception.
  for (const auto &k : std::vector<std::vector<double>>{
           {0.1}, {0.1, 0.01}, {0.1, 0.01, 0.0, 0.0}, {1, 2, 3, 4, 5}, {std::nan("")}}) {
    EXPECT_DEATH(build(CameraModel::PINHOLE, k, nullptr), "x:77\n") << k.size();
  }
  // A Brown-Conrady list must not have 0, 5, 7 or 9 entries.
  for (const std::size_t n : {0u, 5u, 7u, 9u}) {
    EXPECT_DEATH(build(CameraModel::BROWN_CONRADY, std::vector<double>(n, 0.0), nullptr),
                 "x:102\n");
  }
  // Omnidirectional needs six coefficients: five or zero are refused. An xi of 1.2 or -0.1 is
  // refused with a different message.
  EXPECT_DEATH(build(CameraModel::OMNIDIR, {0, 0, 0, 0.5, 0}, nullptr), "x:88\n");
  EXPECT_DEATH(build(CameraModel::OMNIDIR, {}, nullptr), "x:88\n");
  EXPECT_DEATH(build(CameraModel::OMNIDIR, {0, 0, 0, 1.2, 0, 0}, nullptr), "x:97\n");
  EXPECT_DEATH(build(CameraModel::OMNIDIR, {0, 0, 0, -0.1, 0, 0}, nullptr), "x:97\n");
  // Two or three fisheye coefficients cannot be completed to four.
  EXPECT_DEATH(build(CameraModel::KANNALA_BRANDT, {0.1, 0.01}, nullptr), "x:[0-9]+\n");
  EXPECT_DEATH(build(CameraModel::KANNALA_BRANDT, {0.1, 0.01, 0.001}, nullptr), "x:[0-9]+\n");
}

TEST(CameraFactory, AcceptedCoefficientLists) {
  // A single zero means no distortion; one fisheye coefficient means none too.
  auto zero = Camera::build(makeDefinition(CameraModel::PINHOLE, 400, 400, {0.0}), 640, 480);
  // The list {0.0} is echoed back unchanged and gives a plain pinhole: 400 pixels right of the
  // principal point at fx = 400 unprojects to x/z = 1.
  EXPECT_EQ(zero->getModelDefinition().distortionCoefficients, std::vector<double>{0.0});
  Eigen::Vector3d ray;
  zero->pixelToRay(Eigen::Vector2d(721.3, 238.7), ray);
  EXPECT_NEAR(ray.x() / ray.z(), 1.0, 1e-12);
  auto one = Camera::build(makeDefinition(CameraModel::KANNALA_BRANDT, 400, 400, {0.3}), 640, 480);
  // One Kannala-Brandt coefficient is accepted but reported as four zeros, so the 0.3 is dropped.
  EXPECT_EQ(one->getModelDefinition().distortionCoefficients, std::vector<double>(4, 0.0));
}

// ---------------------------------------------------------------------------
// Model specifics.

TEST(PinholeCamera, PrincipalPointAxisAndRotation) {
  const auto d = makeDefinition(CameraModel::PINHOLE, 450, 460, {-0.2, 0.05, -0.002});
  const Eigen::Vector2d pp(321.3, 238.7);
  auto plain = Camera::build(d, 640, 480);
  Eigen::Vector3d ray;
  Eigen::Vector2d pixel;
  ASSERT_TRUE(plain->pixelToRay(pp, ray));
  // Exact equality is expected: the principal point maps to (0, 0, 1), and (0, 0, 1) maps back to
  // the principal point, with no rounding.
  EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
  ASSERT_TRUE(plain->rayToPixel(Eigen::Vector3d(0, 0, 1), pixel));
  EXPECT_EQ(pixel, pp);

  const Eigen::Matrix3d R = someRotation();
  auto rotated = Camera::build(d, 640, 480, &R);
  ASSERT_TRUE(rotated->pixelToRay(pp, ray));
  // With a rotation, the principal point unprojects to R's third column, and that column projects
  // back onto it.
  EXPECT_LT((ray - R.col(2)).norm(), 1e-12);
  ASSERT_TRUE(rotated->rayToPixel(R.col(2), pixel));
  EXPECT_LT((pixel - pp).norm(), 1e-9);

  // A rotation within 1e-8 of the identity is no rotation at all.
  Eigen::Matrix3d almost = Eigen::Matrix3d::Identity();
  // 5e-9 is below the 1e-8 threshold, so the reported rotation is the exact identity.
  almost(0, 1) = 5e-9;
  auto nearlyPlain = Camera::build(d, 640, 480, &almost);
  EXPECT_EQ(nearlyPlain->getRotation(), Eigen::Matrix3d::Identity());
}

TEST(PinholeCamera, DomainOfBothDirections) {
  auto pinhole = Camera::build(makeDefinition(CameraModel::PINHOLE, 450, 460, {}), 640, 480);
  auto bc =
      Camera::build(makeDefinition(CameraModel::BROWN_CONRADY, 450, 460, kBrownConrady), 640, 480);
  Eigen::Vector2d pixel(-7, -7);
  Eigen::Vector3d ray;
  // A pinhole unprojects any pixel, even one far outside the image.
  EXPECT_TRUE(pinhole->pixelToRay(Eigen::Vector2d(-5000, 90000), ray));
  for (const Camera *camera : {pinhole.get(), bc.get()}) {
    // A ray with z = 0 or z < 0 is refused by both models, and the output pixel keeps its earlier
    // value of (-7, -7).
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1, 0, 0), pixel));
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0, 0, -1), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(-7, -7));  // nothing written
  }
}

TEST(BrownConradyCamera, FieldOfViewLimitBothWays) {
  auto camera = Camera::build(
      makeDefinition(CameraModel::BROWN_CONRADY, 450, 460, std::vector<double>(8, 0.0), 90.0f), 640,
      480);
  Eigen::Vector2d pixel;
  // A 90 degree fov gives a 45 degree half limit, checked at 44 degrees (inside) and 46 degrees
  // (outside).
  const double inside = 44.0 * M_PI / 180.0, outside = 46.0 * M_PI / 180.0;
  EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(std::sin(inside), 0, std::cos(inside)), pixel));
  EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0, std::sin(outside), std::cos(outside)), pixel));
  Eigen::Vector3d ray;
  // With eight zero coefficients, the pixel for angle a on the x axis is cx + 450 * tan(a).
  EXPECT_TRUE(camera->pixelToRay(Eigen::Vector2d(321.3 + 450 * std::tan(inside), 238.7), ray));
  EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(321.3 + 450 * std::tan(outside), 238.7), ray));
  // The refused pixel still writes its ray, whose angle from the axis is the full 46 degrees.
  EXPECT_NEAR(std::acos(ray.z()), outside, 1e-9);  // still written
}

TEST(FisheyeCamera, EquidistantWithoutCoefficients) {
  auto camera =
      Camera::build(makeDefinition(CameraModel::KANNALA_BRANDT, 200, 200, {}, 120.0f), 640, 480);
  Eigen::Vector3d ray;
  ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(321.3, 238.7), ray));
  // With no coefficients the principal point maps exactly to the axis.
  EXPECT_EQ(ray, Eigen::Vector3d(0, 0, 1));
  // Normalised distance d is the angle d from the axis.
  ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(321.3 + 200 * 0.6, 238.7 + 200 * 0.8), ray));
  // An offset of 200 * (0.6, 0.8) at f = 200 is normalised radius 1, so the angle is 1 rad.
  EXPECT_NEAR(std::acos(ray.z()), 1.0, 1e-12);
  // Beyond the 60 degree half limit: false, and the ray at the limit.
  EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(321.3, 238.7 + 200 * 1.1), ray));
  // A radius of 1.1 passes the 60 degree half limit (π/3 ≈ 1.047). The call returns false, and the
  // written ray sits at exactly π/3, still in the y direction.
  EXPECT_NEAR(std::acos(ray.z()), M_PI / 3, 1e-12);
  EXPECT_NEAR(ray.x(), 0.0, 1e-15);
  EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(321.3, 238.7 + 200 * 1.1)));
}

TEST(FisheyeCamera, WideLimitRefusesRaysBehind) {
  auto camera =
      Camera::build(makeDefinition(CameraModel::KANNALA_BRANDT, 280, 280, kFisheye), 640, 480);
  Eigen::Vector2d pixel;
  // With the default 180 degree limit, rays at 90 degrees or behind the camera are refused.
  EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1, 0, 0), pixel));
  EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1, 0, -0.1), pixel));
  // Ray -> pixel -> ray within 0.01 pixel in angle, up to 85 degrees.
  for (double angle = 0.0; angle < 85.0; angle += 5.0) {
    const double a = angle * M_PI / 180.0;
    const Eigen::Vector3d ray(std::sin(a) * 0.6, std::sin(a) * 0.8, std::cos(a));
    Eigen::Vector3d back;
    ASSERT_TRUE(camera->rayToPixel(ray, pixel));
    ASSERT_TRUE(camera->pixelToRay(pixel, back));
    EXPECT_LT(std::acos(std::min(1.0, ray.dot(back))), 0.01 / 280) << angle;
  }
  // On the axis the Jacobian is the perspective limit.
  Camera::Jacobian J;
  ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0, 2), pixel, &J));
  Camera::Jacobian expected;
  // Half the 280 focal length appears because the point is at z = 2: on the axis the fisheye
  // derivative is f / z = 140.
  expected << 140, 0, 0, 0, 140, 0;
  EXPECT_LT((J - expected).norm(), 1e-12);
}

TEST(FullKannalaBrandtCamera, ReducesToFisheyeWithoutAsymmetricTerms) {
  // Eighteen coefficients with only the first four nonzero, matching kFisheye.
  std::vector<double> k(18, 0.0);
  std::copy(kFisheye.begin(), kFisheye.end(), k.begin());
  auto full = Camera::build(makeDefinition(CameraModel::KANNALA_BRANDT, 420, 421, k), 640, 480);
  auto fisheye =
      Camera::build(makeDefinition(CameraModel::KANNALA_BRANDT, 420, 421, kFisheye), 640, 480);
  for (const Eigen::Vector2d &pixel :
       {Eigen::Vector2d(10, 10), Eigen::Vector2d(600, 300), Eigen::Vector2d(330, 250)}) {
    Eigen::Vector3d a, b;
    ASSERT_TRUE(full->pixelToRay(pixel, a));
    ASSERT_TRUE(fisheye->pixelToRay(pixel, b));
    // Rays agree to 1e-4, a looser bound than projections at 1e-9, since unprojection has to
    // invert the polynomials.
    EXPECT_LT((a - b).norm(), 1e-4);
    Eigen::Vector2d pa, pb;
    ASSERT_TRUE(full->rayToPixel(a, pa));
    ASSERT_TRUE(fisheye->rayToPixel(a, pb));
    EXPECT_LT((pa - pb).norm(), 1e-9);
  }
  // Very near the axis the polynomials are skipped: a pure perspective map.
  auto asymmetric = Camera::build(
      makeDefinition(CameraModel::KANNALA_BRANDT, 420, 421, kFullKannalaBrandt), 640, 480);
  Eigen::Vector2d pixel;
  // The point is about 5e-7 rad off the axis, where the asymmetric terms are skipped. The pixel is
  // then f times the normalised ray component plus the principal point.
  const Eigen::Vector3d nearAxis(3e-7, -4e-7, 1.0);
  ASSERT_TRUE(asymmetric->rayToPixel(nearAxis, pixel));
  const Eigen::Vector3d q = nearAxis.normalized();
  EXPECT_NEAR(pixel.x(), 420 * q.x() + 321.3, 1e-12);
  EXPECT_NEAR(pixel.y(), 421 * q.y() + 238.7, 1e-12);
}

// Beyond about 57 degrees off the axis the normalised radius of a pixel
// exceeds 1, outside the unit disc of ray components, so the unprojection
// cannot start from the normalised point itself; those pixels are valid all
// the same and must come back to their rays.
TEST(FullKannalaBrandtCamera, UnprojectsWideAnglePixels) {
  auto camera = Camera::build(
      makeDefinition(CameraModel::KANNALA_BRANDT, 200, 201, kFullKannalaBrandt), 640, 480);
  // Angles run from 5 to 89 degrees in steps of 6, each at four azimuths, for 60 rays in all.
  for (double angle = 5.0; angle < 89.5; angle += 6.0) {
    for (const double azimuth : {0.3, 2.0, 4.0, 5.5}) {
      const double a = angle * M_PI / 180.0;
      const Eigen::Vector3d ray(std::sin(a) * std::cos(azimuth), std::sin(a) * std::sin(azimuth),
                                std::cos(a));
      Eigen::Vector2d pixel;
      ASSERT_TRUE(camera->rayToPixel(ray, pixel)) << angle;
      Eigen::Vector3d back;
      ASSERT_TRUE(camera->pixelToRay(pixel, back)) << angle << " " << azimuth;
      EXPECT_LT((back - ray).norm(), 1e-7) << angle << " " << azimuth;
      // Validity must agree with rounding each coordinate and checking it against the 640 by 480
      // bounds.
      const double x = std::round(pixel.x()), y = std::round(pixel.y());
      const bool inside = x >= 0 && x < 640 && y >= 0 && y < 480;
      EXPECT_EQ(camera->isValidPixel(pixel), inside) << pixel.transpose();
    }
  }
  // A pixel beyond the model's 90 degree reach still has no ray.
  Eigen::Vector3d ray;
  // A 600 pixel offset at f = 200 is normalised radius 3.0, and this pixel is expected to have no
  // ray.
  EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(321.3 + 200 * 3.0, 238.7), ray));
}

TEST(CylindricalCamera, AzimuthColumnsAndDomain) {
  auto camera =
      Camera::build(makeDefinition(CameraModel::CYLINDRICAL, 300, 310, {}, 150.0f), 640, 480);
  Eigen::Vector2d pixel;
  const double alpha = 0.4;
  // The column follows the azimuth atan2(x, z) = 0.4, giving x = 321.3 + 300 * 0.4. The row is y
  // over the horizontal length, which is 1 here, giving y = 238.7 + 310 * 0.3.
  ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(std::sin(alpha), 0.3, std::cos(alpha)), pixel));
  EXPECT_NEAR(pixel.x(), 321.3 + 300 * alpha, 1e-12);
  EXPECT_NEAR(pixel.y(), 238.7 + 310 * 0.3, 1e-12);
  // A ray straight up has no azimuth and is refused.
  EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0, 1, 0), pixel));
  // A ray straight behind projects at azimuth π, so the field-of-view limit is not applied in this
  // direction.
  ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0, -1), pixel));
  EXPECT_NEAR(pixel.x(), 321.3 + 300 * M_PI, 1e-9);
  // Outside the image columns though within the field of view.
  EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(-3, 200)));
  Eigen::Vector3d ray(9, 9, 9);
  // A pixel left of the image fails isValidPixel but still unprojects, since 3 pixels left of
  // column 0 is well within 75 degrees.
  EXPECT_TRUE(camera->pixelToRay(Eigen::Vector2d(-3, 200), ray));
  // Beyond the 75 degree half limit nothing is written.
  ray = Eigen::Vector3d(9, 9, 9);
  // 1.4 rad is about 80 degrees, past the 75 degree limit, and the ray is left unwritten.
  EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(321.3 + 300 * 1.4, 200), ray));
  EXPECT_EQ(ray, Eigen::Vector3d(9, 9, 9));
}

TEST(OmnidirCamera, WithoutShiftAndDistortionIsAPinhole) {
  // With xi = 0 and all distortion zero, the model projects like a pinhole with the same focal
  // lengths.
  auto omni =
      Camera::build(makeDefinition(CameraModel::OMNIDIR, 400, 405, {0, 0, 0, 0, 0, 0}), 640, 480);
  auto pinhole = Camera::build(makeDefinition(CameraModel::PINHOLE, 400, 405, {}), 640, 480);
  for (const Eigen::Vector3d &ray :
       {Eigen::Vector3d(0.3, -0.2, 1.0), Eigen::Vector3d(-2, 1, 0.7)}) {
    Eigen::Vector2d a, b;
    ASSERT_TRUE(omni->rayToPixel(ray, a));
    ASSERT_TRUE(pinhole->rayToPixel(ray, b));
    EXPECT_LT((a - b).norm(), 1e-9);
  }
  Eigen::Vector2d pixel;
  // A ray behind is refused. So is the ray (0, 0, 1e-6), which the test expects to be refused as
  // too short.
  EXPECT_FALSE(omni->rayToPixel(Eigen::Vector3d(0, 0, -1), pixel));
  EXPECT_FALSE(omni->rayToPixel(Eigen::Vector3d(0, 0, 1e-6), pixel));  // too short
  // Six zeros are reported back as six zeros, unlike the Kannala-Brandt model, which reports an
  // empty or one-entry list as four zeros.
  EXPECT_EQ(omni->getModelDefinition().distortionCoefficients.size(), 6u);
}

}  // namespace
}  // namespace tracker
