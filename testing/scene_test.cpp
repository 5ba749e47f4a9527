#include "testing/scene.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "testing/camera_rig.h"
#include "testing/renderer.h"

namespace testing_support {
namespace {

TexturedPlane flatPlane(const Eigen::Vector3d &origin, float value) {
  TexturedPlane p;
  p.origin = origin;
  p.uAxis = Eigen::Vector3d::UnitX();
  p.vAxis = Eigen::Vector3d::UnitY();
  p.texelsPerMetre = 10.0;
  p.luminance = cv::Mat(20, 10, CV_32FC1, cv::Scalar(value));  // 1 m x 2 m
  return p;
}

TEST(SceneTest, RaysHitTheNearestRectangleFromEitherSide) {
  Scene scene;
  scene.addPlane(flatPlane(Eigen::Vector3d(0, 0, 1), 0.25f));
  scene.addPlane(flatPlane(Eigen::Vector3d(0, 0, 3), 0.75f));
  RayHit hit;
  ASSERT_TRUE(scene.intersect(Eigen::Vector3d(0.5, 1.5, 0), Eigen::Vector3d::UnitZ(), hit));
  EXPECT_EQ(hit.plane, 0);
  EXPECT_NEAR(hit.distance, 1.0, 1e-12);
  EXPECT_TRUE(hit.point.isApprox(Eigen::Vector3d(0.5, 1.5, 1.0)));
  EXPECT_NEAR(hit.a, 0.5, 1e-12);
  EXPECT_NEAR(hit.b, 1.5, 1e-12);
  EXPECT_FLOAT_EQ(scene.luminance(hit), 0.25f);
  EXPECT_TRUE(scene.colour(hit).isApprox(Eigen::Vector3f::Constant(0.25f)));
  // From between the two, looking up: the far side of the second.
  ASSERT_TRUE(scene.intersect(Eigen::Vector3d(0.5, 1.5, 2), Eigen::Vector3d::UnitZ(), hit));
  EXPECT_EQ(hit.plane, 1);
  ASSERT_TRUE(scene.intersect(Eigen::Vector3d(0.5, 1.5, 2), -Eigen::Vector3d::UnitZ(), hit));
  EXPECT_EQ(hit.plane, 0);
  // Outside the rectangles, parallel, and pointing away.
  EXPECT_FALSE(scene.intersect(Eigen::Vector3d(1.5, 0.5, 0), Eigen::Vector3d::UnitZ(), hit));
  EXPECT_FALSE(scene.intersect(Eigen::Vector3d(0.5, 0.5, 1), Eigen::Vector3d::UnitX(), hit));
  EXPECT_FALSE(scene.intersect(Eigen::Vector3d(0.5, 0.5, 4), Eigen::Vector3d::UnitZ(), hit));
}

TEST(SceneTest, RefusesBadPlanes) {
  Scene scene;
  TexturedPlane p = flatPlane(Eigen::Vector3d::Zero(), 0.5f);
  p.vAxis = Eigen::Vector3d(1, 1, 0).normalized();
  EXPECT_THROW(scene.addPlane(p), std::invalid_argument);
  p = flatPlane(Eigen::Vector3d::Zero(), 0.5f);
  p.luminance = cv::Mat(4, 4, CV_8UC1, cv::Scalar(1));
  EXPECT_THROW(scene.addPlane(p), std::invalid_argument);
  p = flatPlane(Eigen::Vector3d::Zero(), 0.5f);
  p.luminance = cv::Mat();
  EXPECT_THROW(scene.addPlane(p), std::invalid_argument);
  EXPECT_TRUE(scene.planes().empty());
}

TEST(SceneTest, RoomIsClosedAndDeterministic) {
  RoomOptions options;
  options.seed = 11;
  options.texelsPerMetre = 50.0;
  const Scene a = makeRoomScene(options);
  const Scene b = makeRoomScene(options);
  options.seed = 12;
  const Scene c = makeRoomScene(options);
  ASSERT_EQ(a.planes().size(), 6u + 3u);
  for (size_t i = 0; i < a.planes().size(); ++i) {
    EXPECT_EQ(cv::norm(a.planes()[i].luminance, b.planes()[i].luminance, cv::NORM_INF), 0.0);
    EXPECT_TRUE(a.planes()[i].origin == b.planes()[i].origin);
  }
  EXPECT_GT(cv::norm(a.planes()[0].luminance, c.planes()[0].luminance, cv::NORM_INF), 0.1);

  // Every direction from anywhere inside meets a surface within the box.
  RayHit hit;
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d direction = Eigen::Vector3d::Random().normalized();
    const Eigen::Vector3d origin(0.3 * std::sin(i), 0.2 * std::cos(i), 1.5);
    ASSERT_TRUE(a.intersect(origin, direction, hit)) << direction.transpose();
    EXPECT_LE(hit.point.cwiseAbs().x(), 3.0 + 1e-9);
    EXPECT_LE(hit.point.cwiseAbs().y(), 2.5 + 1e-9);
    EXPECT_GE(hit.point.z(), -1e-9);
    EXPECT_LE(hit.point.z(), 3.0 + 1e-9);
  }
}

// The texture has contrast at several scales, no content near the texel
// frequency (nothing to alias) and plenty of corners in a rendered view.
TEST(SceneTest, TextureIsBandLimitedAndTrackable) {
  const cv::Mat texture = makeRandomTexture(3, 600, 450, 150.0, 0.04);
  ASSERT_EQ(texture.type(), CV_32FC1);
  cv::Scalar mean, deviation;
  cv::meanStdDev(texture, mean, deviation);
  EXPECT_NEAR(mean[0], 0.5, 0.1);
  EXPECT_GT(deviation[0], 0.15);
  double minimum = 0, maximum = 0;
  cv::minMaxLoc(texture, &minimum, &maximum);
  EXPECT_GE(minimum, 0.0);
  EXPECT_LE(maximum, 1.0);
  // Almost no power at periods shorter than four texels (above half the
  // texel Nyquist frequency), so sampling at about a texel per pixel does not alias.
  // A Hann window keeps the borders' jump out of the spectrum.
  cv::Mat window, centred, spectrum;
  cv::createHanningWindow(window, texture.size(), CV_32F);
  cv::multiply(texture - mean[0], window, centred);
  cv::dft(centred, spectrum, cv::DFT_COMPLEX_OUTPUT);
  double total = 0.0, high = 0.0;
  for (int r = 0; r < spectrum.rows; ++r) {
    for (int c = 0; c < spectrum.cols; ++c) {
      const cv::Vec2f v = spectrum.at<cv::Vec2f>(r, c);
      const double power = v[0] * v[0] + v[1] * v[1];
      const double fr = std::min(r, spectrum.rows - r) / static_cast<double>(spectrum.rows);
      const double fc = std::min(c, spectrum.cols - c) / static_cast<double>(spectrum.cols);
      total += power;
      if (std::max(fr, fc) > 0.25) high += power;
    }
  }
  EXPECT_LT(high / total, 1e-3);

  const Renderer renderer(std::make_shared<const Scene>(makeRoomScene()));
  const auto camera = tracker::Camera::build(pinholeDefinition(640, 480), 640, 480);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() =
      imuToWorldLookingAlong(Eigen::Matrix4d::Identity(), Eigen::Vector3d(1.0, -0.4, 0.0));
  pose(2, 3) = 1.5;
  const cv::Mat image = renderer.render(*camera, pose).image;
  std::vector<cv::Point2f> corners;
  cv::goodFeaturesToTrack(image, corners, 500, 0.01, 15.0);
  EXPECT_GT(corners.size(), 150u);
  // Spread over the image: every cell of a 4 x 4 grid has some.
  int cells[16] = {};
  for (const cv::Point2f &p : corners)
    ++cells[static_cast<int>(p.y / 120) * 4 + static_cast<int>(p.x / 160)];
  for (int count : cells) EXPECT_GE(count, 3);
}

}  // namespace
}  // namespace testing_support
