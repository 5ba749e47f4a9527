/*
 * Checks the boundary conversions with hand-picked values: the conjugated odometry orientation,
 * quaternion reordering, and matrix round trips that keep rows as rows. It also checks reuse of
 * the feature vector, the GNSS accuracy formulas and the default records whose -1 values mean not
 * given.
 */
#include "api/values/conversions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "api/values/camera_parameters.h"
#include "tracker/camera/camera.h"

namespace api {
namespace {

// A unit quaternion with w = 0.5. The conjugate keeps w and negates x, y and z.
TEST(ConversionsTest, OdometryPoseIsConjugated) {
  const orvandel::Pose p =
      poseFromOdometry(2.0, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0.5, 0.5, 0.5, 0.5));
  EXPECT_EQ(p.time, 2.0);
  EXPECT_EQ(p.position.z, 3.0);
  EXPECT_EQ(p.orientation.x, -0.5);
  EXPECT_EQ(p.orientation.y, -0.5);
  EXPECT_EQ(p.orientation.z, -0.5);
  EXPECT_EQ(p.orientation.w, 0.5);
}

// Index 0 is w in the Eigen order, so 0.1 must reach pub.w, and the round trip must restore the
// vector exactly.
TEST(ConversionsTest, QuaternionsReorderWithoutSignChange) {
  const Eigen::Vector4d q(0.1, 0.2, 0.3, 0.4);
  const orvandel::Quaternion pub = quaternionToPublic(q);
  EXPECT_EQ(pub.w, 0.1);
  EXPECT_EQ(pub.x, 0.2);
  EXPECT_EQ(quaternionFromPublic(pub), q);
}

TEST(ConversionsTest, MatricesRoundTripAndKeepTheirOrientation) {
  const orvandel::Matrix3d a = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
  const Eigen::Matrix3d m = matrix3FromArray(a);
  EXPECT_EQ(m(0, 1), 2.0);
  EXPECT_EQ(matrix3ToArray(m), a);
  orvandel::Matrix4d b;
  for (int r = 0; r < 4; ++r) {
    // Each entry 10r + c encodes its own row and column, so (2, 3) holding 23 shows that nothing
    // was transposed.
    for (int c = 0; c < 4; ++c) b[r][c] = 10 * r + c;
  }
  EXPECT_EQ(matrix4FromArray(b)(2, 3), 23.0);
  EXPECT_EQ(matrix4ToArray(matrix4FromArray(b)), b);
  const Eigen::Vector3d v(1, -2, 3);
  EXPECT_EQ(fromVector3d(toVector3d(v)), v);
  const orvandel::PixelCoordinates px{1.5f, -2.25f};
  EXPECT_EQ(pixelFromEigen(pixelToEigen(px)).y, -2.25f);
}

TEST(ConversionsTest, HostFeatureListsReuseTheVector) {
  std::vector<tracker::Feature> out;
  // A null list with a count of 0 is accepted and yields an empty vector.
  featuresFromMono(nullptr, 0, out);
  EXPECT_TRUE(out.empty());
  const orvandel::MonocularFeature mono[3] = {{4, {1, 2}}, {5, {3, 4}}, {6, {5, 6}}};
  featuresFromMono(mono, 3, out);
  // The previous three records are dropped, and only ids 5 and 6 remain. The fields this call does
  // not set show tracker::Feature's defaults.
  featuresFromMono(mono + 1, 2, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 5);
  EXPECT_EQ(out[0].points[0].x, 3.0f);
  EXPECT_EQ(out[0].points[1].x, -1.0f);
  EXPECT_EQ(out[0].cameras[0], -1);
  EXPECT_EQ(out[0].status[1], tracker::TrackStatus::NONE);
  EXPECT_EQ(out[0].depth, -1.0f);
  EXPECT_EQ(out[0].age, 0);
  EXPECT_EQ(out[0].frameNumber, -1);

  const orvandel::StereoFeature stereo[1] = {{9, {1, 2}, {3, 4}}};
  featuresFromStereo(stereo, 1, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].points[1].y, 4.0f);
  // prepare throws before any element is read, so the oversized count never touches the
  // one-element array.
  EXPECT_THROW(featuresFromStereo(stereo, out.max_size() + 1, out), std::length_error);
}

TEST(ConversionsTest, GnssAccuracy) {
  const orvandel::Matrix3d c = covarianceFromAccuracy(2, 3);
  const orvandel::Matrix3d expected = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
  EXPECT_EQ(c, expected);
  // Both forms of sqrt(sqrt(16 + 16)) show that the result is not the horizontal accuracy of 2
  // that went in.
  EXPECT_NEAR(horizontalAccuracyFromCovariance(c), std::pow(32.0, 0.25), 1e-15);
  EXPECT_NEAR(horizontalAccuracyFromCovariance(c), 2.3784, 1e-4);
}

TEST(ConversionsTest, DefaultRecords) {
  const CameraParameters p;
  EXPECT_EQ(p.focalLengthX, -1.0);
  EXPECT_EQ(p.principalPointY, -1.0);
  const tracker::CameraModelDefinition d;
  EXPECT_EQ(d.model, 0);
  EXPECT_TRUE(d.distortionCoefficients.empty());
  EXPECT_EQ(d.fov, 180.0f);
  EXPECT_EQ(d.focalLengthY, -1.0);
}

}  // namespace
}  // namespace api
