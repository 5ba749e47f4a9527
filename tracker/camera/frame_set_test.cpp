/*
 * Exercises FrameSet filling and reuse, and the FrameSetConfig that `build` and `update` derive
 * from a frame set. The fixture turns grey host buffers into input frames, fills frame sets
 * through setFromInputFrames and builds fresh configurations with identity calibrations. The tests
 * read roles and set-ups back, map the returned frame pointers to their positions, and check that
 * each frame reports its camera data through the set-up it was attached to. Later tests cover
 * update's sharing rules, the reusable scratch clone, rollback after a failed build, and the fatal
 * consistency checks.
 */
#include "tracker/camera/frame_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <stdexcept>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_impl.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/image_pyramid.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

// Host-side frames over grey buffers, kept alive by the fixture.
class FrameSetTest : public ::testing::Test {
 protected:
  // Buffers live in a std::list, so adding one never moves the earlier ones; the input frames keep
  // raw pointers into them for as long as the fixture exists.
  orvandel::InputFrame grey(int width, int height) {
    buffers.emplace_back(static_cast<std::size_t>(width) * height, 128);
    orvandel::InputFrame frame;
    frame.data = buffers.back().data();
    frame.width = width;
    frame.height = height;
    frame.colorFormat = orvandel::ColorFormat::GRAY;
    return frame;
  }

  void fill(FrameSet &frameSet, const std::vector<orvandel::InputFrame> &frames, double time = 1.0,
            int tag = 7) {
    orvandel::InputFrameSet input;
    input.frames = frames.data();
    input.frameCount = frames.size();
    input.time = time;
    input.tag = tag;
    // A null configuration and a count of -1 take every input frame.
    frameSet.setFromInputFrames(input, nullptr, -1);
  }

  std::vector<Eigen::Matrix4d> identities(std::size_t n) const {
    return std::vector<Eigen::Matrix4d>(n, Eigen::Matrix4d::Identity());
  }

  std::unique_ptr<FrameSetConfig> buildConfig(FrameSet &frameSet) {
    auto config = FrameSetConfig::create();
    // An empty rolling-shutter list leaves every camera at the default shutter.
    config->build(frameSet, identities(frameSet.frames.size()), {}, parameters);
    return config;
  }

  // Maps returned frame pointers back to their positions in the set, in the order they were
  // returned.
  static std::vector<std::size_t> indices(const std::vector<Frame *> &frames,
                                          const FrameSet &frameSet) {
    std::vector<std::size_t> out;
    for (const Frame *f : frames) {
      for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
        if (frameSet.frames[i].get() == f) out.push_back(i);
      }
    }
    return out;
  }

  std::list<std::vector<std::uint8_t>> buffers;
  odometry::Parameters parameters;
};

using Indices = std::vector<std::size_t>;

TEST_F(FrameSetTest, FillResizeAndReuseFrames) {
  FrameSet frameSet;
  EXPECT_EQ(frameSet.index, -1);
  fill(frameSet, {grey(8, 6), grey(8, 6), grey(4, 2)}, 2.5, 11);
  ASSERT_EQ(frameSet.frames.size(), 3u);
  EXPECT_EQ(frameSet.time, 2.5);
  EXPECT_EQ(frameSet.index, 11);
  EXPECT_EQ(frameSet.frames[2]->getWidth(), 4);
  // The image wraps the host's memory.
  EXPECT_EQ(frameSet.frames[0]->image->getData(), buffers.front().data());
  const Frame *first = frameSet.frames[0].get();

  const std::vector<orvandel::InputFrame> one = {grey(8, 6)};
  orvandel::InputFrameSet input{one.data(), one.size(), 3.0, 12};
  // A count of 1 shrinks the frame list to one frame and keeps the first frame object.
  frameSet.setFromInputFrames(input, nullptr, 1);
  EXPECT_EQ(frameSet.frames.size(), 1u);
  EXPECT_EQ(frameSet.frames[0].get(), first);  // reused, not reallocated

  // Asking for more frames than the host gave is refused, not read past.
  EXPECT_THROW(frameSet.setFromInputFrames(input, nullptr, 2), std::out_of_range);

  // reset keeps the frame objects but clears their images and sizes, so the width goes back to -1.
  frameSet.reset(4.0, 13, nullptr);
  EXPECT_EQ(frameSet.frames.size(), 1u);
  EXPECT_EQ(frameSet.frames[0]->image, nullptr);
  EXPECT_EQ(frameSet.frames[0]->getWidth(), -1);
}

// Each case is a record whose fields contradict each other: a feature count without a pointer, no
// colour format, and a FREAK list that claims two points without any storage.
TEST_F(FrameSetTest, RefusesInconsistentHostRecords) {
  FrameSet frameSet;
  auto frame = grey(4, 4);
  frame.featureCount = 3;  // but no feature pointer
  EXPECT_THROW(fill(frameSet, {frame}), std::invalid_argument);
  frame = grey(4, 4);
  frame.colorFormat = orvandel::ColorFormat::NONE;
  EXPECT_THROW(fill(frameSet, {frame}), std::invalid_argument);
  frame = grey(4, 4);
  orvandel::FreakKeyPointList empty{nullptr, 2};
  frame.extraData = &empty;
  frame.extraDataType = orvandel::InputFrame::kFreakKeyPoints;
  EXPECT_THROW(fill(frameSet, {frame}), std::invalid_argument);
}

TEST_F(FrameSetTest, ExtraDataFreakKeyPointsAndUnknownTypes) {
  orvandel::FreakKeyPoint points[2];
  std::memset(points, 0, sizeof(points));
  points[1].descriptor[63] = 0xAB;
  points[1].x = 3.5f;
  points[1].y = 4.5f;
  points[1].attribute = -2.0f;
  points[1].reserved = 0xFFFFFFFF;
  points[1].size = 31;
  orvandel::FreakKeyPointList list{points, 2};
  const orvandel::MonocularFeature features[1] = {{5, {1.0f, 2.0f}}};
  auto frame = grey(4, 4);
  frame.extraData = &list;
  frame.extraDataType = 7;
  frame.features = features;
  frame.featureCount = 1;
  FrameSet frameSet;
  fill(frameSet, {frame});
  const Frame &f = *frameSet.frames[0];
  ASSERT_EQ(f.freakFeatures.size(), 2u);
  EXPECT_EQ(f.freakFeatures[1].descriptor[63], 0xAB);
  EXPECT_EQ(f.freakFeatures[1].x, 3.5f);
  EXPECT_EQ(f.freakFeatures[1].y, 4.5f);
  EXPECT_EQ(f.freakFeatures[1].attribute, -2.0f);
  EXPECT_EQ(f.freakFeatures[1].size, 31.0f);
  // Copied FREAK points get a response of -1, and the integer size field becomes a float.
  EXPECT_EQ(f.freakFeatures[1].response, -1.0f);
  ASSERT_EQ(f.features.size(), 1u);
  EXPECT_EQ(f.features[0].id, 5);

  // An unknown extra-data type is warned about and ignored. The refill also drops the FREAK points
  // of the previous fill while the image is still wrapped.
  frame.extraDataType = 3;
  ::testing::internal::CaptureStderr();
  fill(frameSet, {frame});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is "
            "unknown type (3)! Ignoring it\n");
  EXPECT_TRUE(frameSet.frames[0]->freakFeatures.empty());
  EXPECT_NE(frameSet.frames[0]->image, nullptr);
}

// Neither frame is paired or anyone's partner, so both are tracked and both are unpaired. With no
// depth, the paired role stays undefined because its list is empty.
TEST_F(FrameSetTest, TwoUnpairedFramesAreTracked) {
  FrameSet frameSet;
  fill(frameSet, {grey(8, 6), grey(8, 6)});
  auto config = buildConfig(frameSet);
  EXPECT_EQ(config->getTrackingFrames().frames, (Indices{0, 1}));
  EXPECT_EQ(config->getUnpairedFrames().frames, (Indices{0, 1}));
  EXPECT_FALSE(config->getPairedFrames().defined);
  EXPECT_FALSE(config->getDepthTrackingFrames().defined);
  frameSet.config = std::move(config);
  std::vector<Frame *> frames;
  frameSet.getFramesToTrack(frames);
  EXPECT_EQ(indices(frames, frameSet), (Indices{0, 1}));
  // Camera index and size come from the set-up the frame was attached to during build.
  EXPECT_EQ(frameSet.frames[1]->getCameraIndex(), 1);
  EXPECT_EQ(frameSet.frames[1]->getCameraWidth(), 8);
  EXPECT_EQ(frameSet.frames[1]->getCameraHeight(), 6);
}

// Frames 2 and 3 are paired with partners 0 and 1, so A = T = {2,3}. Frames 0 and 1, being
// partners of tracked frames, appear only in the unpaired list.
TEST_F(FrameSetTest, PairedFramesTrackedWithTheirPartners) {
  FrameSet frameSet;
  fill(frameSet, {grey(8, 6), grey(8, 6), grey(8, 6), grey(8, 6)});
  for (const int i : {2, 3}) {
    frameSet.frames[i]->setPaired(true);
    frameSet.frames[i]->setPartnerIndex(i - 2);
  }
  auto config = buildConfig(frameSet);
  EXPECT_EQ(config->getTrackingFrames().frames, (Indices{2, 3}));
  EXPECT_EQ(config->getPairedFrames().frames, (Indices{2, 3}));
  EXPECT_EQ(config->getUnpairedFrames().frames, (Indices{0, 1}));
  frameSet.config = std::move(config);
  EXPECT_TRUE(frameSet.frames[2]->isPaired());
  EXPECT_EQ(frameSet.frames[3]->getPartnerIndex(), 1);
  std::vector<Frame *> frames;
  frameSet.getPairedFrames(frames);
  EXPECT_EQ(indices(frames, frameSet), (Indices{2, 3}));
}

TEST_F(FrameSetTest, ColourAndDepthLayouts) {
  const auto depthImage = [](int w, int h) {
    return std::shared_ptr<util::Bitmap>(
        util::Bitmap::createFilled(w, h, orvandel::ColorFormat::GRAY16));
  };
  {
    // An image in one frame, only a depth image in the other.
    FrameSet frameSet;
    orvandel::InputFrame depthOnly;
    fill(frameSet, {grey(8, 6), depthOnly});
    frameSet.frames[1]->depth = depthImage(4, 3);
    // Depth in frame 1 switches to the depth branch: T = U = {0}, so the depth-tracking list is
    // {0} and the tracking role stays undefined. Colour 0 and depth 1 differ, so they form a
    // colour/depth pair.
    auto config = buildConfig(frameSet);
    EXPECT_TRUE(config->hasColorDepthFrames());
    EXPECT_EQ(config->getColorFrame(), 0);
    EXPECT_EQ(config->getDepthFrame(), 1);
    EXPECT_FALSE(config->hasAlignedDepthFrame());
    EXPECT_TRUE(config->getDepthTrackingFrames().defined);
    EXPECT_EQ(config->getDepthTrackingFrames().frames, (Indices{0}));
    EXPECT_FALSE(config->getTrackingFrames().defined);
    EXPECT_EQ(config->getCameraSetups()[1].width, 4);  // from the depth image
  }
  {
    // One frame holding both, with a differently sized depth image and a feature.
    FrameSet frameSet;
    auto frame = grey(8, 6);
    const orvandel::MonocularFeature feature = {1, {2.0f, 2.0f}};
    frame.features = &feature;
    frame.featureCount = 1;
    frame.width = 0;  // the bitmap is wrapped with this size, but the depth overrides
    frame.height = 0;
    fill(frameSet, {frame});
    frameSet.frames[0]->image = std::shared_ptr<util::Bitmap>(
        util::Bitmap::createFilled(8, 6, orvandel::ColorFormat::GRAY));
    frameSet.frames[0]->depth = depthImage(16, 12);
    // Image and depth in frame 0 make it the aligned depth frame and send colour and depth back to
    // -1. Its feature makes it the depth-feature frame, and with zero frame dimensions the depth
    // image's 16x12 gives the size.
    auto config = buildConfig(frameSet);
    EXPECT_TRUE(config->hasAlignedDepthFrame());
    EXPECT_EQ(config->getAlignedDepthFrame(), 0u);
    EXPECT_EQ(config->getColorFrame(), -1);
    EXPECT_EQ(config->getDepthFrame(), -1);
    EXPECT_TRUE(config->hasDepthFeatureFrame());
    EXPECT_EQ(config->getDepthFeatureFrame(), 0u);
    EXPECT_EQ(config->getCameraSetups()[0].width, 16);
    EXPECT_EQ(config->getCameraSetups()[0].height, 12);
  }
}

TEST_F(FrameSetTest, FrameSizeWithoutImages) {
  FrameSet frameSet;
  orvandel::InputFrame sized;
  sized.width = 10;
  sized.height = 5;
  fill(frameSet, {grey(8, 6), sized});
  // Frame 1 has only dimensions: its set-up is 10x5, and without an image it is left out of
  // tracking.
  auto config = buildConfig(frameSet);
  EXPECT_EQ(config->getCameraSetups()[1].width, 10);
  EXPECT_EQ(config->getCameraSetups()[1].height, 5);
  EXPECT_EQ(config->getTrackingFrames().frames, (Indices{0}));

  orvandel::InputFrame unsized;
  fill(frameSet, {grey(8, 6), unsized});
  frameSet.frames[1]->depth = std::shared_ptr<util::Bitmap>(
      util::Bitmap::createFilled(3, 2, orvandel::ColorFormat::GRAY16));
  // With neither an image nor dimensions, the depth bitmap's 3x2 sets the size.
  EXPECT_EQ(buildConfig(frameSet)->getCameraSetups()[1].width, 3);
}

TEST_F(FrameSetTest, DescriptorFramesFromParameters) {
  FrameSet frameSet;
  fill(frameSet, {grey(8, 6), grey(8, 6)});
  parameters.tracker.orbDescriptors = true;
  // ORB makes the descriptor kind 1 over every frame, and getFramesToTrack then returns the
  // descriptor frames.
  frameSet.config = buildConfig(frameSet);
  EXPECT_EQ(frameSet.descriptorKind(), 1);
  EXPECT_TRUE(frameSet.usesDescriptors());
  std::vector<Frame *> frames;
  frameSet.getFramesToTrack(frames);
  EXPECT_EQ(indices(frames, frameSet), (Indices{0, 1}));

  parameters.tracker.orbDescriptors = false;
  parameters.tracker.freakFeatureParser = true;
  // With ORB off, the parser flag alone selects FREAK.
  EXPECT_EQ(buildConfig(frameSet)->getDescriptorKind(), FrameDescriptorKind::FREAK);
}

TEST_F(FrameSetTest, ImuToCameraFromFrameOrCalibration) {
  FrameSet frameSet;
  fill(frameSet, {grey(8, 6), grey(8, 6)});
  Eigen::Matrix4d own = Eigen::Matrix4d::Identity();
  own(0, 3) = 0.25;
  frameSet.frames[1]->setImuToCamera(own);
  std::vector<Eigen::Matrix4d> calibration = identities(2);
  calibration[0](1, 3) = -0.5;
  calibration[1](2, 3) = 9.0;
  auto config = FrameSetConfig::create();
  const RollingShutter shutter{0.02, true};
  // Frame 1's own matrix has a non-zero translation, so it beats calibration[1]. The shutter list
  // covers only camera 0, so camera 1 keeps 0 seconds.
  config->build(frameSet, calibration, {shutter}, parameters);
  EXPECT_EQ(config->getCameraSetups()[0].imuToCamera, calibration[0]);
  EXPECT_EQ(config->getCameraSetups()[1].imuToCamera, own);
  EXPECT_EQ(config->getCameraSetups()[0].rollingShutter.shutterRollTimeSeconds, 0.02);
  EXPECT_EQ(config->getCameraSetups()[1].rollingShutter.shutterRollTimeSeconds, 0.0);

  // A calibration list shorter than the frames is an index error (frame 1
  // has no matrix of its own now).
  fill(frameSet, {grey(8, 6), grey(8, 6)});
  auto short_ = FrameSetConfig::create();
  // The refill clears frame 1's own matrix, so the one-element calibration list is now read at
  // index 1.
  EXPECT_THROW(short_->build(frameSet, identities(1), {}, parameters), std::out_of_range);
}

TEST_F(FrameSetTest, EqualityCloneAndNaN) {
  FrameSet frameSet;
  fill(frameSet, {grey(8, 6), grey(8, 6)});
  auto config = buildConfig(frameSet);
  auto copy = FrameSetConfig::clone(*config);
  EXPECT_TRUE(config->equals(*copy));
  EXPECT_TRUE(copy->equals(*config));
  // An empty configuration has no set-ups, so the count check fails at once.
  EXPECT_FALSE(config->equals(*FrameSetConfig::create()));

  // The same layout again is equal; another image size is not.
  FrameSet again;
  fill(again, {grey(8, 6), grey(8, 6)});
  EXPECT_TRUE(buildConfig(again)->equals(*config));
  fill(again, {grey(8, 6), grey(9, 6)});
  // A 9-pixel-wide second frame changes that set-up's width, and so the equality.
  EXPECT_FALSE(buildConfig(again)->equals(*config));

  std::vector<Eigen::Matrix4d> withNaN = identities(2);
  withNaN[1](0, 3) = std::nan("");
  auto a = FrameSetConfig::create();
  a->build(frameSet, withNaN, {}, parameters);
  // NaN never compares equal, so even a clone differs from its source.
  EXPECT_FALSE(a->equals(*FrameSetConfig::clone(*a)));
}

// The run's configuration is shared by frame sets that wait in queues; a new
// layout must come as a new configuration, never as a change to the old one.
TEST_F(FrameSetTest, SharedConfigurationNeverChangesUnderQueuedFrameSets) {
  const auto calibration = identities(3);
  auto queued = std::make_shared<FrameSet>();
  fill(*queued, {grey(8, 6), grey(8, 6)});
  // With no current configuration, update creates one and the queued frame set holds it.
  const auto first = FrameSetConfig::update(nullptr, *queued, calibration, {}, parameters);
  EXPECT_EQ(queued->config, first);

  // Same layout: the shared configuration is kept and the frames attach to it.
  FrameSet same;
  fill(same, {grey(8, 6), grey(8, 6)});
  // Equal layout: the clone built from `first` is set aside, and the frames are reattached to
  // `first`'s set-ups.
  EXPECT_EQ(FrameSetConfig::update(first, same, calibration, {}, parameters), first);
  EXPECT_EQ(same.frames[1]->getCameraWidth(), 8);

  // A third camera and new sizes: a new configuration; the queued one is intact.
  FrameSet grown;
  fill(grown, {grey(16, 12), grey(16, 12), grey(16, 12)});
  // Three cameras at 16x12 give the clone a third set-up and new sizes, so it differs and replaces
  // `first`. `first` keeps its two 8x6 set-ups for the queued frame set.
  const auto second = FrameSetConfig::update(first, grown, calibration, {}, parameters);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->getCameraSetups().size(), 3u);
  EXPECT_EQ(grown.config, second);
  EXPECT_EQ(first->getCameraSetups().size(), 2u);
  EXPECT_EQ(first->getCameraSetups()[0].width, 8);
  EXPECT_EQ(queued->frames[0]->getCameraWidth(), 8);
  EXPECT_EQ(queued->frames[1]->getCameraHeight(), 6);
  EXPECT_EQ(grown.frames[2]->getCameraWidth(), 16);
}

// A scratch reused by every update: the clone kept from an equal update is
// refilled from the current configuration each time, so nothing of an
// earlier layout reaches a later configuration: every update gives what an
// update without a scratch gives. A clone that became the run's
// configuration is never refilled.
TEST_F(FrameSetTest, UpdateScratchCarriesNothingBetweenLayouts) {
  const auto calibration = identities(3);
  FrameSetConfig::UpdateScratch scratch;
  std::shared_ptr<const FrameSetConfig> reused, plain;
  struct Layout {
    int cameras, width, height;
  };
  // Steps 1 and 2 repeat step 0; step 3 adds a camera at 16x12; step 4 repeats it; step 5 widens
  // to 20; step 6 repeats it; step 7 returns to 16x12, which differs from the 20-wide layout just
  // before it.
  const Layout layouts[] = {{2, 8, 6},   {2, 8, 6},   {2, 8, 6},   {3, 16, 12},
                            {3, 16, 12}, {3, 20, 12}, {3, 20, 12}, {3, 16, 12}};
  std::vector<std::unique_ptr<FrameSet>> kept;  // queued frame sets hold their configurations
  const FrameSetConfig *spare = nullptr;
  for (std::size_t k = 0; k < std::size(layouts); ++k) {
    SCOPED_TRACE(k);
    const Layout &l = layouts[k];
    std::vector<orvandel::InputFrame> frames;
    for (int c = 0; c < l.cameras; ++c) frames.push_back(grey(l.width, l.height));
    kept.push_back(std::make_unique<FrameSet>());
    FrameSet &withScratch = *kept.back();
    fill(withScratch, frames);
    FrameSet without;
    fill(without, frames);
    const auto nextReused =
        FrameSetConfig::update(reused, withScratch, calibration, {}, parameters, &scratch);
    const auto nextPlain = FrameSetConfig::update(plain, without, calibration, {}, parameters);
    // Both paths must agree on whether the current configuration was kept.
    EXPECT_EQ(nextReused == reused, nextPlain == plain);
    EXPECT_TRUE(nextReused->equals(*nextPlain));
    EXPECT_EQ(withScratch.config, nextReused);
    for (const auto &frame : withScratch.frames) EXPECT_EQ(frame->getCameraWidth(), l.width);
    // An equal update keeps the clone as the spare; once a spare exists, the same object must come
    // back on every later equal update.
    if (nextReused == reused) {
      // Kept for the next call; refilled, not cloned anew, once it exists.
      ASSERT_NE(scratch.spare, nullptr);
      if (spare != nullptr) {
        EXPECT_EQ(scratch.spare.get(), spare);
      }
      spare = scratch.spare.get();
    } else {
      // A changed layout turns the refilled spare itself into the run's configuration, so the
      // scratch is emptied and the next equal update clones anew. At step 3 the spare from steps 1
      // and 2 is the one returned.
      if (spare != nullptr) {
        EXPECT_EQ(nextReused.get(), spare);
      }
      EXPECT_EQ(scratch.spare, nullptr);
      spare = nullptr;
    }
    reused = nextReused;
    plain = nextPlain;
  }
  // The earlier frame sets still see their own layouts.
  EXPECT_EQ(kept[0]->frames[1]->getCameraWidth(), 8);
  EXPECT_EQ(kept[3]->frames[2]->getCameraWidth(), 16);
  EXPECT_EQ(kept[5]->config->getCameraSetups()[2].width, 20);
}

// When building the new configuration fails (here the adjacent-pairs overlap
// mode with an odd number of cameras), the frames must not be left attached
// to the configuration that was being built and is gone: they keep what they
// had, and the frame set keeps its configuration.
TEST_F(FrameSetTest, FailedUpdateLeavesNoFrameOnAFreedConfiguration) {
  const auto calibration = identities(3);
  FrameSet frameSet;
  fill(frameSet, {grey(8, 6), grey(8, 6)});
  const auto first = FrameSetConfig::update(nullptr, frameSet, calibration, {}, parameters);
  parameters.tracker.cameraOverlapMode = 3;  // ADJACENT_PAIRS
  parameters.tracker.cameraOverlapFraction = 0.5f;
  for (const bool refill : {false, true}) {
    SCOPED_TRACE(refill);
    // A refill releases every frame's set-up; without one, the first two
    // frames are still attached to the shared configuration.
    if (refill) {
      fill(frameSet, {grey(8, 6), grey(8, 6), grey(8, 6)});
    } else {
      // resizeFrames keeps frames 0 and 1, so they stay attached to `first`'s set-ups; the new
      // third frame gets its image by hand.
      frameSet.resizeFrames(3);
      frameSet.frames[2]->image = std::shared_ptr<util::Bitmap>(
          util::Bitmap::createWithType(8, 6, 1, util::Bitmap::DataType::UINT8));
    }
    const auto config = frameSet.config;
    std::vector<const CameraSetup *> before;
    for (const auto &frame : frameSet.frames) before.push_back(frameImpl(*frame).setup());
    // A refill detaches the frames, so frame 0's set-up pointer is null only in the refill round.
    EXPECT_EQ(before[0] != nullptr, !refill);
    // With three cameras in the adjacent-pairs mode, build throws after refreshSizes has already
    // attached the frames to the clone.
    EXPECT_THROW(FrameSetConfig::update(first, frameSet, calibration, {}, parameters),
                 std::out_of_range);
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
      EXPECT_EQ(frameImpl(*frameSet.frames[i]).setup(), before[i]) << "frame " << i;
    }
    // update throws before it assigns frameSet.config, so the frame set keeps the configuration it
    // had.
    EXPECT_EQ(frameSet.config, config);
  }
  // The shared configuration itself is untouched and still serves its frames.
  FrameSet same;
  fill(same, {grey(8, 6), grey(8, 6)});
  // Overlap settings are reset so that a two-camera build compares equal to `first` again.
  parameters.tracker.cameraOverlapMode = 0;
  parameters.tracker.cameraOverlapFraction = -1.0f;
  EXPECT_EQ(FrameSetConfig::update(first, same, calibration, {}, parameters), first);
  EXPECT_EQ(same.frames[1]->getCameraWidth(), 8);
}

TEST_F(FrameSetTest, CopyFromSharesImagesNotCameras) {
  FrameSet source;
  fill(source, {grey(8, 6), grey(8, 6)});
  source.frames[0]->camera = Camera::build(CameraModelDefinition{}, 8, 6);
  source.frames[1]->setPaired(true);
  source.frames[1]->setPartnerIndex(0);
  source.extraRecords.push_back({1, 2, {}});
  FrameSet copy;
  // copyFrom shares the image pointers and copies pairing, time and extra records, but not the
  // camera model.
  copy.copyFrom(source, nullptr, -1);
  ASSERT_EQ(copy.frames.size(), 2u);
  EXPECT_EQ(copy.frames[0]->image, source.frames[0]->image);
  EXPECT_EQ(copy.frames[0]->camera, nullptr);
  EXPECT_EQ(copy.extraRecords.size(), 1u);
  EXPECT_EQ(copy.time, source.time);
  // The copied pairing reaches the new set-up through addSetups.
  auto config = buildConfig(copy);
  EXPECT_TRUE(config->getCameraSetups()[1].paired);
  EXPECT_EQ(config->getCameraSetups()[1].partnerIndex, 0);
}

// The visualisation record lives as long as its frame set: refills keep it,
// and it goes with the frame set.
TEST_F(FrameSetTest, VisualizationRecordIsKeptByRefillsAndFreedWithTheFrameSet) {
  const auto overlaps = std::make_shared<const std::vector<OverlapRect>>(1);
  auto frameSet = std::make_unique<FrameSet>();
  EXPECT_EQ(frameSet->visualization, nullptr);
  frameSet->visualization = std::make_unique<odometry::FrameVisualization>();
  frameSet->visualization->overlaps = overlaps;
  fill(*frameSet, {grey(8, 6)});
  frameSet->reset(2.0, 3, nullptr);
  ASSERT_NE(frameSet->visualization, nullptr);
  EXPECT_EQ(frameSet->visualization->overlaps, overlaps);
  // Two owners: this test's pointer and the record's. Destroying the frame set frees the record
  // and brings the count back to one.
  EXPECT_EQ(overlaps.use_count(), 2);
  frameSet.reset();
  EXPECT_EQ(overlaps.use_count(), 1);
}

// A frame builds its pyramid once and keeps it until it is refilled.
TEST_F(FrameSetTest, PyramidBuiltOnceAndDroppedByEveryRefill) {
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  FrameSet frameSet;
  const std::vector<orvandel::InputFrame> input = {grey(64, 48), grey(64, 48)};
  fill(frameSet, input);
  Frame &frame = *frameSet.frames[0];
  ASSERT_EQ(frame.pyramid, nullptr);
  frame.ensurePyramid(*factory);
  ASSERT_NE(frame.pyramid, nullptr);
  ASSERT_FALSE(frame.pyramid->levels().empty());
  EXPECT_EQ(frame.pyramid->levels()[0].size(), cv::Size(64, 48));
  const std::shared_ptr<ImagePyramid> built = frame.pyramid;
  // A second call keeps the pyramid already built.
  frame.ensurePyramid(*factory);
  EXPECT_EQ(frame.pyramid, built);

  FrameSet copy;
  copy.copyFrom(frameSet, nullptr, -1);
  // Neither FrameSet::copyFrom nor Frame::copyFrom carries a pyramid over, and the latter also
  // drops one the target had built.
  EXPECT_EQ(copy.frames[0]->pyramid, nullptr);
  copy.frames[0]->ensurePyramid(*factory);
  copy.frames[0]->copyFrom(*frameSet.frames[0]);
  EXPECT_EQ(copy.frames[0]->pyramid, nullptr);
  // A refill and clear() each drop the pyramid.
  fill(frameSet, input);
  EXPECT_EQ(frame.pyramid, nullptr);
  frame.ensurePyramid(*factory);
  frame.clear();
  EXPECT_EQ(frame.pyramid, nullptr);
}

TEST_F(FrameSetTest, RoleIndicesBeyondTheFrameListThrow) {
  FrameSet frameSet;
  fill(frameSet, {grey(8, 6), grey(8, 6)});
  frameSet.config = buildConfig(frameSet);
  // The configuration still lists frames 0 and 1; with only one frame left, index 1 is past the
  // list.
  frameSet.resizeFrames(1);
  std::vector<Frame *> frames;
  try {
    frameSet.getTrackingFrames(frames);
    FAIL();
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
}

using FrameSetDeathTest = FrameSetTest;

TEST_F(FrameSetDeathTest, ConsistencyChecks) {
  FrameSet frameSet;
  orvandel::InputFrame unsized;
  fill(frameSet, {grey(8, 6), unsized});
  // Frame 1 has no image, depth or dimensions, so its new set-up keeps -1 and refreshSizes stops
  // the process.
  EXPECT_DEATH(buildConfig(frameSet),
               "Orvandel ERROR: Missing bitmaps and frame dimensions in Frame.\n");

  fill(frameSet, {grey(8, 6), grey(8, 6)});
  auto config = buildConfig(frameSet);
  fill(frameSet, {grey(8, 6)});
  // The configuration already has two set-ups, so a single frame fails the count check.
  EXPECT_DEATH(config->build(frameSet, identities(2), {}, parameters), "x:493\n");

  // A frame whose pairing changed after its set-up was made.
  fill(frameSet, {grey(8, 6), grey(8, 6)});
  frameSet.frames[1]->setPartnerIndex(0);
  // Set-up 1 was made with partner -1, and the frame now says 0.
  EXPECT_DEATH(config->build(frameSet, identities(2), {}, parameters), "x:655\n");

  // A tracked frame that lost its image.
  fill(frameSet, {grey(8, 6), grey(8, 6)});
  frameSet.frames[1]->image.reset();
  // The given size gets past refreshSizes, and the tracking role defined by the first build still
  // lists frame 1.
  frameSet.frames[1]->setWidth(8);
  frameSet.frames[1]->setHeight(6);
  EXPECT_DEATH(config->build(frameSet, identities(2), {}, parameters), "x:627\n");

  // A pyramid is made from the image; a frame without one has none to give.
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  EXPECT_DEATH(frameSet.frames[1]->ensurePyramid(*factory), "Orvandel ERROR: x:[0-9]+\n");
}

}  // namespace
}  // namespace tracker
