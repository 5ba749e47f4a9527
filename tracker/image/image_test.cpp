/*
 * Tests Image::Factory and the images it makes, over a stereo rig whose two cameras render a
 * textured plane. The tests cover grey conversion of colour input, refusal of bad sizes, channel
 * counts, pixel types, missing cameras and conflicting settings, and undistorted stereo images
 * with disparity depth. They also cover detection and optical-flow tracking checked against
 * projected ground truth, and the named pool limits. Each test builds its own factory from
 * parameters_. The first image a factory sees sets up what later images share, so several tests
 * make a first image before checking how later ones are treated.
 */
#include "tracker/image/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "tracker/camera/camera.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/image_test_helpers.h"
#include "tracker/image/stereo_disparity.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test::kHeight;
using test::kWidth;
using test::toBitmap;

class ImageTest : public test::StereoRigImageTest {
 protected:
  // Starts at the defaults for every test; tests change its fields before Image::Factory::build so
  // the factory is built with them.
  odometry::Parameters parameters_;
};

TEST_F(ImageTest, ColourInputBecomesGrey) {
  auto factory = Image::Factory::build(parameters_);
  // The last argument asks the renderer for a three-channel colour view of the plane.
  const cv::Mat rgb = render(0, Eigen::Vector3d::Zero(), true);
  ASSERT_EQ(rgb.type(), CV_8UC3);
  auto colour = toBitmap(rgb);
  auto image = factory->makeImage(*colour, camera(0), 1, matrices());
  EXPECT_EQ(image->cameraIndex, 1);
  EXPECT_EQ(image->width, kWidth);
  const util::Bitmap &grey = image->getBitmap();
  ASSERT_EQ(grey.getChannels(), 1);
  cv::Mat expected;
  cv::cvtColor(rgb, expected, cv::COLOR_RGB2GRAY);
  // A NORM_INF of zero means every grey pixel equals OpenCV's own RGB-to-grey conversion exactly,
  // not merely closely.
  EXPECT_EQ(cv::norm(grey.getMat(), expected, cv::NORM_INF), 0.0);

  cv::Mat rgba;
  cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
  // The alpha channel of a four-channel input leaves the grey result unchanged.
  auto fromRgba = factory->makeImage(*toBitmap(rgba), camera(0), 0, matrices());
  EXPECT_EQ(cv::norm(fromRgba->getBitmap().getMat(), expected, cv::NORM_INF), 0.0);

  // Single-channel input without undistortion is still copied into a buffer.
  auto single = toBitmap(expected);
  auto copied = factory->makeImage(*single, camera(0), 0, matrices());
  // Different data pointers show that the output owns its pixels instead of aliasing the input
  // bitmap.
  EXPECT_NE(copied->getBitmap().getMat().data, single->getMat().data);
  // `image` has camera index 1 and `copied` has 0, yet equal pixels make differsFrom false.
  EXPECT_FALSE(copied->differsFrom(*image));
  // Moving the first camera 5 cm renders a different view, so the pixels differ.
  EXPECT_TRUE(copied->differsFrom(*factory->makeImage(
      *toBitmap(render(0, Eigen::Vector3d(0.05, 0, 0))), camera(0), 0, matrices())));
}

TEST_F(ImageTest, BadInputIsRefused) {
  auto factory = Image::Factory::build(parameters_);
  auto first = toBitmap(render(0));
  // This first image fixes the width and height that later images must match.
  factory->makeImage(*first, camera(0), 0, matrices());
  // Another size than the first image: everything shared was sized for it.
  EXPECT_THROW(factory->makeImage(*toBitmap(cv::Mat(240, 320, CV_8UC1, cv::Scalar(1))), camera(0),
                                  0, matrices()),
               std::invalid_argument);
  try {
    // Two channels are neither grey, RGB nor RGBA; the exact message is checked.
    factory->makeImage(*toBitmap(cv::Mat(kHeight, kWidth, CV_8UC2)), camera(0), 0, matrices());
    FAIL();
  } catch (const std::invalid_argument &error) {
    EXPECT_STREQ(error.what(), "Input image has unsupported amount of channels");
  }
  EXPECT_THROW(
      factory->makeImage(*toBitmap(cv::Mat(kHeight, kWidth, CV_16UC1)), camera(0), 0, matrices()),
      std::invalid_argument);
  // matrices() holds two entries, for indices 0 and 1, so index 2 is out of range.
  EXPECT_THROW(factory->prepareBitmap(*first, camera(0), 2, matrices()), std::out_of_range);

  // With undistortion and gray first images no conversion is set up: a
  // colour image later is refused instead of being tracked as gray pixels.
  parameters_.tracker.undistortImages = true;
  auto undistorting = Image::Factory::build(parameters_);
  undistorting->makeImage(*first, camera(0), 0, matrices());
  EXPECT_THROW(undistorting->makeImage(*toBitmap(render(0, Eigen::Vector3d::Zero(), true)),
                                       camera(0), 0, matrices()),
               std::invalid_argument);

  const odometry::Parameters defaults;
  auto noMatrices = Image::Factory::build(defaults);
  // An empty list of imu-to-camera matrices is refused as out of range on the first image.
  EXPECT_THROW(noMatrices->makeImage(*first, camera(0), 0, {}), std::out_of_range);
}

// An image needs its camera: the first call would set the factory up from it,
// and images carry it to the tracker. A missing one is refused with a clear
// error by every operation.
TEST_F(ImageTest, MissingCamerasAreRefused) {
  const auto first = toBitmap(render(0)), second = toBitmap(render(1));
  // Passes only when the call throws invalid_argument whose message contains "camera". A call that
  // returns records a failure, and any other exception escapes and fails the test.
  const auto expectRefused = [](const auto &call) {
    try {
      call();
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument &error) {
      EXPECT_NE(std::string(error.what()).find("camera"), std::string::npos) << error.what();
    }
  };
  // Run once on a fresh factory and once after stereo set-up, so the refusal holds in both states.
  for (bool setUpFirst : {false, true}) {
    SCOPED_TRACE(setUpFirst);
    auto factory = Image::Factory::build(parameters_);
    if (setUpFirst) factory->makeStereoImages(*first, *second, camera(0), camera(1), matrices());
    expectRefused([&] { factory->makeImage(*first, nullptr, 0, matrices()); });
    expectRefused(
        [&] { factory->makeStereoImages(*first, *second, camera(0), nullptr, matrices()); });
    expectRefused(
        [&] { factory->makeStereoImages(*first, *second, nullptr, camera(1), matrices()); });
    expectRefused([&] { factory->prepareBitmap(*first, nullptr, 0, matrices()); });
  }

  // Single-camera undistortion and rectification exclude each other: the
  // factory refuses them, naming both keys, when it sets itself up.
  parameters_.tracker.undistortImages = true;
  // Both keys on together; the error appears on the first image, not at build.
  parameters_.tracker.useRectification = true;
  auto both = Image::Factory::build(parameters_);
  try {
    both->makeImage(*first, camera(0), 0, matrices());
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument &error) {
    EXPECT_NE(std::string(error.what()).find("undistortImages"), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("useRectification"), std::string::npos);
  }
}

// A factory set up by a single image has no undistorter for the second
// camera: a gray second-camera bitmap is then copied as it is, not lost.
TEST_F(ImageTest, SecondCameraOfASingleCameraSetUp) {
  parameters_.tracker.undistortImages = true;
  auto factory = Image::Factory::build(parameters_);
  auto left = toBitmap(render(0)), right = toBitmap(render(1));
  factory->makeImage(*left, camera(0), 0, matrices());
  const auto prepared = factory->prepareBitmap(*right, camera(1), 1, matrices());
  ASSERT_NE(prepared.first, nullptr);
  // A new bitmap, not the input, yet with identical pixels (NORM_INF zero).
  EXPECT_NE(prepared.first.get(), right.get());
  EXPECT_EQ(cv::norm(prepared.first->getMat(), right->getMat(), cv::NORM_INF), 0.0);
  // Without an undistorter for camera 1 the real camera is returned unchanged.
  EXPECT_EQ(prepared.second, camera(1));
  auto images = factory->makeStereoImages(*left, *right, camera(0), camera(1), matrices());
  EXPECT_EQ(images.second->getBitmap().getWidth(), kWidth);
  EXPECT_EQ(images.second->getCamera(), camera(1));
  // The first camera was replaced by its undistorted counterpart.
  EXPECT_NE(images.first->getCamera(), camera(0));  // undistorted
}

TEST_F(ImageTest, StereoImagesAndDepthComputedOnce) {
  parameters_.tracker.undistortImages = true;
  auto factory = Image::Factory::build(parameters_);
  auto left = toBitmap(render(0)), right = toBitmap(render(1));
  auto images = factory->makeStereoImages(*left, *right, camera(0), camera(1), matrices());
  ASSERT_EQ(images.first->cameraIndex, 0);
  ASSERT_EQ(images.second->cameraIndex, 1);
  // Rectified cameras, not the real ones.
  EXPECT_NE(images.first->getCamera(), camera(0));
  // No depth exists until computeStereoDepth is called with the second image.
  EXPECT_FALSE(images.first->hasDepth());

  images.first->computeStereoDepth(*images.second);
  ASSERT_TRUE(images.first->hasDepth());
  const std::shared_ptr<util::Bitmap> disparity = images.first->getSharedDepthBitmap();
  // A second call returns the same shared bitmap pointer, so the disparity is not recomputed.
  images.first->computeStereoDepth(*images.second);
  EXPECT_EQ(images.first->getSharedDepthBitmap(), disparity);  // computed once

  // The plane is 2 m ahead of the first camera.
  Eigen::Vector3d ray;
  ASSERT_TRUE(images.first->getCamera()->pixelToRay(Eigen::Vector2d(400, 240), ray));
  // The plane lies at z = 2 m, so the point is reached at 2 / ray.z along the ray. For example,
  // ray.z = 0.95 gives about 2.105 m, and the tolerance is 3 % of that.
  const double expected = 2.0 / ray.z();
  EXPECT_NEAR(images.first->getDepth({400, 240}), expected, 0.03 * expected);

  // Depth through the first image, carried into the second camera.
  std::vector<Image::Point> projected;
  std::vector<int> statuses;
  // Only ImageWithDepthMap offers projectToSecondCamera, hence the cast.
  dynamic_cast<ImageWithDepthMap &>(*images.first)
      .projectToSecondCamera({{400, 240}, {5, 5}}, projected, statuses);
  EXPECT_EQ(statuses[0], static_cast<int>(TrackStatus::TRACKED));
  EXPECT_EQ(statuses[1], static_cast<int>(TrackStatus::FLOW));  // no disparity at the border

  cv::Mat drawing(kHeight, kWidth, CV_8UC4, cv::Scalar::all(1));
  images.first->visualize(drawing, 2);
  // Mode 2 draws depth over the drawing, changing the pixel at row 240, column 400.
  EXPECT_NE(drawing.at<cv::Vec4b>(240, 400), cv::Vec4b(1, 1, 1, 1));
}

TEST_F(ImageTest, DetectAndTrackBetweenImages) {
  auto factory = Image::Factory::build(parameters_);
  auto first = factory->makeImage(*toBitmap(render(0)), camera(0), 0, matrices());
  auto second = factory->makeImage(*toBitmap(render(0, Eigen::Vector3d(0.02, 0.01, 0))), camera(0),
                                   0, matrices());
  cv::Mat untouched(kHeight, kWidth, CV_8UC3, cv::Scalar::all(5));
  // Drawing needs the image's pyramid, which only detection or tracking builds.
  first->visualize(untouched, 0);  // no pyramid yet: nothing drawn
  EXPECT_EQ(untouched.at<cv::Vec3b>(10, 10), cv::Vec3b(5, 5, 5));

  std::vector<Image::Point> points;
  // No tracked points are passed and there is no limit, so every detected corner is returned.
  first->detect({}, 20, Image::kNoLimit, points, nullptr);
  ASSERT_GT(points.size(), 100u);
  std::vector<Image::Point> tracked;
  std::vector<int> statuses;
  second->track(*first, points, tracked, statuses, false, 0);
  ASSERT_EQ(tracked.size(), points.size());
  int good = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    Eigen::Vector2d truth;
    Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
    moved.topRightCorner<3, 1>() = Eigen::Vector3d(0.02, 0.01, 0);
    // transferPixel gives where the plane point under each detected pixel appears after the 2 cm
    // and 1 cm move; points it cannot transfer are skipped.
    if (!testing_support::transferPixel(renderer_->scene(), *camera(0), Eigen::Matrix4d::Identity(),
                                        *camera(0), moved,
                                        Eigen::Vector2d(points[i].x, points[i].y), truth)) {
      continue;
    }
    // Status 1 with an error under 0.2 px counts as good.
    if (statuses[i] == 1 && (truth - Eigen::Vector2d(tracked[i].x, tracked[i].y)).norm() < 0.2) {
      ++good;
    }
  }
  // Skipped points still count in the total. For example, 200 points need more than 180 good ones.
  EXPECT_GT(good, static_cast<int>(points.size() * 9 / 10));
}

// A limited detection returns the first points of the whole one, refined to
// the same bits: the limits cross the refinement's groups of four points and
// the end of the list. So do runs of the unrefined points refined apart.
TEST_F(ImageTest, DetectionLimitKeepsAPrefixOfTheRefinedPoints) {
  auto factory = Image::Factory::build(parameters_);
  auto image = factory->makeImage(*toBitmap(render(0)), camera(0), 0, matrices());
  const std::vector<Image::Point> tracked = {{320.5f, 240.5f}, {100.0f, 80.0f}};
  std::vector<Image::Point> all;
  image->detect(tracked, 20, Image::kNoLimit, all, nullptr);
  ASSERT_GT(all.size(), 10u);
  // Refined: some point left its whole-pixel position.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Image::Point &p) {
    return p.x != std::floor(p.x) || p.y != std::floor(p.y);
  }));
  const std::size_t n = all.size();
  // Limits 0 to 9 straddle the refinement's groups of four points, while n - 1, n and n + 1 reach
  // the end of the list.
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
        std::size_t{8}, std::size_t{9}, n - 1, n, n + 1}) {
    SCOPED_TRACE(limit);
    // The preset point must vanish, showing that detect clears its output.
    std::vector<Image::Point> points = {{1.0f, 2.0f}};  // replaced
    image->detect(tracked, 20, limit, points, nullptr);
    // A limit of n + 1 yields all n points.
    ASSERT_EQ(points.size(), std::min(limit, n));
    // memcmp demands the same bits, not just close coordinates.
    EXPECT_EQ(std::memcmp(points.data(), all.data(), points.size() * sizeof(Image::Point)), 0);
  }
  // Detected unrefined, then refined in runs of a few points: the same bits.
  std::vector<Image::Point> corners;
  image->detectUnrefined(tracked, 20, corners, nullptr);
  ASSERT_EQ(corners.size(), n);
  // Run sizes grow 1, 3, 5, …, so runs start at 0, 1, 4, 9, 16, the squares.
  for (std::size_t begin = 0, size = 1; begin < n; begin += size, size += 2) {
    // The last run is cut off at n.
    const std::size_t end = std::min(n, begin + size);
    std::vector<Image::Point> run(corners.begin() + begin, corners.begin() + end);
    image->refine(run);
    EXPECT_EQ(std::memcmp(run.data(), all.data() + begin, run.size() * sizeof(Image::Point)), 0)
        << begin;
  }
}

TEST_F(ImageTest, SharedDataTransforms) {
  ImageWithDepthMap::SharedDataBase one(parameters_, {rig_->cameras[0].imuToCamera});
  // With a single matrix there is no second camera, and the transform stays identity.
  EXPECT_EQ(one.secondCameraTransform, Eigen::Matrix4d::Identity());
  ImageWithDepthMap::SharedDataBase two(parameters_, matrices());
  // Maps first-camera coordinates into the second camera, through the IMU frame.
  EXPECT_TRUE(two.secondCameraTransform.isApprox(rig_->cameras[1].imuToCamera *
                                                 rig_->cameras[0].imuToCamera.inverse()));
  auto depth = util::Bitmap::createFilledWithType(8, 6, 1, util::Bitmap::DataType::UINT16);
  depth->getMat().at<uint16_t>(2, 3) = 77;
  auto copy = two.copyDepthImage(*depth);
  // The copy comes from the depth image pool, not the input bitmap.
  EXPECT_NE(copy.get(), depth.get());
  EXPECT_EQ(copy->getMat().at<uint16_t>(2, 3), 77);
}

TEST_F(ImageTest, PlainImageDepthRules) {
  auto factory = Image::Factory::build(parameters_);
  auto image = factory->makeImage(*toBitmap(render(0)), camera(0), 0, matrices());
  EXPECT_TRUE(image->hasBitmap());
  EXPECT_FALSE(image->skipsFeaturePrediction());
  EXPECT_TRUE(image->supportsEpipolarCheck(5.0f));
  // A negative depth means there is no depth at this pixel.
  EXPECT_LT(image->getDepth({320, 240}), 0.0f);
  EXPECT_EQ(image->getSharedDepthBitmap(), nullptr);
  // Asking a plain image for its depth scale stops the process with this message.
  EXPECT_DEATH(image->getDepthScale(),
               "Orvandel ERROR: Depth image not supported. Check that getSharedDepthBitmap\\(\\) "
               "exists first");
  auto second = factory->makeImage(*toBitmap(render(0)), camera(0), 1, matrices());
  // Stereo depth on a plain image stops the process.
  EXPECT_DEATH(image->computeStereoDepth(*second), "Orvandel ERROR: x:88");
  cv::Mat output;
  EXPECT_DEATH(image->visualize(output, 1), "Orvandel ERROR: not supported");
}

// Every pool of the images is named, and holding more than 100 of its
// elements stops with that name.
TEST_F(ImageTest, PoolNames) {
  const cv::Mat grey = render(0);
  auto input = toBitmap(grey);
  // Each block holds 101 elements, one past the capacity of 100 named in the message, inside a
  // death test.
  EXPECT_DEATH(
      {
        auto factory = Image::Factory::build(parameters_);
        std::vector<std::shared_ptr<Image>> held;
        for (int i = 0; i < 101; ++i)
          held.push_back(factory->makeImage(*input, camera(0), 0, matrices()));
      },
      "Allocator `image frame buffer` reached max capacity: 100.");
  // Undistortion draws images from a separate pool with its own name.
  EXPECT_DEATH(
      {
        odometry::Parameters undistorting;
        undistorting.tracker.undistortImages = true;
        auto factory = Image::Factory::build(undistorting);
        std::vector<std::shared_ptr<Image>> held;
        for (int i = 0; i < 101; ++i)
          held.push_back(factory->makeImage(*input, camera(0), 0, matrices()));
      },
      "Allocator `Undistorter image` reached max capacity: 100.");
  // The depth frame pool is exhausted directly through acquire.
  EXPECT_DEATH(
      {
        ImageWithDepthMap::SharedDataBase shared(parameters_, matrices());
        std::vector<std::shared_ptr<DepthFrame>> held;
        for (int i = 0; i < 101; ++i) held.push_back(shared.depthFramePool.acquire());
      },
      "Allocator `depth frame` reached max capacity: 100.");
  // The first copy sizes the depth image pool, and each held copy keeps a buffer.
  EXPECT_DEATH(
      {
        ImageWithDepthMap::SharedDataBase shared(parameters_, matrices());
        std::vector<std::shared_ptr<util::Bitmap>> held;
        for (int i = 0; i < 101; ++i) held.push_back(shared.copyDepthImage(*input));
      },
      "Allocator `depth image` reached max capacity: 100.");
  // Every held disparity result keeps one image of the disparity pool.
  EXPECT_DEATH(
      {
        auto disparity = StereoDisparity::build(64, 48, Eigen::Matrix4d::Identity());
        auto small = toBitmap(cv::Mat(48, 64, CV_8UC1, cv::Scalar(3)));
        std::vector<std::shared_ptr<util::Bitmap>> held;
        for (int i = 0; i < 101; ++i) held.push_back(disparity->computeDisparity(*small, *small));
      },
      "Allocator `disparity image factory` reached max capacity: 100.");
}

}  // namespace
}  // namespace tracker
