/*
 * Tests the stereo rectifier and the block-matching disparity on synthetic cameras. Pairs of
 * identical pinhole cameras with a known baseline check the rectified intrinsics, the principal
 * shift, output scaling and the disparity-to-point matrix. Death and throw tests cover cameras at
 * one place and a missing transform. Hand-filled disparity bitmaps trace getPoint's bounds and
 * thresholds and the drawings' colours, and shape checks cover computeDisparity's refusals. A
 * rendered plane seen by the rig's rotated pair ties these together: rectification must align rows
 * under optical flow, and block matching on the rectified pair must recover the plane's depth.
 */
#include "tracker/image/stereo_rectifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "tracker/image/image_pyramid.h"
#include "tracker/image/image_test_helpers.h"
#include "tracker/image/optical_flow.h"
#include "tracker/image/stereo_disparity.h"
#include "tracker/image/undistorter.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test::kHeight;
using test::kWidth;
using test::pinholeModel;
using test::toBitmap;

// For an even count this returns the upper of the two middle values; nth_element only partly
// orders the copy.
double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Two identical pinhole cameras, the second `baseline` metres along x.
std::vector<Eigen::Matrix4d> sideBySide(double baseline) {
  // The second transform subtracts the baseline from x, so the second camera sits baseline metres
  // along +x from the first.
  Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
  second(0, 3) = -baseline;
  return {Eigen::Matrix4d::Identity(), second};
}

// Covers default parameters, then a principal shift with cylindrical output, then a halved output
// width, each from a fresh build.
TEST(StereoRectifier, ParallelPairAndParameters) {
  odometry::Parameters parameters;
  auto rectifier = StereoRectifier::build(kWidth, kHeight, pinholeModel(400), pinholeModel(400),
                                          sideBySide(0.1), parameters);
  auto cameras = rectifier->getCameras();
  const CameraModelDefinition first = cameras[0]->getModelDefinition();
  const CameraModelDefinition second = cameras[1]->getModelDefinition();
  EXPECT_EQ(first.principalPointX, second.principalPointX);  // zero-disparity rectification
  EXPECT_NEAR(first.focalLengthX, 400, 1e-9);
  const Eigen::Matrix4d D = rectifier->getDisparityToPointMatrix();
  // Disparity 40 at the principal point: 400 x 0.1 / 40 = 1 metre ahead.
  const Eigen::Vector4d h =
      D * Eigen::Vector4d(first.principalPointX, first.principalPointY, 40, 1);
  EXPECT_NEAR(h[0] / h[3], 0.0, 1e-9);
  EXPECT_NEAR(h[2] / h[3], 1.0, 1e-9);
  // q comes from the default build. With equal principal points, D(3,3) reduces to the float
  // rounding residue of cx0 times -q.
  const double q = D(3, 2);
  EXPECT_NEAR(D(3, 3), (static_cast<float>(first.principalPointX) - first.principalPointX) * -q,
              1e-12);

  parameters.tracker.rectifiedPrincipalShiftX = 0.1f;
  parameters.tracker.undistortToCylinder = true;
  auto shifted = StereoRectifier::build(kWidth, kHeight, pinholeModel(400), pinholeModel(400),
                                        sideBySide(0.1), parameters);
  const auto a = shifted->getCameras()[0]->getModelDefinition();
  const auto b = shifted->getCameras()[1]->getModelDefinition();
  // Shift 0.1 x focal 400 = 40 pixels, added to the first camera and taken from the second.
  EXPECT_NEAR(a.principalPointX - first.principalPointX, 40, 1e-3);
  EXPECT_NEAR(b.principalPointX - first.principalPointX, -40, 1e-3);
  EXPECT_EQ(a.model, static_cast<int>(CameraModel::CYLINDRICAL));
  EXPECT_EQ(b.model, static_cast<int>(CameraModel::CYLINDRICAL));
  // The principal points now differ by 80, so D(3,3) is 80 x -q.
  EXPECT_NEAR(shifted->getDisparityToPointMatrix()(3, 3) / -q, 80, 1e-3);

  // Reset so that the shift and cylinder settings do not carry over into the scaled case.
  parameters = odometry::Parameters();
  parameters.tracker.undistortWidth = 320;
  auto half = StereoRectifier::build(kWidth, kHeight, pinholeModel(400), pinholeModel(400),
                                     sideBySide(0.1), parameters);
  int width, height;
  half->getCameras()[1]->getImageSize(width, height);
  EXPECT_EQ(width, 320);
  // 640 x 480 at width 320 is scale 0.5, giving height 240 and focal 400 x 0.5 = 200.
  EXPECT_EQ(height, 240);
  EXPECT_NEAR(half->getCameras()[1]->getFocalLength(), 200, 1e-3);
}

// Identical transforms give zero translation and end the process through util::fatal; a single
// transform throws instead.
TEST(StereoRectifierDeathTest, ZeroTranslationAndMissingMatrices) {
  odometry::Parameters parameters;
  const std::vector<Eigen::Matrix4d> same = {Eigen::Matrix4d::Identity(),
                                             Eigen::Matrix4d::Identity()};
  EXPECT_DEATH(StereoRectifier::build(kWidth, kHeight, pinholeModel(400), pinholeModel(400), same,
                                      parameters),
               "Orvandel ERROR: Stereo rectifier requires non-zero translation between cameras.");
  EXPECT_THROW(StereoRectifier::build(kWidth, kHeight, pinholeModel(400), pinholeModel(400),
                                      {Eigen::Matrix4d::Identity()}, parameters),
               std::out_of_range);
}

TEST(StereoDisparity, PointLookupEdgeCases) {
  odometry::Parameters parameters;
  auto rectifier = StereoRectifier::build(kWidth, kHeight, pinholeModel(500), pinholeModel(500),
                                          sideBySide(0.1), parameters);
  // With focal 500 and baseline 0.1, a disparity of 50 pixels lies 500 x 0.1 / 50 = 1 m ahead.
  auto disparity = StereoDisparity::build(kWidth, kHeight, rectifier->getDisparityToPointMatrix());
  auto bitmap =
      util::Bitmap::createFilledWithType(kWidth, kHeight, 1, util::Bitmap::DataType::INT16);
  cv::Mat &d = bitmap->getMat();
  // Entries are in 1/16 pixel, so 50 x 16 means 50 pixels.
  d.at<int16_t>(240, 320) = 50 * 16;  // 50 pixels
  d.at<int16_t>(10, 639) = 16;        // one pixel, the smallest accepted
  d.at<int16_t>(11, 639) = 15;
  float point[3];
  EXPECT_NEAR(disparity->getPoint(*bitmap, 320, 240, point), 1.0, 1e-4);
  EXPECT_NEAR(point[2], 1.0, 1e-5);
  // Fractional coordinates truncate to pixel (320, 240).
  EXPECT_NEAR(disparity->getDepth(*bitmap, 320.7f, 240.2f), 1.0, 1e-4);
  // 639.9 truncates to the last column, while 640 lies outside.
  EXPECT_GT(disparity->getPoint(*bitmap, 639.9f, 10, point), 0);
  EXPECT_EQ(disparity->getPoint(*bitmap, 640, 10, point), -1);
  // 15 / 16 is below one pixel and is refused.
  EXPECT_EQ(disparity->getPoint(*bitmap, 639, 11, point), -1);
  // -0.5 truncates to column 0, whose disparity is 0, so no point is given.
  EXPECT_EQ(disparity->getPoint(*bitmap, -0.5f, 10, point), -1);
  // NaN fails every comparison of the bounds test.
  EXPECT_EQ(disparity->getPoint(*bitmap, NAN, 10, point), -1);
  // An unset pixel has disparity 0, so getDepth returns a negative value.
  EXPECT_LT(disparity->getDepth(*bitmap, 100, 100), 0);
  // A smaller bitmap than the set-up is never read past its end.
  auto small = util::Bitmap::createFilledWithType(8, 8, 1, util::Bitmap::DataType::INT16);
  // The type matches, but column 320 lies past the bitmap's 8 columns.
  EXPECT_EQ(disparity->getPoint(*small, 320, 240, point), -1);
  // Without a rectified pair the matrix is all zero: a disparity gives no
  // point (0 / 0), never a NaN distance that reads as depth.
  auto unpaired = StereoDisparity::build(kWidth, kHeight, Eigen::Matrix4d::Zero());
  EXPECT_EQ(unpaired->getPoint(*bitmap, 320, 240, point), -1);
  EXPECT_LT(unpaired->getDepth(*bitmap, 320, 240), 0);

  // Grey for no disparity, pure byte 2 for sub-pixel disparities.
  d.at<int16_t>(0, 0) = -16;
  // Half a pixel: positive, but under one.
  d.at<int16_t>(0, 1) = 8;
  auto drawing = disparity->createVisualizationBitmap();
  disparity->visualizeDisparity(*bitmap, *drawing);
  EXPECT_EQ(drawing->getMat().at<cv::Vec4b>(0, 0), cv::Vec4b(170, 170, 170, 255));
  EXPECT_EQ(drawing->getMat().at<cv::Vec4b>(0, 1), cv::Vec4b(0, 0, 255, 255));
  // Width 640 gives 64 disparities: d = 50 is above e = 64 / 3, so byte 2 saturates.
  EXPECT_EQ(drawing->getMat().at<cv::Vec4b>(240, 320)[2], 255);
  EXPECT_EQ(drawing->getMat().at<cv::Vec4b>(240, 320)[0], 199);  // 255 x 50 / 64
  auto wrong = util::Bitmap::createWithType(10, 10, 4, util::Bitmap::DataType::UINT8);
  // 10 x 10 is smaller than the disparity bitmap, so the drawing is refused.
  EXPECT_THROW(disparity->visualizeDisparity(*bitmap, *wrong), std::invalid_argument);
}

// Both inputs are checked for size and channel count, and an accepted pair yields 16-bit signed
// output.
TEST(StereoDisparity, RefusesInputsOfAnotherShape) {
  auto disparity = StereoDisparity::build(kWidth, kHeight, Eigen::Matrix4d::Identity());
  auto grey = util::Bitmap::createFilledWithType(kWidth, kHeight, 1, util::Bitmap::DataType::UINT8);
  auto smaller = util::Bitmap::createFilledWithType(320, 240, 1, util::Bitmap::DataType::UINT8);
  auto colour =
      util::Bitmap::createFilledWithType(kWidth, kHeight, 3, util::Bitmap::DataType::UINT8);
  EXPECT_THROW(disparity->computeDisparity(*grey, *smaller), std::invalid_argument);
  EXPECT_THROW(disparity->computeDisparity(*colour, *grey), std::invalid_argument);
  EXPECT_EQ(disparity->computeDisparity(*grey, *grey)->getMat().type(), CV_16SC1);
}

// A rendered stereo pair of a textured plane 2 m ahead of the first camera,
// from the test rig's slightly rotated cameras 8 cm apart.
TEST(StereoRectifier, RenderedPlaneRowsAlignAndDepthIsRecovered) {
  const testing_support::CameraRig rig = testing_support::makeStereoRig();
  const Eigen::Matrix4d firstToSecond =
      rig.cameras[1].imuToCamera * rig.cameras[0].imuToCamera.inverse();
  const Eigen::Matrix4d firstPose = Eigen::Matrix4d::Identity();
  // The second camera's pose in the first camera's frame, which serves as the world of the render.
  const Eigen::Matrix4d secondPose = firstToSecond.inverse();
  const testing_support::Renderer renderer(testing_support::makePlaneViewScene());
  testing_support::RenderOptions options;
  options.supersampling = 2;
  const auto left = toBitmap(renderer.render(*rig.cameras[0].camera, firstPose, options).image);
  const auto right = toBitmap(renderer.render(*rig.cameras[1].camera, secondPose, options).image);

  odometry::Parameters parameters;
  parameters.tracker.undistortImages = true;
  const std::vector<Eigen::Matrix4d> imuToCameras = {rig.cameras[0].imuToCamera,
                                                     rig.cameras[1].imuToCamera};
  auto rectifier =
      StereoRectifier::build(kWidth, kHeight, rig.cameras[0].camera->getModelDefinition(),
                             rig.cameras[1].camera->getModelDefinition(), imuToCameras, parameters);
  auto cameras = rectifier->getCameras();
  // Each rectified camera gets its own undistorter, which resamples the real image into that
  // camera.
  auto leftUndistorter = Undistorter::build(kWidth, kHeight, cameras[0], parameters.tracker);
  auto rightUndistorter = Undistorter::build(kWidth, kHeight, cameras[1], parameters.tracker);
  const auto rectifiedLeft = leftUndistorter->undistort(*left, rig.cameras[0].camera);
  const auto rectifiedRight = rightUndistorter->undistort(*right, rig.cameras[1].camera);
  // The result carries the rectified camera it was made for.
  EXPECT_EQ(rectifiedLeft.camera, cameras[0]);

  // Rows align: features of the rectified left image are found on the same
  // row of the rectified right image; in the raw pair they are not.
  auto pyramids = ImagePyramid::Factory::build(parameters.tracker);
  auto flow = OpticalFlow::build(parameters.tracker);
  auto rowOffsets = [&](const util::Bitmap &a, const util::Bitmap &b) {
    std::vector<cv::Point2f> corners;
    // Up to 200 corners, with quality level 0.01 and at least 20 pixels between them.
    cv::goodFeaturesToTrack(a.getMat(), corners, 200, 0.01, 20);
    std::vector<Feature::Point> from, to;
    for (const auto &c : corners) {
      // Only corners inside these margins are tracked.
      if (c.x > 100 && c.x < 540 && c.y > 40 && c.y < 440) from.push_back({c.x, c.y});
    }
    std::vector<int> statuses;
    auto pa = pyramids->fromBitmap(a), pb = pyramids->fromBitmap(b);
    flow->track(*pa, *pb, from, to, statuses, false, 0);
    std::vector<double> offsets;
    for (size_t i = 0; i < from.size(); ++i) {
      // Status 1 marks a tracked point; only those points contribute row offsets.
      if (statuses[i] == 1) offsets.push_back(std::abs(to[i].y - from[i].y));
    }
    return offsets;
  };
  const std::vector<double> rectifiedOffsets =
      rowOffsets(*rectifiedLeft.bitmap, *rectifiedRight.bitmap);
  const std::vector<double> rawOffsets = rowOffsets(*left, *right);
  // ASSERT stops the test here if too few corners were tracked, since the median and maximum below
  // need entries.
  ASSERT_GT(rectifiedOffsets.size(), 50u);
  EXPECT_LT(median(rectifiedOffsets), 0.1);
  EXPECT_LT(*std::max_element(rectifiedOffsets.begin(), rectifiedOffsets.end()), 0.5);
  // The raw pair's median offset above 1 pixel shows that the rig does misalign rows, so the
  // rectified result is a real check.
  EXPECT_GT(median(rawOffsets), 1.0);

  // Block matching on the rectified pair gives the plane: z = 2 m in the
  // first camera's frame, and the distance along each pixel's ray.
  auto disparity = StereoDisparity::build(kWidth, kHeight, rectifier->getDisparityToPointMatrix());
  auto disparities = disparity->computeDisparity(*rectifiedLeft.bitmap, *rectifiedRight.bitmap);
  std::vector<double> relativeErrors;
  int valid = 0, visited = 0;
  for (int y = 40; y < kHeight - 40; y += 7) {
    // x starts at 120, because near the left edge the block matcher lacks its full search range.
    for (int x = 120; x < kWidth - 40; x += 7) {
      ++visited;
      float point[3];
      // Pixels without a valid disparity count as visited but are skipped.
      if (disparity->getPoint(*disparities, x, y, point) < 0) continue;
      ++valid;
      relativeErrors.push_back(std::abs(point[2] - 2.0) / 2.0);
      // The point lies on the first real camera's ray through the rectified pixel.
      Eigen::Vector3d ray;
      // The ray is in the first real camera's frame, like the point, because the rectified camera
      // carries its rotation.
      ASSERT_TRUE(cameras[0]->pixelToRay(Eigen::Vector2d(x, y), ray));
      const Eigen::Vector3d p(point[0], point[1], point[2]);
      EXPECT_LT((p.normalized() - ray).norm(), 1e-3);
      EXPECT_NEAR(disparity->getDepth(*disparities, x, y), p.norm(), 1e-4);
    }
  }
  // At least 80% of the sampled pixels must yield a point.
  EXPECT_GT(valid, visited * 8 / 10);
  EXPECT_LT(median(relativeErrors), 0.01);
  std::sort(relativeErrors.begin(), relativeErrors.end());
  // After sorting, the entry at 95% of the count is the 95th percentile.
  EXPECT_LT(relativeErrors[relativeErrors.size() * 95 / 100], 0.04);
}

}  // namespace
}  // namespace tracker
