/*
 * Tests pose and camera-pose geometry and the pinhole camera wrapper. Pose round trips through
 * asMatrix and fromMatrix cover each branch of the matrix-to-quaternion conversion, comparing
 * quaternions up to sign. Camera poses are checked for inverse matrices and for world points that
 * project back onto their pixel. The pinhole camera is checked against its intrinsics, a
 * hand-computed OpenGL projection and pixel-ray round trips.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "api/values/camera_impl.h"
#include "api/values/conversions.h"
#include "orvandel/camera.h"

namespace {

using orvandel::Matrix4d;
using orvandel::Pose;
using orvandel::Quaternion;

Quaternion normalized(double x, double y, double z, double w) {
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  return {x / n, y / n, z / n, w / n};
}

Pose makePose(const Quaternion &q) { return {3.5, {1.0, -2.0, 0.25}, q}; }

// Equal up to the sign of the whole quaternion.
void expectSameRotation(const Quaternion &a, const Quaternion &b) {
  // q and -q give the same rotation, so only the absolute dot product of two unit quaternions is
  // compared with 1.
  const double dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  EXPECT_NEAR(std::abs(dot), 1.0, 1e-12);
}

TEST(PoseTest, MatrixRoundTripForRotationsOfEveryBranch) {
  const Quaternion cases[] = {
      {0, 0, 0, 1},                       // identity: trace branch
      normalized(0.1, -0.2, 0.3, 0.9),    // trace branch
      {1, 0, 0, 0},                       // 180 degrees about x
      {0, 1, 0, 0},                       // 180 degrees about y
      {0, 0, 1, 0},                       // 180 degrees about z
      normalized(0.7, 0.6, -0.3, 0.1),    // negative trace
      normalized(0.1, 0.2, 0.95, -0.05),  // negative trace, w < 0
  };
  for (const Quaternion &q : cases) {
    const Pose p = makePose(q);
    const Pose back = Pose::fromMatrix(p.time, p.asMatrix());
    EXPECT_EQ(back.time, p.time);
    EXPECT_NEAR(back.position.x, 1.0, 1e-15);
    EXPECT_NEAR(back.position.y, -2.0, 1e-15);
    EXPECT_NEAR(back.position.z, 0.25, 1e-15);
    expectSameRotation(back.orientation, q);
  }
}

TEST(PoseTest, TraceBranchFlipsTheSignOfANegativeW) {
  // The normalised w is about -0.923, so the trace 4w^2 - 1 is about 2.41. The trace branch, whose
  // w is s / 2 and never negative, therefore returns -q.
  const Quaternion q = normalized(0.1, -0.2, 0.3, -0.9);
  const Pose back = Pose::fromMatrix(0.0, makePose(q).asMatrix());
  EXPECT_NEAR(back.orientation.w, -q.w, 1e-12);
  EXPECT_NEAR(back.orientation.x, -q.x, 1e-12);
  EXPECT_NEAR(back.orientation.y, -q.y, 1e-12);
  EXPECT_NEAR(back.orientation.z, -q.z, 1e-12);
}

TEST(PoseTest, DiagonalTiesKeepTheLowerIndex) {
  // 180 degrees about x: trace -1, x is the largest diagonal element.
  Matrix4d m = {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
  // The trace branch is skipped and i = 0. Then s = sqrt(1 + 1 + 1 + 1) = 2, so x = 1 and w =
  // (R(2,1) - R(1,2)) / 4 = 0.
  Pose p = Pose::fromMatrix(0.0, m);
  EXPECT_DOUBLE_EQ(p.orientation.x, 1.0);
  EXPECT_DOUBLE_EQ(p.orientation.w, 0.0);
  // R00 = R11 > R22 (180 degrees about the x = y diagonal): i stays 0.
  m = {{{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
  // R(1,1) > R(0,0) is false for equal values, so i stays 0. With s = sqrt(2), x = y = 1/sqrt(2)
  // and z = w = 0.
  p = Pose::fromMatrix(0.0, m);
  EXPECT_NEAR(p.orientation.x, std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(p.orientation.y, std::sqrt(0.5), 1e-15);
  EXPECT_DOUBLE_EQ(p.orientation.z, 0.0);
}

TEST(PoseTest, NonUnitQuaternionGivesAScaledRotation) {
  // rotationOf does not normalise, so w = 2 puts w^2 = 4 on the diagonal. The translation column
  // and the bottom-right 1 stay as set.
  const Matrix4d m = makePose({0, 0, 0, 2}).asMatrix();
  EXPECT_DOUBLE_EQ(m[0][0], 4.0);
  EXPECT_DOUBLE_EQ(m[3][3], 1.0);
  EXPECT_DOUBLE_EQ(m[0][3], 1.0);
}

TEST(CameraPoseTest, WorldToCameraInvertsCameraToWorld) {
  orvandel::CameraPose cp;
  cp.pose = makePose(normalized(0.3, -0.1, 0.5, 0.8));
  const Eigen::Matrix4d product = api::matrix4FromArray(cp.getWorldToCameraMatrix()) *
                                  api::matrix4FromArray(cp.getCameraToWorldMatrix());
  EXPECT_TRUE(product.isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  EXPECT_EQ(cp.getPosition().y, -2.0);
}

std::shared_ptr<const orvandel::Camera> pinhole() {
  // buildPinhole reads only [0][0], [1][1], [0][2] and [1][2]. Here fx = fy = 500 and the
  // principal point is (320, 240) on a 640x480 image.
  return orvandel::Camera::buildPinhole({{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}}, 640, 480);
}

TEST(CameraPoseTest, WorldPointProjectsToThePixelWhoseRayReachesIt) {
  orvandel::CameraPose cp;
  cp.pose = makePose(normalized(0.2, 0.1, -0.3, 0.9));
  cp.camera = pinhole();
  const orvandel::PixelCoordinates pixel{100.5f, 300.25f};
  orvandel::Vector3d origin, direction;
  ASSERT_TRUE(cp.pixelToWorld(pixel, origin, direction));
  EXPECT_EQ(origin.x, cp.pose.position.x);
  const Eigen::Vector3d point = api::fromVector3d(origin) + 4.0 * api::fromVector3d(direction);
  orvandel::PixelCoordinates back;
  ASSERT_TRUE(cp.worldToPixel(api::toVector3d(point), back));
  EXPECT_NEAR(back.x, pixel.x, 1e-3);
  EXPECT_NEAR(back.y, pixel.y, 1e-3);
  // A point behind the camera has no pixel.
  const Eigen::Vector3d behind = api::fromVector3d(origin) - api::fromVector3d(direction);
  EXPECT_FALSE(cp.worldToPixel(api::toVector3d(behind), back));
}

TEST(CameraPoseTest, PixelThatCannotBeUnprojectedStillGivesARay) {
  tracker::CameraModelDefinition d;
  d.focalLengthX = d.focalLengthY = 100.0;
  d.principalPointX = 320;
  d.principalPointY = 240;
  d.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
  d.fov = 60.0f;
  orvandel::CameraPose cp;
  cp.pose = makePose({0, 0, 0, 1});
  cp.camera = std::make_shared<api::CameraImpl>(tracker::Camera::build(d, 640, 480));
  orvandel::Vector3d origin{9, 9, 9}, direction{9, 9, 9};
  // The test expects the model to refuse this corner pixel. CameraImpl still writes its
  // zero-initialised ray, which pixelToWorld rotates, and the origin is set before the camera is
  // asked.
  EXPECT_FALSE(cp.pixelToWorld({639.0f, 479.0f}, origin, direction));
  EXPECT_EQ(origin.z, 0.25);
  EXPECT_NE(direction.x, 9.0);
}

TEST(CameraTest, PinholeIntrinsicsAndOpenGlProjection) {
  const auto camera = pinhole();
  const orvandel::Matrix3d K = camera->getIntrinsicMatrix();
  const orvandel::Matrix3d expected = {{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}};
  EXPECT_EQ(K, expected);
  const Matrix4d P = camera->getProjectionMatrixOpenGL(0.1, 100.0);
  // Row 0: 1000/640 = 1.5625 and 2*320/640 - 1 = 0. Row 1: -2*500/480 and -2*240/480 + 1 = 0. Row
  // 2: (n + f)/(f - n) and -2fn/(f - n) for n = 0.1 and f = 100.
  const double rows[4][4] = {{1.5625, 0, 0, 0},
                             {0, -500.0 / 240.0, 0, 0},
                             {0, 0, 100.1 / 99.9, -20.0 / 99.9},
                             {0, 0, 1, 0}};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(P[r][c], rows[r][c], 1e-12) << r << "," << c;
  }
  EXPECT_NEAR(P[2][2], 1.002002, 1e-6);
  EXPECT_NEAR(P[2][3], -0.2002002, 1e-7);
}

TEST(CameraTest, RayAndPixelRoundTrip) {
  const auto camera = pinhole();
  // The image corner, the principal point and an off-grid pixel. The float comparison matches
  // pixelFromEigen narrowing to float.
  const orvandel::PixelCoordinates pixels[] = {{0.0f, 0.0f}, {320.0f, 240.0f}, {611.7f, 13.25f}};
  for (const auto &pixel : pixels) {
    orvandel::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray));
    orvandel::PixelCoordinates back;
    ASSERT_TRUE(camera->rayToPixel(ray, back));
    EXPECT_FLOAT_EQ(back.x, pixel.x);
    EXPECT_FLOAT_EQ(back.y, pixel.y);
  }
  orvandel::PixelCoordinates unchanged{-7.0f, -7.0f};
  // A ray pointing along -z points backwards and has no pixel. Only the return value is checked.
  EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, unchanged));
}

}  // namespace
