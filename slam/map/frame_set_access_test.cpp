/*
 * Each accessor is exercised in both forms of a frame set. The fixture builds three grey 64×48
 * frames from raw buffers filled with 40, 80 and 120. Each frame gets a pinhole camera with focal
 * length 100, 101 or 102, so results can be traced back to their frame. The first two frames are
 * also turned into tracker images, and tests put these into the image slots only when they want
 * the with-images form. Death tests cover the index checks.
 */
#include "slam/map/frame_set_access.h"

#include <gtest/gtest.h>

#include <list>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"

namespace slam {
namespace {

// The principal point is placed at the image centre, for example (32, 24) for a 64×48 frame.
std::shared_ptr<const tracker::Camera> pinhole(double focal, int width, int height) {
  tracker::CameraModelDefinition definition;
  definition.focalLengthX = definition.focalLengthY = focal;
  definition.principalPointX = width / 2.0;
  definition.principalPointY = height / 2.0;
  return tracker::Camera::build(definition, width, height);
}

// A frame set of three grey frames of different brightness, each with its own
// camera, and tracker images made from the first two by the image factory.
class FrameSetAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<orvandel::InputFrame> inputs;
    for (int i = 0; i < 3; ++i) {
      const int width = 64, height = 48;
      // Frame i is filled with the value 40·(i+1), so frame 1's pixels read 80.
      buffers.emplace_back(static_cast<std::size_t>(width) * height, 40 * (i + 1));
      orvandel::InputFrame frame;
      // The pointer refers into the last buffer. A std::list never relocates its elements, so the
      // pointer stays valid as later buffers are added.
      frame.data = buffers.back().data();
      frame.width = width;
      frame.height = height;
      frame.colorFormat = orvandel::ColorFormat::GRAY;
      inputs.push_back(frame);
      cameras.push_back(pinhole(100.0 + i, width, height));
    }
    orvandel::InputFrameSet input;
    input.frames = inputs.data();
    input.frameCount = inputs.size();
    input.time = 1.0;
    input.tag = 1;
    frameSet.setFromInputFrames(input, nullptr, -1);
    // Each frame's camera is replaced by the fixture's own, so frameCamera can be compared pointer
    // for pointer.
    for (std::size_t i = 0; i < 3; ++i) frameSet.frames[i]->camera = cameras[i];
    auto config = tracker::FrameSetConfig::create();
    // Three identity matrices, one per frame; the frame set's config is then attached to it.
    config->build(frameSet, std::vector<Eigen::Matrix4d>(3, Eigen::Matrix4d::Identity()), {},
                  parameters);
    frameSet.config = std::move(config);

    factory = tracker::Image::Factory::build(parameters);
    const std::vector<Eigen::Matrix4d> matrices(2, Eigen::Matrix4d::Identity());
    // Both images are built from the frames' grey bitmaps with indices 0 and 1 and two identity
    // matrices. They stay out of frameSet.images until a test assigns them.
    primary = factory->makeImage(*frameSet.frames[0]->image, cameras[0], 0, matrices);
    secondary = factory->makeImage(*frameSet.frames[1]->image, cameras[1], 1, matrices);
  }

  odometry::Parameters parameters;
  std::list<std::vector<std::uint8_t>> buffers;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  tracker::FrameSet frameSet;
  std::unique_ptr<tracker::Image::Factory> factory;
  std::shared_ptr<tracker::Image> primary;
  std::shared_ptr<tracker::Image> secondary;
  // A single buffer is shared across calls, just as the accessors expect callers to reuse one.
  FrameBuffer frames;
};

TEST_F(FrameSetAccessTest, WithoutImagesTheFramesAnswer) {
  EXPECT_EQ(frameCount(frameSet, frames), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frameImage(frameSet, i, frames), frameSet.frames[i]->image.get());
    EXPECT_EQ(frameSharedImage(frameSet, i, frames), frameSet.frames[i]->image);
    EXPECT_EQ(frameCamera(frameSet, i, frames), cameras[i]);
    // imageBitmap never reads the frame list, so with no images it is null for every index.
    EXPECT_EQ(imageBitmap(frameSet, i), nullptr);
  }
  const cv::Mat *grey = frameGrayImage(frameSet, 1, frames);
  ASSERT_NE(grey, nullptr);
  EXPECT_EQ(grey->cols, 64);
  // Frame 1 was filled with 40·2 = 80, which confirms that the grey matrix comes from the second
  // frame.
  EXPECT_EQ(grey->at<std::uint8_t>(0, 0), 80);
  EXPECT_FALSE(frameHasDepth(frameSet, frames));
  EXPECT_EQ(frameDepth(frameSet, frames), nullptr);

  // Dropping frame 2's bitmap makes frameImage return null instead of stopping, since index 2 is
  // still within the three frames.
  frameSet.frames[2]->image.reset();
  EXPECT_EQ(frameImage(frameSet, 2, frames), nullptr);
  EXPECT_DEATH(frameImage(frameSet, 3, frames), "x:");
  EXPECT_DEATH(frameCamera(frameSet, 3, frames), "x:");
  // Index 2 is within the frame list, but frameGrayImage allows only 0 or 1 in both forms.
  EXPECT_DEATH(frameGrayImage(frameSet, 2, frames), "x:");
}

TEST_F(FrameSetAccessTest, DepthOfTheFirstFrame) {
  std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
  depth->initialize(64, 48, 0.001, true, cameras[0], nullptr, nullptr, nullptr);
  // The depth frame is attached to frame 0, the only frame the depth accessors read without
  // images.
  frameSet.frames[0]->derivedData = depth;
  // A depth frame without data is not depth.
  EXPECT_FALSE(frameHasDepth(frameSet, frames));
  EXPECT_EQ(frameDepth(frameSet, frames), depth);
  // A filled 16-bit depth bitmap gives the depth frame data, and frameHasDepth turns true.
  depth->setDepth(util::Bitmap::createFilledWithType(64, 48, 1, util::Bitmap::DataType::UINT16),
                  nullptr);
  EXPECT_TRUE(frameHasDepth(frameSet, frames));
}

TEST_F(FrameSetAccessTest, WithImagesTheSlotsAnswer) {
  // Setting the primary slot switches every accessor except frameCamera to the slot path.
  frameSet.images = {primary, secondary};
  // Two slots: two frames, even though the frame list is longer.
  EXPECT_EQ(frameCount(frameSet, frames), 2u);
  // The slot images' own grey bitmaps are returned, not the frames' bitmaps they were made from.
  EXPECT_EQ(frameImage(frameSet, 0, frames), &primary->getBitmap());
  EXPECT_EQ(frameImage(frameSet, 1, frames), &secondary->getBitmap());
  EXPECT_EQ(frameGrayImage(frameSet, 1, frames), &secondary->getBitmap().getMat());
  EXPECT_EQ(imageBitmap(frameSet, 1), secondary->getSharedBitmap());
  // The camera always comes from the frames.
  EXPECT_EQ(frameCamera(frameSet, 2, frames), cameras[2]);
  // No colour bitmap kept until one is set.
  EXPECT_EQ(frameSharedImage(frameSet, 0, frames), nullptr);
  // Frame 2's bitmap serves only as a distinct object, so the returned pointer can be recognised.
  std::shared_ptr<util::Bitmap> colour = frameSet.frames[2]->image;
  primary->setColorBitmap(colour);
  EXPECT_EQ(frameSharedImage(frameSet, 0, frames), colour);
  EXPECT_FALSE(frameHasDepth(frameSet, frames));
  EXPECT_EQ(frameDepth(frameSet, frames), nullptr);
  // Index 2 fails the slot check even though the frame list has three frames.
  EXPECT_DEATH(frameImage(frameSet, 2, frames), "x:");
  EXPECT_DEATH(imageBitmap(frameSet, 2), "x:");

  // With an empty secondary slot, the frame count drops to 1 and the slot-based accessors return
  // null for index 1.
  frameSet.images = {primary, nullptr};
  EXPECT_EQ(frameCount(frameSet, frames), 1u);
  EXPECT_EQ(frameImage(frameSet, 1, frames), nullptr);
  EXPECT_EQ(imageBitmap(frameSet, 1), nullptr);
  EXPECT_EQ(frameSharedImage(frameSet, 1, frames), nullptr);
  // An empty secondary slot: the grey image of frame 1 of the frames to track.
  EXPECT_EQ(frameGrayImage(frameSet, 1, frames), &frameSet.frames[1]->image->getMat());
}

}  // namespace
}  // namespace slam
