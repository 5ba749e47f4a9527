/*
 * Checks the helper's layouts by building pictures from solid-colour bitmaps, then reading back
 * cell rectangles, picture sizes and pixel values. The fixture's parameters and settings are
 * referenced by each helper that make() creates, so changing them afterwards alters that helper's
 * next call. The tests cover the render target before and after the first picture, the stereo
 * rotations, the depth crop with its single warning, the mapping layout, colour with depth, and
 * the useStereo check.
 */
#include "api/visualization/visualization_helper.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "api/visualization/visualization_settings.h"
#include "api/visualization/visualization_test_helpers.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame_visualization.h"
#include "util/bitmap.h"

namespace api_visualization_helpers {
namespace {

using api::bgr;
using api::pixelAt;

// A BGR bitmap with all three channels set to value, so a pixel read shows which input it came
// from.
std::shared_ptr<util::Bitmap> filled(int width, int height, int value) {
  std::shared_ptr<util::Bitmap> bitmap =
      util::Bitmap::createFilled(width, height, orvandel::ColorFormat::BGR);
  bitmap->getMat().setTo(cv::Scalar(value, value, value));
  return bitmap;
}

class VisualizationHelperTest : public ::testing::Test {
 protected:
  std::unique_ptr<VisualizationHelper> make(int width, int height) {
    return VisualizationHelper::create(width, height, parameters, settings);
  }

  odometry::Parameters parameters;
  api::VisualizationSettings settings;
};

TEST_F(VisualizationHelperTest, RenderTargetOnlyAfterThePicture) {
  auto helper = make(320, 200);
  // Before any visualize call the composite is empty, so the target must throw with exactly this
  // message.
  try {
    helper->createRenderTarget();
    FAIL() << "no picture yet";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(),
                 "The VIDEO visualization render target must not be created before first output "
                 "from VIO API.");
  }
  auto record = helper->visualizeFrame(filled(320, 200, 9));
  EXPECT_EQ(record->cells, std::vector<cv::Rect>{cv::Rect(0, 0, 320, 200)});
  EXPECT_EQ(pixelAt(record->image, 3, 3), bgr(9, 9, 9));
  std::unique_ptr<util::Bitmap> target = helper->createRenderTarget();
  EXPECT_EQ(target->getWidth(), 320);
  EXPECT_EQ(target->getHeight(), 200);
  // Four channels, because the mono layout allocates its composite as CV_8UC4 rather than taking
  // the BGR input's type.
  EXPECT_EQ(target->getChannels(), 4);
  EXPECT_EQ(target->getDataType(), util::Bitmap::DataType::UINT8);
}

// Stereo pairs arranged by the picture's rotation in quarter turns.
TEST_F(VisualizationHelperTest, StereoArrangements) {
  struct Case {
    int rotation;
    cv::Size size;
    cv::Rect first;
    cv::Rect second;
  };
  // Cases -1 and 6 check the normalisation to 3 and 2. Side-by-side results are 80 x 30; stacked
  // ones are 40 x 60.
  const Case cases[] = {
      {0, {80, 30}, {0, 0, 40, 30}, {40, 0, 40, 30}},
      {1, {40, 60}, {0, 30, 40, 30}, {0, 0, 40, 30}},
      {2, {80, 30}, {40, 0, 40, 30}, {0, 0, 40, 30}},
      {3, {40, 60}, {0, 0, 40, 30}, {0, 30, 40, 30}},
      {-1, {40, 60}, {0, 0, 40, 30}, {0, 30, 40, 30}},
      {6, {80, 30}, {40, 0, 40, 30}, {0, 0, 40, 30}},
  };
  for (const Case &c : cases) {
    parameters.odometry.visualizationRotation = c.rotation;
    // A new helper for each case, because the composite that sizes the render target is kept from
    // the first stereo picture.
    auto helper = make(40, 30);
    auto record = helper->visualizeStereoFrames(filled(40, 30, 10), filled(40, 30, 20));
    ASSERT_EQ(record->image.size(), c.size) << c.rotation;
    ASSERT_EQ(record->cells.size(), 2u);
    EXPECT_EQ(record->cells[0], c.first) << c.rotation;
    EXPECT_EQ(record->cells[1], c.second) << c.rotation;
    EXPECT_EQ(pixelAt(record->image, c.first.x + 5, c.first.y + 5), bgr(10, 10, 10));
    EXPECT_EQ(pixelAt(record->image, c.second.x + 5, c.second.y + 5), bgr(20, 20, 20));
    EXPECT_EQ(helper->createRenderTarget()->getMat().size(), c.size);
  }
}

TEST_F(VisualizationHelperTest, DepthIsCutToTheCellWithOneWarning) {
  auto helper = make(320, 200);
  // 640 x 480 is larger than the 320 x 200 cell in both directions, so it is cropped.
  cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(1000));
  depth.at<std::uint16_t>(0, 0) = 4000;  // 4 m at a scale of 1 mm: white
  depth.at<std::uint16_t>(0, 1) = 9000;  // beyond: white too
  depth.at<std::uint16_t>(0, 2) = 2000;
  ::testing::internal::CaptureStderr();
  auto record = helper->visualizeDepthFrame(depth, 0.001, false, nullptr, nullptr);
  // The second call must not warn again, since the warning comes only with the first allocation of
  // the grey buffer.
  auto again = helper->visualizeDepthFrame(depth, 0.001, false, nullptr, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: NOTE: depth image is cropped in visualization\n");
  // With stereo: the depth beside a black cell.
  ASSERT_EQ(record->image.size(), cv::Size(640, 200));
  EXPECT_EQ(record->cells.size(), 2u);
  EXPECT_EQ(pixelAt(record->image, 0, 0), bgr(255, 255, 255));
  EXPECT_EQ(pixelAt(record->image, 1, 0), bgr(255, 255, 255));
  EXPECT_EQ(pixelAt(record->image, 2, 0), bgr(128, 128, 128));  // round(2 * 63.75) = 128
  // 1000 × 0.001 × 63.75 = 63.75, stored as 64.
  EXPECT_EQ(pixelAt(record->image, 100, 100), bgr(64, 64, 64));
  // x 400 lies in the black cell to the right of x 320.
  EXPECT_EQ(pixelAt(record->image, 400, 100), bgr(0, 0, 0));
  EXPECT_EQ(helper->createRenderTarget()->getMat().size(), cv::Size(640, 200));

  // Without stereo: the depth alone; without depth: a black cell.
  parameters.tracker.useStereo = false;
  record = helper->visualizeDepthFrame(depth, 0.001, false, nullptr, nullptr);
  EXPECT_EQ(record->image.size(), cv::Size(320, 200));
  EXPECT_EQ(pixelAt(record->image, 100, 100), bgr(64, 64, 64));
  // An empty depth gives the shared black cell and a single cell rectangle.
  record = helper->visualizeDepthFrame(cv::Mat(), 0.001, false, nullptr, nullptr);
  EXPECT_EQ(pixelAt(record->image, 100, 100), bgr(0, 0, 0));
  EXPECT_EQ(record->cells, std::vector<cv::Rect>{cv::Rect(0, 0, 320, 200)});
}

TEST_F(VisualizationHelperTest, DepthWithMappingShowsTheImagesBelow) {
  parameters.slam.useSlam = true;
  auto helper = make(40, 30);
  const cv::Mat depth(30, 40, CV_16UC1, cv::Scalar(1000));
  auto first = filled(40, 30, 50), second = filled(40, 30, 60);
  auto record = helper->visualizeDepthFrame(depth, 0.001, true, first.get(), second.get());
  ASSERT_EQ(record->image.size(), cv::Size(80, 60));
  ASSERT_EQ(record->cells.size(), 4u);
  EXPECT_EQ(record->cells[3], cv::Rect(40, 30, 40, 30));
  // Aligned depth of the cell's size is converted whole: 1000 at a scale of 0.001 gives 64.
  EXPECT_EQ(pixelAt(record->image, 5, 5), bgr(64, 64, 64));
  EXPECT_EQ(pixelAt(record->image, 45, 5), bgr(0, 0, 0));
  // Below the depth row, the first image sits on the left and the second on the right.
  EXPECT_EQ(pixelAt(record->image, 5, 35), bgr(50, 50, 50));
  EXPECT_EQ(pixelAt(record->image, 45, 35), bgr(60, 60, 60));
}

TEST_F(VisualizationHelperTest, ColourAndDepth) {
  auto helper = make(40, 30);
  cv::Mat image(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat depth(30, 40, CV_16UC1, cv::Scalar(4000));
  auto record = helper->visualizeRgbdFrame(image, depth, 0.001, true);
  ASSERT_EQ(record->image.size(), cv::Size(80, 30));
  // Both halves are converted to BGRA before they are joined, so alpha reads 255.
  ASSERT_EQ(record->image.type(), CV_8UC4);
  EXPECT_EQ(record->image.at<cv::Vec4b>(5, 5), cv::Vec4b(1, 2, 3, 255));
  // 4000 × 0.001 × 63.75 = 255, which is white.
  EXPECT_EQ(record->image.at<cv::Vec4b>(5, 45), cv::Vec4b(255, 255, 255, 255));
  // Registered depth shares the colour camera: it has no cell of its own.
  EXPECT_EQ(record->cells[1], cv::Rect(0, 0, 0, 0));

  // A smaller depth image on canvases of the larger size.
  auto other = make(40, 30);
  const cv::Mat smallDepth(20, 20, CV_16UC1, cv::Scalar(4000));
  record = other->visualizeRgbdFrame(image, smallDepth, 0.001, false);
  ASSERT_EQ(record->image.size(), cv::Size(80, 30));
  // Unaligned, the depth keeps its own cell on the right.
  EXPECT_EQ(record->cells[1], cv::Rect(40, 0, 40, 30));
  EXPECT_EQ(record->image.at<cv::Vec4b>(5, 45), cv::Vec4b(255, 255, 255, 255));
  // Row 25 lies below the 20-row depth, on the cleared canvas, so it reads black with full alpha.
  EXPECT_EQ(record->image.at<cv::Vec4b>(25, 45), cv::Vec4b(0, 0, 0, 255));
}

TEST_F(VisualizationHelperTest, ColourAndDepthNeedStereo) {
  parameters.tracker.useStereo = false;
  auto helper = make(40, 30);
  const cv::Mat image(30, 40, CV_8UC3), depth(30, 40, CV_16UC1);
  // The first check fails and ends the process; the death message carries that check's code.
  EXPECT_DEATH(helper->visualizeRgbdFrame(image, depth, 0.001, true), "Orvandel ERROR: x:498");
}

}  // namespace
}  // namespace api_visualization_helpers
