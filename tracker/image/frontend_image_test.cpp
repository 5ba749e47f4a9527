/*
 * Tests the front-end image factory with RecordingFrontend, which returns three fixed detections,
 * moves each tracked point by (+3, -1), marks every even-indexed track found and records what it
 * was given. The test checks that coordinates pass through unchanged and that each image's own
 * pixels and size reach the front end. It also checks how found flags become statuses, that the
 * wrappers report no depth, that tracking an image from itself aborts, and that the front end
 * lives exactly as long as the factory.
 */
#include "tracker/image/frontend_image.h"

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tracker/image/image_test_helpers.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

// A host front end that answers with fixed features and records what it saw.
class RecordingFrontend : public orvandel::Frontend {
 public:
  explicit RecordingFrontend(bool *destroyed) : destroyed_(destroyed) {}
  // Sets the caller's flag so the test can see when the factory releases the front end.
  ~RecordingFrontend() override { *destroyed_ = true; }

  void detectFeatures(int width, int height, const std::uint8_t *pixels,
                      std::vector<orvandel::PixelCoordinates> &newPoints) override {
    seenWidth = width;
    seenHeight = height;
    firstPixel = pixels[0];
    // Index width*height - 1 reaches the last pixel only for packed rows, which the wrapper
    // supplies.
    lastPixel = pixels[width * height - 1];
    newPoints = {{1.5f, 2.5f}, {100.25f, 50.75f}, {639.0f, 479.0f}};
  }

  void trackFeatures(int, int, const std::uint8_t *previousPixels,
                     const std::uint8_t *currentPixels,
                     const std::vector<orvandel::PixelCoordinates> &previousPoints,
                     std::vector<orvandel::PixelCoordinates> &trackedPoints,
                     std::vector<bool> &found, bool useInitialFlow) override {
    previousFirst = previousPixels[0];
    currentFirst = currentPixels[0];
    initialFlow = useInitialFlow;
    // Keeps the incoming points, the wrapper's initial guesses, before they are replaced.
    guesses = trackedPoints;
    trackedPoints.clear();
    found.assign(previousPoints.size(), false);
    for (std::size_t k = 0; k < previousPoints.size(); ++k) {
      trackedPoints.push_back({previousPoints[k].x + 3.0f, previousPoints[k].y - 1.0f});
      // Even indexes are found, so for three tracks the test expects statuses 1, 3, 1.
      found[k] = k % 2 == 0;
    }
  }

  int seenWidth = 0, seenHeight = 0;
  int firstPixel = -1, lastPixel = -1, previousFirst = -1, currentFirst = -1;
  bool initialFlow = false;
  std::vector<orvandel::PixelCoordinates> guesses;

 private:
  bool *destroyed_;
};

std::unique_ptr<util::Bitmap> greyBitmap(std::uint8_t first, std::uint8_t last) {
  auto bitmap = util::Bitmap::createFilledWithType(test::kWidth, test::kHeight, 1,
                                                   util::Bitmap::DataType::UINT8);
  // Distinct first and last pixels let the front end's records show which bitmap it received.
  bitmap->getMat().at<std::uint8_t>(0, 0) = first;
  bitmap->getMat().at<std::uint8_t>(test::kHeight - 1, test::kWidth - 1) = last;
  return bitmap;
}

TEST(FrontendImageTest, HandsTheFeaturesThroughUnchanged) {
  odometry::Parameters parameters;
  bool destroyed = false;
  auto owned = std::make_unique<RecordingFrontend>(&destroyed);
  RecordingFrontend &frontend = *owned;
  auto factory = Image::FrontendFactory::build(std::move(owned), parameters);
  const std::vector<Eigen::Matrix4d> matrices = {Eigen::Matrix4d::Identity()};
  const auto camera = test::pinhole(500);
  auto a = greyBitmap(7, 9), b = greyBitmap(11, 13);
  auto previous = factory->makeImage(*a, camera, 0, matrices);
  auto current = factory->makeImage(*b, camera, 1, matrices);
  EXPECT_EQ(current->cameraIndex, 1);
  EXPECT_EQ(current->getCamera(), camera);

  std::vector<Image::Point> points;
  // The existing point and radius 20 are ignored, and all three fixed detections come back.
  previous->detect({{5.0f, 5.0f}}, 20, Image::kNoLimit, points, nullptr);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[1].x, 100.25f);
  EXPECT_EQ(points[1].y, 50.75f);
  EXPECT_EQ(points[2].x, 639.0f);
  EXPECT_EQ(frontend.seenWidth, test::kWidth);
  EXPECT_EQ(frontend.seenHeight, test::kHeight);
  EXPECT_EQ(frontend.firstPixel, 7);
  EXPECT_EQ(frontend.lastPixel, 9);

  std::vector<Image::Point> tracked = {{1.0f, 1.0f}, {2.0f, 2.0f}, {3.0f, 3.0f}};
  std::vector<int> statuses;
  // The detected point (100.25, 50.75) moves to (103.25, 49.75) through the front end's (+3, -1)
  // shift.
  current->track(*previous, points, tracked, statuses, true, -1);
  EXPECT_EQ(frontend.previousFirst, 7);
  EXPECT_EQ(frontend.currentFirst, 11);
  EXPECT_TRUE(frontend.initialFlow);
  ASSERT_EQ(frontend.guesses.size(), 3u);
  EXPECT_EQ(frontend.guesses[2].x, 3.0f);
  ASSERT_EQ(tracked.size(), 3u);
  EXPECT_EQ(tracked[1].x, 103.25f);
  EXPECT_EQ(tracked[1].y, 49.75f);
  const std::vector<int> expected = {1, 3, 1};
  EXPECT_EQ(statuses, expected);

  // No depth, never a duplicate.
  EXPECT_FALSE(current->hasDepth());
  EXPECT_EQ(current->getDepthFrame(), nullptr);
  EXPECT_EQ(current->getDepthCamera(), nullptr);
  EXPECT_EQ(current->getSharedDepthBitmap(), nullptr);
  EXPECT_TRUE(current->differsFrom(*previous));
  EXPECT_TRUE(current->supportsEpipolarCheck(5.0f));

  // Tracking an image from itself hits the same-buffer check, whose code the death message
  // matches.
  EXPECT_DEATH(current->track(*current, points, tracked, statuses, false, -1), "x:165");
  EXPECT_DEATH(current->getDepth({1.0f, 1.0f}), "x:116");

  // Dropping the images leaves the front end alive; only releasing the factory destroys it.
  previous.reset();
  current.reset();
  EXPECT_FALSE(destroyed);
  factory.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace tracker
