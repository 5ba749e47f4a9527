/*
 * Checks the synthetic rigs and intrinsics. The rig rotations must be proper and far from
 * identity, the stereo pair must have its baseline and small relative rotation, looking along a
 * world direction must keep image rows level, and each definition must put its half field of view
 * on the image border.
 */
#include "testing/camera_rig.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace testing_support {
namespace {

// The rotation angle from the axis-angle form, in [0, pi].
double angleOf(const Eigen::Matrix3d &r) { return Eigen::AngleAxisd(r).angle(); }

TEST(CameraRigTest, StereoRigGeometry) {
  CameraRigOptions options;
  options.baseline = 0.1;
  const CameraRig rig = makeStereoRig(options);
  ASSERT_EQ(rig.cameras.size(), 2u);
  for (const RigCamera &c : rig.cameras) {
    int width = 0, height = 0;
    c.camera->getImageSize(width, height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    const Eigen::Matrix3d r = c.imuToCamera.topLeftCorner<3, 3>();
    EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
    EXPECT_TRUE((r * r.transpose()).isIdentity(1e-12));
    // Far from an identity or a pure axis swap: convention errors show.
    EXPECT_GT(angleOf(r), 1.0);
    EXPECT_GT(c.imuToCamera.col(3).head(3).norm(), 0.01);
  }
  // Second camera's centre, seen from the first camera, is baseline along x.
  const Eigen::Matrix4d secondToFirst =
      rig.cameras[0].imuToCamera * rig.cameras[1].imuToCamera.inverse();
  EXPECT_TRUE(secondToFirst.col(3).head(3).isApprox(Eigen::Vector3d(0.1, 0, 0), 1e-12));
  EXPECT_NEAR(angleOf(secondToFirst.topLeftCorner<3, 3>()), options.secondCameraRotation.norm(),
              1e-12);
  EXPECT_EQ(makeMonoRig(options).cameras.size(), 1u);
}

TEST(CameraRigTest, LookingAlongAWorldDirection) {
  const Eigen::Matrix4d imuToCamera = defaultImuToCamera();
  const Eigen::Vector3d forward = Eigen::Vector3d(1.0, 0.5, 0.2).normalized();
  const Eigen::Matrix3d imuToWorld = imuToWorldLookingAlong(imuToCamera, forward);
  // Composing with the transposed imuToCamera rotation recovers the camera's axes in world
  // coordinates.
  const Eigen::Matrix3d cameraToWorld = imuToWorld * imuToCamera.topLeftCorner<3, 3>().transpose();
  EXPECT_TRUE(cameraToWorld.col(2).isApprox(forward, 1e-12));
  EXPECT_NEAR(cameraToWorld.col(0).z(), 0.0, 1e-12);  // image rows level
  EXPECT_LT(cameraToWorld.col(1).z(), 0.0);           // image y points down
  EXPECT_THROW(imuToWorldLookingAlong(imuToCamera, Eigen::Vector3d::UnitZ()),
               std::invalid_argument);
}

TEST(CameraRigTest, DefinitionsSpanTheRequestedFieldOfView) {
  const auto pinhole = tracker::Camera::build(pinholeDefinition(640, 480, 90.0), 640, 480);
  Eigen::Vector2d pixel;
  // A ray at 45 degrees is half of the 90 degree field of view, so x = 319.5 + 320 = 639.5.
  ASSERT_TRUE(pinhole->rayToPixel(Eigen::Vector3d(1.0, 0.0, 1.0), pixel));
  EXPECT_NEAR(pixel.x(), 639.5, 1e-9);  // the image's right border
  EXPECT_NEAR(pixel.y(), 239.5, 1e-9);
  const auto fisheye = tracker::Camera::build(fisheyeDefinition(640, 480, 150.0), 640, 480);
  const double theta = 75.0 * M_PI / 180.0;
  // A ray 75 degrees to the left of the axis is half of the 150 degree field of view, so it lands
  // at 319.5 - 320 = -0.5.
  ASSERT_TRUE(fisheye->rayToPixel(Eigen::Vector3d(-std::sin(theta), 0.0, std::cos(theta)), pixel));
  EXPECT_NEAR(pixel.x(), -0.5, 1e-6);  // the image's left border
}

}  // namespace
}  // namespace testing_support
