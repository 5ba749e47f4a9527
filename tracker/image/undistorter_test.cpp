#include "tracker/image/undistorter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/image_test_helpers.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test::kHeight;
using test::kWidth;
using test::pinhole;
using test::toBitmap;

// Runs `call`, which must throw std::invalid_argument whose text names every
// one of `names`.
template <typename Call>
void expectRefusalNaming(Call call, const std::vector<std::string> &names) {
  try {
    call();
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument &error) {
    for (const std::string &name : names) {
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  }
}

odometry::Parameters undistorting() {
  odometry::Parameters parameters;
  parameters.tracker.undistortImages = true;
  return parameters;
}

TEST(Undistorter, TargetCameras) {
  odometry::Parameters parameters;
  EXPECT_EQ(Undistorter::build(kWidth, kHeight, 500.0f, parameters.tracker), nullptr);
  parameters = undistorting();
  auto undistorter = Undistorter::build(kWidth, kHeight, 500.0f, parameters.tracker);
  ASSERT_NE(undistorter, nullptr);
  const CameraModelDefinition target = undistorter->getTargetCamera()->getModelDefinition();
  EXPECT_EQ(target.model, static_cast<int>(CameraModel::PINHOLE));
  EXPECT_EQ(target.focalLengthX, 500.0);
  EXPECT_EQ(target.principalPointX, 320.0);
  EXPECT_EQ(target.principalPointY, 240.0);

  parameters.tracker.undistortWidth = 320;
  parameters.tracker.undistortToCylinder = true;
  undistorter = Undistorter::build(kWidth, kHeight, 500.0f, parameters.tracker);
  int width, height;
  undistorter->getTargetCamera()->getImageSize(width, height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  EXPECT_EQ(undistorter->getTargetCamera()->getFocalLength(), 250.0);
  EXPECT_EQ(undistorter->getTargetCamera()->getModelDefinition().model,
            static_cast<int>(CameraModel::CYLINDRICAL));

  parameters.tracker.useRectification = true;
  EXPECT_EQ(Undistorter::build(kWidth, kHeight, pinhole(400), parameters.tracker), nullptr);
  // Undistorting single cameras excludes rectification: refused with both
  // keys named, never a stop at run time.
  expectRefusalNaming([&] { Undistorter::build(kWidth, kHeight, 500.0f, parameters.tracker); },
                      {"undistortImages", "useRectification"});
}

// Dark straight lines on a white plane: vertical ones every 25 cm.
std::shared_ptr<const testing_support::Scene> gridScene(double depth) {
  testing_support::TexturedPlane plane;
  plane.origin = Eigen::Vector3d(-3, -3, depth);
  plane.texelsPerMetre = 200;
  plane.luminance = cv::Mat(1200, 1200, CV_32FC1, cv::Scalar(0.9));
  for (int column = 0; column < 1200; column += 50) {
    plane.luminance.colRange(column, column + 3).setTo(cv::Scalar(0.1));
  }
  auto scene = std::make_shared<testing_support::Scene>();
  scene->addPlane(std::move(plane));
  return scene;
}

// Sub-pixel column of the dark line nearest to `column` in each row.
std::vector<double> lineColumns(const cv::Mat &image, double column, int firstRow, int lastRow) {
  std::vector<double> columns;
  for (int row = firstRow; row <= lastRow; row += 4) {
    const int centre = static_cast<int>(std::lround(column));
    double weight = 0, sum = 0;
    for (int x = std::max(centre - 12, 0); x <= std::min(centre + 12, image.cols - 1); ++x) {
      const double darkness = std::max(0.0, 200.0 - image.at<uint8_t>(row, x));
      weight += darkness;
      sum += darkness * x;
    }
    if (weight > 0) columns.push_back(sum / weight);
  }
  return columns;
}

double spread(const std::vector<double> &values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *high - *low;
}

TEST(Undistorter, StraightensTheLinesOfAFisheyeCamera) {
  const std::shared_ptr<const Camera> fisheye =
      Camera::build(testing_support::fisheyeDefinition(kWidth, kHeight, 150), kWidth, kHeight);
  const double depth = 1.5;
  const testing_support::Renderer renderer(gridScene(depth));
  testing_support::RenderOptions options;
  options.supersampling = 3;
  const auto raw = toBitmap(renderer.render(*fisheye, Eigen::Matrix4d::Identity(), options).image);

  const odometry::Parameters parameters = undistorting();
  auto undistorter = Undistorter::build(
      kWidth, kHeight, static_cast<float>(fisheye->getFocalLength()), parameters.tracker);
  const Undistorter::Result result = undistorter->undistort(*raw, fisheye);
  ASSERT_EQ(result.camera.get(), undistorter->getTargetCamera());
  const CameraModelDefinition target = result.camera->getModelDefinition();
  // The dark band from x = 0.75 to 0.765 m lies on the plane at z = 1.5 m:
  // in the ideal camera its centre is the column f x / z + cx in every row.
  const double expectedColumn = target.focalLengthX * 0.7575 / depth + target.principalPointX;
  const std::vector<double> straight =
      lineColumns(result.bitmap->getMat(), expectedColumn, 40, kHeight - 40);
  ASSERT_GT(straight.size(), 80u);
  EXPECT_LT(spread(straight), 0.3);
  for (double column : straight) EXPECT_NEAR(column, expectedColumn, 0.3);

  // The same line in the fisheye image bows by many pixels.
  Eigen::Vector2d top, middle, bottom;
  ASSERT_TRUE(fisheye->rayToPixel(Eigen::Vector3d(0.75, 0.0, depth), middle));
  ASSERT_TRUE(fisheye->rayToPixel(Eigen::Vector3d(0.75, -0.7, depth), top));
  ASSERT_TRUE(fisheye->rayToPixel(Eigen::Vector3d(0.75, 0.7, depth), bottom));
  EXPECT_GT(middle.x() - top.x(), 5.0);
  const std::vector<double> bowed = lineColumns(
      raw->getMat(), middle.x(), static_cast<int>(top.y()), static_cast<int>(middle.y()));
  EXPECT_GT(spread(bowed), 5.0);
}

TEST(Undistorter, PixelsWithoutSourceAreBlackAndLaterInputsAreChecked) {
  odometry::Parameters parameters = undistorting();
  parameters.tracker.undistortFocalScale = 0.5f;  // the target sees twice as wide
  const auto camera = pinhole(400);
  auto undistorter = Undistorter::build(kWidth, kHeight, 400.0f, parameters.tracker);
  const cv::Mat grey(kHeight, kWidth, CV_8UC1, cv::Scalar(77));
  const Undistorter::Result result = undistorter->undistort(*toBitmap(grey), camera);
  const cv::Mat &out = result.bitmap->getMat();
  EXPECT_EQ(out.at<uint8_t>(0, 0), 0);
  EXPECT_EQ(out.at<uint8_t>(479, 639), 0);
  EXPECT_EQ(out.at<uint8_t>(240, 320), 77);

  // Another camera focal length: warned, the first mapping still used.
  ::testing::internal::CaptureStderr();
  const Undistorter::Result again = undistorter->undistort(*toBitmap(grey), pinhole(401));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Per-frame camera parameters ignored in undistortion (diff 1)\n");
  EXPECT_EQ(cv::norm(again.bitmap->getMat(), out, cv::NORM_INF), 0.0);

  // The map was made for the first input: another size or channel count is
  // refused instead of read out of bounds.
  EXPECT_THROW(undistorter->undistort(*toBitmap(cv::Mat(240, 320, CV_8UC1)), camera),
               std::invalid_argument);
  EXPECT_THROW(undistorter->undistort(*toBitmap(cv::Mat(kHeight, kWidth, CV_8UC3)), camera),
               std::invalid_argument);
  auto wide = Undistorter::build(kWidth, kHeight, 400.0f, parameters.tracker);
  EXPECT_THROW(wide->undistort(*toBitmap(cv::Mat(kHeight, kWidth, CV_16UC1)), camera),
               std::invalid_argument);
  // A colour first input gives colour outputs.
  auto colour = Undistorter::build(kWidth, kHeight, 400.0f, parameters.tracker);
  const cv::Mat rgb(kHeight, kWidth, CV_8UC3, cv::Scalar(10, 20, 30));
  EXPECT_EQ(colour->undistort(*toBitmap(rgb), camera).bitmap->getMat().at<cv::Vec3b>(240, 320),
            cv::Vec3b(10, 20, 30));
}

// A bitmap without its camera cannot be undistorted: refused on the first
// call (which would build the map from it) and on later ones.
TEST(Undistorter, RefusesAMissingSourceCamera) {
  const odometry::Parameters parameters = undistorting();
  const cv::Mat grey(kHeight, kWidth, CV_8UC1, cv::Scalar(77));
  auto undistorter = Undistorter::build(kWidth, kHeight, 400.0f, parameters.tracker);
  expectRefusalNaming([&] { undistorter->undistort(*toBitmap(grey), nullptr); }, {"camera"});
  undistorter->undistort(*toBitmap(grey), pinhole(400));
  expectRefusalNaming([&] { undistorter->undistort(*toBitmap(grey), nullptr); }, {"camera"});
}

// Frames whose camera the rectifier needs but that have none are refused when
// it is built, naming the frame.
TEST(FrameRectifier, RefusesFramesWithoutCameras) {
  const std::vector<Eigen::Matrix4d> imuToCameras(2, Eigen::Matrix4d::Identity());
  const auto image = [] { return toBitmap(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(50))); };
  FrameSet single;
  single.resizeFrames(2);
  single.frames[1]->image = image();
  expectRefusalNaming([&] { FrameRectifier::build(single, imuToCameras, undistorting()); },
                      {"frame 1", "camera"});
  // Without undistortion a single camera is left alone: its camera is not needed.
  const odometry::Parameters off;
  FrameRectifier::build(single, imuToCameras, off)->rectify(single, imuToCameras);
  EXPECT_EQ(single.frames.size(), 2u);

  // A pair is always rectified, which needs both cameras.
  FrameSet pair;
  pair.resizeFrames(2);
  pair.frames[0]->image = image();
  pair.frames[0]->camera = pinhole(400);
  pair.frames[1]->image = image();
  expectRefusalNaming([&] { FrameRectifier::build(pair, imuToCameras, off); },
                      {"frame 1", "camera"});

  // Undistortion and rectification together are refused with both keys.
  odometry::Parameters both = undistorting();
  both.tracker.useRectification = true;
  single.frames[1]->camera = pinhole(400);
  expectRefusalNaming([&] { FrameRectifier::build(single, imuToCameras, both); },
                      {"undistortImages", "useRectification"});
}

TEST(FrameRectifier, AppendsUndistortedFrames) {
  const odometry::Parameters parameters = undistorting();
  const std::vector<Eigen::Matrix4d> imuToCameras(2, Eigen::Matrix4d::Identity());
  FrameSet frameSet;
  frameSet.resizeFrames(2);
  frameSet.frames[1]->image = toBitmap(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(50)));
  frameSet.frames[1]->camera = pinhole(400);
  auto rectifier = FrameRectifier::build(frameSet, imuToCameras, parameters);
  rectifier->rectify(frameSet, imuToCameras);
  ASSERT_EQ(frameSet.frames.size(), 3u);
  EXPECT_NE(frameSet.frames[2]->camera, frameSet.frames[1]->camera);
  EXPECT_EQ(frameSet.frames[2]->image->getMat().at<uint8_t>(240, 320), 50);

  // Undistortion off: nothing is added.
  FrameSet plain;
  plain.resizeFrames(1);
  plain.frames[0]->image = toBitmap(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(50)));
  plain.frames[0]->camera = pinhole(400);
  odometry::Parameters off;
  FrameRectifier::build(plain, imuToCameras, off)->rectify(plain, imuToCameras);
  EXPECT_EQ(plain.frames.size(), 1u);
}

TEST(FrameRectifier, StereoPairGetsTheDisparityMatrix) {
  const testing_support::CameraRig rig = testing_support::makeStereoRig();
  const std::vector<Eigen::Matrix4d> imuToCameras = {rig.cameras[0].imuToCamera,
                                                     rig.cameras[1].imuToCamera};
  auto makeSet = [&](FrameSet &set) {
    set.resizeFrames(2);
    for (int i = 0; i < 2; ++i) {
      set.frames[i]->image = toBitmap(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(60)));
      set.frames[i]->camera = rig.cameras[i].camera;
    }
  };
  FrameSet undistorted;
  makeSet(undistorted);
  FrameRectifier::build(undistorted, imuToCameras, undistorting())
      ->rectify(undistorted, imuToCameras);
  ASSERT_EQ(undistorted.frames.size(), 4u);
  EXPECT_NE(undistorted.frames[2]->disparityToPoint, Eigen::Matrix4d::Zero());
  EXPECT_EQ(undistorted.frames[3]->disparityToPoint, Eigen::Matrix4d::Zero());
  EXPECT_NE(undistorted.frames[3]->image, nullptr);

  // Already rectified input: no frame added, the first frame carries the matrix.
  odometry::Parameters rectified;
  rectified.tracker.useRectification = true;
  FrameSet given;
  makeSet(given);
  FrameRectifier::build(given, imuToCameras, rectified)->rectify(given, imuToCameras);
  ASSERT_EQ(given.frames.size(), 2u);
  EXPECT_NE(given.frames[0]->disparityToPoint, Eigen::Matrix4d::Zero());
}

}  // namespace
}  // namespace tracker
