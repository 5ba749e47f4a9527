/*
 * Checks the RGB-D image factory on a rendered single-camera sequence with colour and aligned
 * depth. The fixture renders the sequence, places a second camera slightly offset from the first,
 * and ray-traces the true distance behind a tracked pixel. One test detects on frame 0, tracks
 * into frame 4, projects into the second camera and holds the depths and projections to the scene.
 * The other checks which images count as duplicates and that a secondary still reads the shared
 * pixels after its primary is gone.
 */
#include "tracker/image/rgbd_image.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "parameters/parameters.h"
#include "testing/scene_sequence.h"
#include "tracker/image/depth_frame.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

// A rendered colour frame with its aligned depth image (16-bit millimetres,
// as RGB-D cameras deliver it).
struct RgbdFrame {
  std::unique_ptr<util::Bitmap> colour;
  std::unique_ptr<util::Bitmap> depth;
  Eigen::Matrix4d cameraToWorld;
};

RgbdFrame rgbdFrame(const testing_support::SyntheticSequence &sequence, int index) {
  const testing_support::SyntheticFrameSet set = sequence.frameSet(index);
  RgbdFrame frame;
  cv::Mat colour = set.frames[0].image.clone();
  frame.colour = util::Bitmap::createLike(colour);
  colour.copyTo(frame.colour->getMat());
  frame.depth =
      util::Bitmap::createWithType(colour.cols, colour.rows, 1, util::Bitmap::DataType::UINT16);
  // Scaled by 1000 into 16 bits: 2.5 becomes 2500, which the depth scale of 0.001 given to
  // makeImages maps back to 2.5. convertTo rounds and saturates, so values past 65.535 clip to
  // 65535.
  set.frames[0].depth.convertTo(frame.depth->getMat(), CV_16U, 1000.0);
  frame.cameraToWorld = set.frames[0].cameraToWorld;
  return frame;
}

class RgbdImageTest : public ::testing::Test {
 protected:
  RgbdImageTest() {
    testing_support::SequenceOptions options;
    options.seed = 4;
    options.stereo = false;
    options.duration = 0.5;
    options.trajectory.restDuration = 0.0;
    options.render.colour = true;
    options.render.depth = true;
    sequence_ = std::make_unique<testing_support::SyntheticSequence>(options);
    camera_ = sequence_->rig().cameras[0].camera;
    // A second camera 6 cm to the right of the first, turned a little.
    const Eigen::Matrix4d imuToFirst = sequence_->rig().cameras[0].imuToCamera;
    // firstToSecond_ maps first-camera coordinates into the second: a 0.02 rad turn about a tilted
    // axis, then the translation below, which is in second-camera coordinates.
    firstToSecond_.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.02, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
    firstToSecond_.topRightCorner<3, 1>() = Eigen::Vector3d(-0.06, 0.004, 0.002);
    // The second camera's transform applies IMU-to-first, then first-to-second; the factory gets
    // them in camera order 0, 1.
    imuToCameras_ = {imuToFirst, firstToSecond_ * imuToFirst};
  }

  // The distance to the scene point seen through the centre of the pixel
  // that holds (x, y).
  double trueDistance(const RgbdFrame &frame, const Image::Point &p, Eigen::Vector3d &inCamera) {
    Eigen::Vector3d ray;
    // Floored, so (12.7, 3.2) is traced at pixel (12, 3).
    const Eigen::Vector2d pixel(std::floor(p.x), std::floor(p.y));
    // -1 marks a pixel with no ray or no scene hit; callers skip results that are not positive,
    // and inCamera is then left unchanged.
    if (!camera_->pixelToRay(pixel, ray)) return -1;
    testing_support::RayHit hit;
    // The ray is turned into world axes and normalised, so hit.distance is a distance along a unit
    // direction.
    const Eigen::Vector3d direction =
        (frame.cameraToWorld.topLeftCorner<3, 3>() * ray).normalized();
    if (!sequence_->scene().intersect(frame.cameraToWorld.block<3, 1>(0, 3), direction, hit)) {
      return -1;
    }
    // The same distance along the camera-frame ray gives the hit point in first-camera
    // coordinates.
    inCamera = ray.normalized() * hit.distance;
    return hit.distance;
  }

  odometry::Parameters parameters_;
  std::unique_ptr<testing_support::SyntheticSequence> sequence_;
  std::shared_ptr<const Camera> camera_;
  Eigen::Matrix4d firstToSecond_ = Eigen::Matrix4d::Identity();
  std::vector<Eigen::Matrix4d> imuToCameras_;
};

TEST_F(RgbdImageTest, TrackedFeaturesCarryTheirDepthIntoTheSecondCamera) {
  auto factory = Image::RGBDFactory::build(parameters_, imuToCameras_);
  RgbdFrame first = rgbdFrame(*sequence_, 0), second = rgbdFrame(*sequence_, 4);
  // No depth camera, so the depth is taken as aligned; 0.001 undoes the factor of 1000 applied in
  // rgbdFrame.
  auto [primary0, secondary0] =
      factory->makeImages(camera_, *first.colour, nullptr, *first.depth, 0.001, imuToCameras_);
  auto [primary1, secondary1] =
      factory->makeImages(camera_, *second.colour, nullptr, *second.depth, 0.001, imuToCameras_);
  // Aligned: the depth is the image camera's, and so is the second camera model.
  EXPECT_TRUE(primary1->hasDepth());
  EXPECT_EQ(primary1->getDepthScale(), 0.001);
  EXPECT_EQ(primary1->getDepthCamera(), camera_);
  EXPECT_EQ(secondary1->getCamera(), camera_);
  EXPECT_FALSE(secondary1->hasBitmap());
  EXPECT_EQ(secondary1->cameraIndex, 1);

  std::vector<Image::Point> points, tracked, projected;
  std::vector<int> statuses, projectedStatuses;
  // Detects on frame 0 with no earlier tracks, radius 10 and no limit on the count.
  primary0->detect({}, 10, Image::kNoLimit, points, nullptr);
  ASSERT_GT(points.size(), 100u);
  // Primary from primary, then the secondary from its own primary: the only pairings these images
  // accept.
  primary1->track(*primary0, points, tracked, statuses, false, -1);
  secondary1->track(*primary1, tracked, projected, projectedStatuses, false, -1);
  ASSERT_EQ(projected.size(), tracked.size());

  std::size_t checked = 0, projections = 0;
  for (std::size_t k = 0; k < tracked.size(); ++k) {
    // Lost tracks are skipped; their positions are not held to the scene.
    if (statuses[k] != static_cast<int>(TrackStatus::TRACKED)) continue;
    Eigen::Vector3d point;
    const double truth = trueDistance(second, tracked[k], point);
    if (truth <= 0) continue;
    ++checked;
    const float depth = primary1->getDepth(tracked[k]);
    // Within 1%: at a true distance of 3, the depth may be off by 0.03 either way.
    EXPECT_NEAR(depth, truth, 0.01 * truth) << tracked[k].x << ", " << tracked[k].y;
    // The same point seen from the second camera.
    ASSERT_EQ(projectedStatuses[k], static_cast<int>(TrackStatus::TRACKED));
    Eigen::Vector2d pixel;
    // point is in the first camera's frame, so firstToSecond_ alone carries it into the second.
    const Eigen::Vector3d inSecond = (firstToSecond_ * point.homogeneous()).head<3>();
    // When rayToPixel fails, the point is neither compared nor counted.
    if (!camera_->rayToPixel(inSecond, pixel)) continue;
    ++projections;
    EXPECT_NEAR(projected[k].x, pixel.x(), 0.05);
    EXPECT_NEAR(projected[k].y, pixel.y(), 0.05);
  }
  EXPECT_GT(checked, 100u);
  EXPECT_GT(projections, 100u);
}

TEST_F(RgbdImageTest, DuplicatesAreFoundThroughThePrimariesPlainImages) {
  auto factory = Image::RGBDFactory::build(parameters_, imuToCameras_);
  RgbdFrame first = rgbdFrame(*sequence_, 0), second = rgbdFrame(*sequence_, 4);
  auto a = factory->makeImages(camera_, *first.colour, nullptr, *first.depth, 0.001, imuToCameras_);
  auto again =
      factory->makeImages(camera_, *first.colour, nullptr, *first.depth, 0.001, imuToCameras_);
  auto b =
      factory->makeImages(camera_, *second.colour, nullptr, *second.depth, 0.001, imuToCameras_);
  // The same pixels give equal primaries, although they are separate objects.
  EXPECT_FALSE(again.first->differsFrom(*a.first));
  EXPECT_TRUE(b.first->differsFrom(*a.first));
  // Secondaries always differ, even over the same frame.
  EXPECT_TRUE(again.second->differsFrom(*a.second));
  // The secondary shares the primary's pixels and outlives it safely.
  const util::Bitmap *pixels = &b.first->getBitmap();
  b.first.reset();
  EXPECT_EQ(&b.second->getBitmap(), pixels);
  // The shared bitmap still holds the rendered frame's width.
  EXPECT_EQ(b.second->getBitmap().getWidth(), 640);
}

}  // namespace
}  // namespace tracker
