#include "tracker/image/depth_frame.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "parameters/parameters.h"
#include "testing/plane_view.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/image_test_helpers.h"
#include "util/bitmap.h"
#include "util/point_cloud.h"

namespace tracker {
namespace {

using test::kHeight;
using test::kWidth;
using test::pinhole;

std::shared_ptr<util::Bitmap> depthImage(int width, int height, uint16_t value) {
  std::shared_ptr<util::Bitmap> bitmap =
      util::Bitmap::createWithType(width, height, 1, util::Bitmap::DataType::UINT16);
  bitmap->getMat().setTo(cv::Scalar(value));
  return bitmap;
}

class DepthFrameTest : public ::testing::Test {
 protected:
  std::unique_ptr<DepthFrame> aligned(std::shared_ptr<util::Bitmap> depth, double scale = 0.001) {
    auto frame = DepthFrame::create(parameters_);
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    frame->initialize(kWidth, kHeight, scale, true, camera_, camera_, &identity, nullptr);
    frame->setDepth(std::move(depth), nullptr);
    return frame;
  }

  odometry::Parameters parameters_;
  std::shared_ptr<const Camera> camera_ = pinhole(500);
};

TEST_F(DepthFrameTest, ScaleAndLookup) {
  auto frame = aligned(depthImage(kWidth, kHeight, 1000));
  double point[3];
  EXPECT_NEAR(frame->getPoint(320, 240, point), 1.0, 1e-6);
  EXPECT_NEAR(point[0], 0.0, 1e-9);
  EXPECT_NEAR(point[2], 1.0, 1e-6);
  EXPECT_NEAR(frame->getDepth(320.6f, 240.3f), 1.0, 1e-6);
  // Off the axis: the Euclidean distance, not z.
  EXPECT_LT(frame->getDepth(819, 240), 0.0f);  // outside the bitmap reads as no depth
  EXPECT_NEAR(frame->getDepth(570, 240), std::hypot(1.0, 250.0 / 500.0), 1e-5);
  EXPECT_TRUE(frame->hasDepth());
  EXPECT_EQ(frame->getDepthScale(), 0.001);

  auto holes = depthImage(kWidth, kHeight, 0);
  auto empty = aligned(holes);
  EXPECT_LT(empty->getDepth(320, 240), 0.0f);
  EXPECT_LT(empty->getPoint(-5, 240, point), 0.0f);
  EXPECT_LT(empty->getPoint(NAN, 240, point), 0.0f);
}

TEST_F(DepthFrameTest, DepthBitmapOfAnotherResolution) {
  auto depth = depthImage(320, 240, 0);
  depth->getMat().at<uint16_t>(50, 50) = 1500;
  auto frame = aligned(depth);
  float point[3];
  // Image column 101, row 100 reads depth column 50, row 50.
  EXPECT_GT(frame->getPointAtImagePixel(101, 100, point), 0.0f);
  EXPECT_NEAR(point[2], 1.5, 1e-6);
  EXPECT_NEAR(point[0], (101 - 320) / 500.0 * 1.5, 1e-6);
  EXPECT_LT(frame->getPointAtImagePixel(99, 100, point), 0.0f);
  // Depth pixel (50, 50) maps back to image pixel (100, 100).
  EXPECT_GT(frame->getPointAtDepthPixel(50, 50, point), 0.0f);
  EXPECT_NEAR(point[0], (100 - 320) / 500.0 * 1.5, 1e-6);
}

TEST_F(DepthFrameTest, RefusesDepthImagesThatAreNot16Bit) {
  auto frame = DepthFrame::create(parameters_);
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  frame->initialize(kWidth, kHeight, 0.001, true, camera_, camera_, &identity, nullptr);
  auto grey = util::Bitmap::createWithType(kWidth, kHeight, 1, util::Bitmap::DataType::UINT8);
  EXPECT_THROW(frame->setDepth(std::move(grey), nullptr), std::invalid_argument);
  auto twoChannels =
      util::Bitmap::createWithType(kWidth, kHeight, 2, util::Bitmap::DataType::UINT16);
  EXPECT_THROW(frame->setDepth(std::move(twoChannels), nullptr), std::invalid_argument);
  EXPECT_LT(frame->getDepth(320, 240), 0.0f);  // nothing set: no depth, no crash
  parameters_.tracker.stereoPointCloudStride = 0;
  EXPECT_THROW(DepthFrame::create(parameters_), std::invalid_argument);
}

// Any stride of the unsigned range samples the first pixel and goes on only
// while inside the image; one of 2^31 or more must not turn into a negative
// step.
TEST_F(DepthFrameTest, StridesBeyondTheSignedRangeSampleOnlyTheFirstPixel) {
  for (std::uint32_t stride : {640u, 1u << 31, 4294967295u}) {
    SCOPED_TRACE(stride);
    parameters_.tracker.stereoPointCloudStride = stride;
    auto cloud = aligned(depthImage(kWidth, kHeight, 1000))->getPointCloud();
    ASSERT_EQ(cloud->points.size(), 1u);
    EXPECT_NEAR(cloud->points[0].z(), 1.0, 1e-5);
  }
  parameters_.tracker.stereoPointCloudStride = 479;
  EXPECT_EQ(aligned(depthImage(kWidth, kHeight, 1000))->getPointCloud()->points.size(), 4u);
}

TEST_F(DepthFrameTest, PointCloudSamplingAndNormals) {
  auto frame = aligned(depthImage(kWidth, kHeight, 1000));
  auto cloud = frame->getPointCloud();
  EXPECT_EQ(cloud->points.size(), 128u * 96u);
  EXPECT_TRUE(cloud->normals.empty());
  EXPECT_EQ(frame->getPointCloud(), cloud);  // computed once
  EXPECT_NEAR(cloud->centroid.z(), 1.0, 1e-5);

  // Normals: radius 1 means the four direct neighbours only; a point is kept
  // when all four have depth within 0.1 of it.
  parameters_.tracker.pointCloudNormalsEnabled = true;
  auto depth = depthImage(kWidth, kHeight, 1000);
  depth->getMat().at<uint16_t>(101, 100) = 0;     // below (100, 100)
  depth->getMat().at<uint16_t>(201, 201) = 0;     // diagonal of (200, 200): not a neighbour
  depth->getMat().at<uint16_t>(300, 301) = 1200;  // 20 cm behind: too far
  auto withNormals = aligned(depth);
  auto normalCloud = withNormals->getPointCloud();
  ASSERT_EQ(normalCloud->normals.size(), normalCloud->points.size());
  // Points of the first row and column lack a neighbour (223 of them), and
  // the two spoiled neighbourhoods drop two more.
  EXPECT_EQ(normalCloud->points.size(), 128u * 96u - 223 - 2);
  for (size_t i = 0; i < normalCloud->points.size(); i += 97) {
    // A fronto-parallel plane: the normal faces the camera.
    EXPECT_NEAR(normalCloud->normals[i].z(), -1.0, 1e-4);
  }

  // No points: the centroid is zero. Initialising again empties the cache.
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  withNormals->initialize(kWidth, kHeight, 0.001, true, camera_, camera_, &identity, nullptr);
  withNormals->setDepth(depthImage(kWidth, kHeight, 0), nullptr);
  auto none = withNormals->getPointCloud();
  EXPECT_TRUE(none->points.empty());
  EXPECT_EQ(none->centroid, Eigen::Vector3f::Zero());
}

// A depth scale of 5e18 m puts a point's neighbours 1e19 m in front of it
// and behind it; with limits that let them in, the spread of the
// neighbourhood overflows single precision. The point gets no normal and
// leaves the cloud, as one without enough neighbours does, rather than
// carrying a zero or NaN normal.
TEST_F(DepthFrameTest, NoNormalWhereTheNeighbourhoodOverflows) {
  parameters_.tracker.pointCloudNormalsEnabled = true;
  parameters_.tracker.stereoPointCloudMaxDepth = 1e20f;
  parameters_.tracker.normalMaxNeighbourDistance = 1e30f;
  auto depth = depthImage(kWidth, kHeight, 0);
  cv::Mat &raw = depth->getMat();
  raw.at<uint16_t>(240, 320) = 3;  // the one sampled pixel with depth
  raw.at<uint16_t>(240, 319) = raw.at<uint16_t>(240, 321) = 1;
  raw.at<uint16_t>(239, 320) = raw.at<uint16_t>(241, 320) = 5;
  auto cloud = aligned(depth, 5e18)->getPointCloud();
  EXPECT_TRUE(cloud->points.empty());
  EXPECT_TRUE(cloud->normals.empty());

  // Without normals that point is the cloud.
  parameters_.tracker.pointCloudNormalsEnabled = false;
  EXPECT_EQ(aligned(depth, 5e18)->getPointCloud()->points.size(), 1u);
}

TEST_F(DepthFrameTest, UnalignedLookupAlongTheRay) {
  // A depth camera 6 cm to the right of the image camera, looking at a
  // fronto-parallel plane 2 m ahead.
  const auto depthCamera = pinhole(300, 320, 240);
  Eigen::Matrix4d imuToDepth = Eigen::Matrix4d::Identity();
  imuToDepth(0, 3) = -0.06;
  const Eigen::Matrix4d imuToImage = Eigen::Matrix4d::Identity();
  const testing_support::Renderer renderer(testing_support::makePlaneViewScene());
  testing_support::RenderOptions options;
  options.depth = true;
  const cv::Mat z = renderer.render(*depthCamera, imuToDepth.inverse(), options).depth;  // metres
  std::shared_ptr<util::Bitmap> depth =
      util::Bitmap::createWithType(320, 240, 1, util::Bitmap::DataType::UINT16);
  z.convertTo(depth->getMat(), CV_16U, 1000.0);

  auto frame = DepthFrame::create(parameters_);
  frame->initialize(kWidth, kHeight, 0.001, false, camera_, depthCamera, &imuToImage, &imuToDepth);
  frame->setDepth(depth, nullptr);
  for (const Eigen::Vector2d &pixel :
       {Eigen::Vector2d(320, 240), Eigen::Vector2d(100, 400), Eigen::Vector2d(600, 50)}) {
    double point[3];
    const float squared = frame->getPoint(pixel.x(), pixel.y(), point);
    ASSERT_GT(squared, 0.0f) << pixel.transpose();
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera_->pixelToRay(pixel, ray));
    const Eigen::Vector3d truth = ray * (2.0 / ray.z());
    EXPECT_NEAR(point[2], 2.0, 0.03) << pixel.transpose();
    EXPECT_NEAR(std::sqrt(squared), truth.norm(), 0.03);
    EXPECT_LT((Eigen::Vector3d(point[0], point[1], point[2]).normalized() - ray).norm(), 1e-6);
  }
}

TEST(DepthFrameFactory, StereoDepthOnlyForRectifiedPairsWithoutDepth) {
  odometry::Parameters parameters;
  auto factory = DepthFrameFactory::build(parameters);
  FrameSet frameSet;
  frameSet.resizeFrames(2);
  for (auto &frame : frameSet.frames) {
    frame->image =
        util::Bitmap::createFilledWithType(kWidth, kHeight, 1, util::Bitmap::DataType::UINT8);
    frame->camera = pinhole(500);
  }
  std::vector<Frame *> frames = {frameSet.frames[0].get(), frameSet.frames[1].get()};
  factory->computeStereoDepth(frames);  // no disparity-to-point matrix: nothing
  EXPECT_EQ(frameSet.frames[0]->derivedData, nullptr);
  frameSet.frames[0]->disparityToPoint = Eigen::Matrix4d::Identity();
  auto existing = DepthFrame::create(parameters);
  DepthFrame *kept = existing.get();
  frameSet.frames[0]->derivedData = std::move(existing);
  factory->computeStereoDepth(frames);  // already has depth: unchanged
  EXPECT_EQ(frameSet.frames[0]->derivedData.get(), kept);
  factory->computeStereoDepth({frames[0]});
  EXPECT_EQ(frameSet.frames[0]->derivedData.get(), kept);
}

}  // namespace
}  // namespace tracker
