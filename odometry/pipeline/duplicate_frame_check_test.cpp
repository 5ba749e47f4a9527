#include "odometry/pipeline/duplicate_frame_check.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "tracker/features/rig_sequence_test_helpers.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"

namespace odometry {
namespace {

std::shared_ptr<util::Bitmap> noiseBitmap(int seed) {
  cv::Mat image(120, 160, CV_8UC1);
  cv::setRNGSeed(seed);
  cv::randu(image, 0, 255);
  std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
  image.copyTo(bitmap->getMat());
  return bitmap;
}

// Frame sets made of tracker images in the two image slots.
class SlotFrameSets {
 public:
  SlotFrameSets() : factory_(tracker::Image::Factory::build(parameters_)) {
    tracker::CameraModelDefinition model;
    model.focalLengthX = model.focalLengthY = 100.0;
    model.principalPointX = 80.0;
    model.principalPointY = 60.0;
    camera_ = tracker::Camera::build(model, 160, 120);
  }

  // Image seeds per slot; a negative seed leaves the slot empty.
  std::shared_ptr<tracker::FrameSet> make(double t, int first, int second = -1) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = t;
    const int seeds[2] = {first, second};
    for (int slot = 0; slot < 2; ++slot) {
      if (seeds[slot] < 0) continue;
      bitmaps_.push_back(noiseBitmap(seeds[slot]));
      frameSet->images[slot] =
          factory_->makeImage(*bitmaps_.back(), camera_, slot,
                              {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()});
    }
    return frameSet;
  }

  const Parameters &parameters() const { return parameters_; }

 private:
  Parameters parameters_;
  std::unique_ptr<tracker::Image::Factory> factory_;
  std::shared_ptr<const tracker::Camera> camera_;
  std::vector<std::shared_ptr<util::Bitmap>> bitmaps_;
};

TEST(DuplicateFrameCheck, RepeatsAreDroppedForAtMostATenthOfASecond) {
  SlotFrameSets sets;
  std::unique_ptr<DuplicateFrameCheck> check = DuplicateFrameCheck::create(sets.parameters());
  // (time, image) -> accepted. Frame sets 1/30 s apart repeat image 1; the
  // repeat exactly 0.1 s after the last accepted one is still dropped.
  const struct {
    double t;
    int image;
    bool accepted;
  } stream[] = {{0.0, 1, true},      {1 / 30.0, 1, false}, {2 / 30.0, 1, false},
                {0.1, 1, false},     {4 / 30.0, 1, true},  {5 / 30.0, 1, false},
                {6 / 30.0, 2, true}, {7 / 30.0, 3, true},  {8 / 30.0, 3, false},
                {9 / 30.0, 3, false}};
  for (const auto &s : stream) {
    EXPECT_EQ(check->accept(sets.make(s.t, s.image)), s.accepted) << s.t;
  }
}

TEST(DuplicateFrameCheck, ComparesWithTheFrameSetJustBefore) {
  SlotFrameSets sets;
  std::unique_ptr<DuplicateFrameCheck> check = DuplicateFrameCheck::create(sets.parameters());
  EXPECT_TRUE(check->accept(sets.make(0.0, 1, 2)));
  // Only the second camera repeats: still a repeat.
  EXPECT_FALSE(check->accept(sets.make(0.02, 3, 2)));
  // Compared with the rejected frame set, not with the accepted one.
  EXPECT_FALSE(check->accept(sets.make(0.04, 3, 2)));
  EXPECT_TRUE(check->accept(sets.make(0.06, 4, 5)));
  // Without images and without tracking frames: always accepted.
  auto empty = std::make_shared<tracker::FrameSet>();
  empty->time = 0.07;
  EXPECT_TRUE(check->accept(empty));
  EXPECT_TRUE(check->accept(empty));
}

// A rendered stereo rig at rest: every frame repeats the first, compared
// through the tracking frames' pyramids (no image slots).
TEST(DuplicateFrameCheck, RenderedFramesAtRest) {
  Parameters parameters;
  testing_support::SequenceOptions options;
  options.duration = 0.3;
  tracker::test::RigRun run(options);
  std::unique_ptr<DuplicateFrameCheck> check = DuplicateFrameCheck::create(parameters);
  std::vector<bool> accepted;
  for (int i = 0; i < 6; ++i) {
    std::shared_ptr<tracker::FrameSet> frameSet = run.makeFrameSet(i, parameters);
    ASSERT_TRUE(frameSet->hasTrackingFrames());
    accepted.push_back(check->accept(frameSet));
  }
  // Frames at 0, 1/30, ..., 5/30 s: the first, then the first one more than
  // 0.1 s later.
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false, false, true, false}));
}

}  // namespace
}  // namespace odometry
