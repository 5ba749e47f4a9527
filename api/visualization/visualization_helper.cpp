/*
 * Builds the composite camera pictures that frame-visualisation records carry, and passes
 * rendering and the trajectory view on to frame_rendering and trajectory_view. Each visualize call
 * lays one or more camera images into a single picture and lists each camera's rectangle in the
 * record's cells, in camera order. The stereo, RGB-D and depth layouts size their cells from the
 * width and height given at creation; the frame-set grid sizes them from the largest camera. The
 * helper keeps scratch matrices between calls and a composite whose size and type
 * createRenderTarget copies, so a visualize call must come first.
 */
#include "api/visualization/visualization_helper.h"

#include <algorithm>
#include <array>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "api/visualization/frame_rendering.h"
#include "api/visualization/trajectory_view.h"
#include "api/visualization/visualization_settings.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace api_visualization_helpers {
namespace {

using odometry::FrameVisualization;

// Depth to 8-bit grey: a depth of 4 (after the depth scale) is white.
void depthToGrey(const cv::Mat &depth, double depthScale, cv::Mat &grey) {
  // convertTo multiplies and saturates. At a depth scale of 0.001 a raw 1000 becomes 1 × 63.75 =
  // 63.75, stored as 64; 4000 gives 255, and anything deeper also stays 255.
  depth.convertTo(grey, CV_8U, depthScale * 63.75);
}

// Columns x rows of the grid for 1 .. 9 cameras, and the position of camera i.
constexpr std::array<std::array<int, 2>, 9> kGridSize = {
    {{1, 1}, {2, 1}, {2, 2}, {2, 2}, {3, 2}, {3, 2}, {3, 3}, {3, 3}, {3, 3}}};
// Entry i is camera i's (column, row). With three cameras the 2 x 2 grid fills (0,0), (1,0) and
// (0,1), and the last cell stays black.
constexpr std::array<std::array<int, 2>, 9> kGridPosition = {
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}};

class VisualizationHelperImplementation : public VisualizationHelper {
 public:
  VisualizationHelperImplementation(int width, int height, const odometry::Parameters &parameters,
                                    const api::VisualizationSettings &settings)
      : parameters_(parameters), settings_(settings), width_(width), height_(height) {}

  std::unique_ptr<util::Bitmap> createRenderTarget() override {
    // Every visualize operation sets lastComposite_, so it is empty only before the first one.
    if (lastComposite_.empty()) {
      throw std::runtime_error(
          "The VIDEO visualization render target must not be created before first output from "
          "VIO API.");
    }
    // For the mono layout this is a 4-channel picture of the image's size, because visualizeFrame
    // allocates the composite as CV_8UC4.
    return util::Bitmap::createLike(lastComposite_);
  }

  void render(const FrameVisualization &record, util::Bitmap &target) override {
    api::renderFrameVisualization(record, target.getMat(), parameters_, settings_);
  }

  std::unique_ptr<FrameVisualization> visualizeFrame(std::shared_ptr<util::Bitmap> image) override {
    const cv::Mat &pixels = image->getMat();
    // Only the first mono frame allocates the composite. Its pixels are never written;
    // createRenderTarget uses only its size and type.
    if (lastComposite_.empty()) lastComposite_.create(pixels.rows, pixels.cols, CV_8UC4);
    auto record = std::make_unique<FrameVisualization>();
    // The cell is the configured width x height, not the image's own size.
    record->cells = {cv::Rect(0, 0, width_, height_)};
    // The copy lets the record keep its own pixels, whatever later happens to the caller's bitmap.
    record->image = pixels.clone();
    return record;
  }

  std::unique_ptr<FrameVisualization> visualizeStereoFrames(
      std::shared_ptr<util::Bitmap> first, std::shared_ptr<util::Bitmap> second) override {
    auto record = std::make_unique<FrameVisualization>();
    const cv::Mat &a = first->getMat(), &b = second->getMat();
    const int w = width_, h = height_;
    // The arrangement follows the picture's rotation in quarter turns.
    const int k = ((parameters_.odometry.visualizationRotation % 4) + 4) % 4;
    cv::Mat picture;
    switch (k) {
      case 0:
        cv::hconcat(a, b, picture);
        record->cells = {cv::Rect(0, 0, w, h), cv::Rect(w, 0, w, h)};
        break;
      case 1:
        // A quarter turn puts the second image on top, so the first camera's cell starts at row h.
        cv::vconcat(b, a, picture);
        record->cells = {cv::Rect(0, h, w, h), cv::Rect(0, 0, w, h)};
        break;
      case 2:
        cv::hconcat(b, a, picture);
        record->cells = {cv::Rect(w, 0, w, h), cv::Rect(0, 0, w, h)};
        break;
      default:
        cv::vconcat(a, b, picture);
        record->cells = {cv::Rect(0, 0, w, h), cv::Rect(0, h, w, h)};
        break;
    }
    keepFirstComposite(picture);
    record->image = picture;
    return record;
  }

  std::unique_ptr<FrameVisualization> visualizeFrameSet(
      const tracker::FrameSet &frameSet) override {
    std::vector<tracker::Frame *> frames;
    if (frameSet.hasTrackingFrames()) {
      frameSet.getTrackingFrames(frames);
    } else {
      for (const auto &frame : frameSet.frames) frames.push_back(frame.get());
    }
    const std::size_t n = frames.size();
    // Both grid tables hold nine entries, so zero cameras or more than nine throw before any
    // indexing.
    if (n == 0 || n > kGridSize.size()) throw std::out_of_range("invalid array<T, N> subscript");
    // Every cell takes the largest width and height among the cameras, so cameras of mixed sizes
    // still give a grid of equal cells.
    int cellWidth = 0, cellHeight = 0;
    for (const tracker::Frame *frame : frames) {
      cellWidth = std::max(cellWidth, frame->getCameraWidth());
      cellHeight = std::max(cellHeight, frame->getCameraHeight());
    }
    auto record = std::make_unique<FrameVisualization>();
    const std::array<int, 2> &grid = kGridSize[n - 1];
    record->image = cv::Mat::zeros(cellHeight * grid[1], cellWidth * grid[0], CV_8UC3);
    for (std::size_t i = 0; i < n; ++i) {
      const cv::Rect cell(cellWidth * kGridPosition[i][0], cellHeight * kGridPosition[i][1],
                          cellWidth, cellHeight);
      record->cells.push_back(cell);
      // The colour image is preferred; a frame with only a depth bitmap shows that instead.
      const util::Bitmap *bitmap =
          frames[i]->image ? frames[i]->image.get() : frames[i]->depth.get();
      // A camera without pixels still keeps its cell, so cells stays aligned with camera order.
      if (!bitmap || bitmap->empty()) continue;
      const cv::Mat picture = asBgr(bitmap->getMat());
      // This is a view into the composite, so copyTo writes straight into the record's picture.
      cv::Mat target = record->image(cell);
      // Cameras of another size than the largest stay black.
      if (picture.size() == target.size() && picture.type() == target.type())
        picture.copyTo(target);
    }
    // Unlike the stereo and depth layouts, the frame-set layout replaces the composite on every
    // call, so the render target follows the latest grid size.
    lastComposite_ = record->image;
    return record;
  }

  std::unique_ptr<FrameVisualization> visualizeRgbdFrame(const cv::Mat &image, const cv::Mat &depth,
                                                         double depthScale, bool aligned) override {
    // These checks end the process rather than throw. The colour-and-depth layout is allowed only
    // with useStereo.
    ORVANDEL_CHECK_CODE(parameters_.tracker.useStereo, 498);
    ORVANDEL_CHECK_CODE(!image.empty(), 499);
    ORVANDEL_CHECK_CODE(!depth.empty(), 500);
    // Registered depth of the colour image's size is converted directly, and depthBgr_ receives
    // the colour image as BGRA.
    if (aligned && image.size() == depth.size()) {
      depthToGrey(depth, depthScale, depthGray_);
      cv::cvtColor(image, depthBgr_, cv::COLOR_BGR2BGRA);
    } else {
      // Both on canvases of the larger size, top-left aligned.
      const int rows = std::max(image.rows, depth.rows), columns = std::max(image.cols, depth.cols);
      // The canvases are allocated only when empty, so the first unaligned call fixes their size.
      // setTo clears the previous frame each time.
      if (depthGray_.empty()) depthGray_.create(rows, columns, CV_8UC1);
      depthGray_.setTo(0);
      cv::Mat depthPart = depthGray_(cv::Rect(0, 0, depth.cols, depth.rows));
      depthToGrey(depth, depthScale, depthPart);
      if (colorCanvas_.empty()) colorCanvas_.create(rows, columns, CV_8UC3);
      colorCanvas_.setTo(0);
      image.copyTo(colorCanvas_(cv::Rect(0, 0, image.cols, image.rows)));
      cv::cvtColor(colorCanvas_, depthBgr_, cv::COLOR_BGR2BGRA);
    }
    // Both halves end up as 8-bit BGRA, so the stereo concatenation sees matching types and the
    // record's picture is CV_8UC4.
    cv::cvtColor(depthGray_, depthBgra_, cv::COLOR_GRAY2BGRA);
    std::shared_ptr<util::Bitmap> colour = util::Bitmap::createReference(depthBgr_);
    std::shared_ptr<util::Bitmap> grey = util::Bitmap::createReference(depthBgra_);
    // Reuses the stereo layout, which also records the first composite and follows
    // visualizationRotation.
    auto record = visualizeStereoFrames(colour, grey);
    // Registered depth shares the colour camera's pixels, so the depth camera gets an empty cell
    // instead of one over the grey half.
    if (aligned) record->cells[1] = cv::Rect(0, 0, 0, 0);
    return record;
  }

  std::unique_ptr<FrameVisualization> visualizeDepthFrame(const cv::Mat &depth, double depthScale,
                                                          bool aligned, const util::Bitmap *first,
                                                          const util::Bitmap *second) override {
    const int w = width_, h = height_;
    // The black cell is made once at the configured size and shared by every record that shows it.
    if (blackCell_.empty()) blackCell_ = cv::Mat::zeros(h, w, CV_8UC3);
    // depthIntoGrey leaves depthGray_ at exactly width x height, which the hconcat with blackCell_
    // below relies on.
    if (!depth.empty()) depthIntoGrey(depth, depthScale, aligned);
    auto record = std::make_unique<FrameVisualization>();
    // Without depth, or without useStereo, the record has one cell: black, or the grey depth
    // converted to BGR.
    if (depth.empty() || !parameters_.tracker.useStereo) {
      if (depth.empty()) {
        record->image = blackCell_;
      } else {
        cv::cvtColor(depthGray_, record->image, cv::COLOR_GRAY2BGR);
      }
      // The composite is set to the black cell on each such call, so the render target is one
      // width x height BGR cell.
      lastComposite_ = blackCell_;
      record->cells = {cv::Rect(0, 0, w, h)};
      return record;
    }
    cv::cvtColor(depthGray_, depthBgr_, cv::COLOR_GRAY2BGR);
    record->cells = {cv::Rect(0, 0, w, h), cv::Rect(w, 0, w, h)};
    cv::Mat depthRow;
    // Depth on the left, black on the right: a 320 x 200 cell makes a 640 x 200 row.
    cv::hconcat(depthBgr_, blackCell_, depthRow);
    // Without mapping, this row is the whole picture, and it replaces the composite on every call.
    if (!parameters_.slam.useSlam) {
      lastComposite_ = depthRow;
      record->image = depthRow;
      return record;
    }
    // With mapping, the two camera images (when both are given) below.
    record->cells.push_back(cv::Rect(0, h, w, h));
    record->cells.push_back(cv::Rect(w, h, w, h));
    // Made once. When both images are given, hconcat writes them into blackRow_ itself, and the
    // vconcat below needs them to add up to 2 x width in 8-bit BGR.
    if (blackRow_.empty()) blackRow_ = cv::Mat::zeros(h, 2 * w, CV_8UC3);
    if (first && second) cv::hconcat(first->getMat(), second->getMat(), blackRow_);
    cv::Mat picture;
    cv::vconcat(depthRow, blackRow_, picture);
    keepFirstComposite(picture);
    record->image = picture;
    return record;
  }

  void drawTrajectory(cv::Mat &target, const orvandel::VioOutput *output,
                      api::PoseHistoryHandler &history) override {
    api::drawTrajectory(target, output, history, settings_.boldTrajectory);
  }

 private:
  // The render target takes the composite's size and type from the first
  // picture of the stereo and depth layouts. The composite is only read for
  // that, so records may share its pixels.
  void keepFirstComposite(const cv::Mat &picture) {
    if (lastComposite_.empty()) lastComposite_ = picture;
  }

  // The depth in grey on the W x H cell; a larger depth image is cut to it.
  void depthIntoGrey(const cv::Mat &depth, double depthScale, bool aligned) {
    // Aligned depth of exactly the cell size is converted whole, with no clearing needed.
    if (aligned && depth.rows == height_ && depth.cols == width_) {
      depthToGrey(depth, depthScale, depthGray_);
      return;
    }
    // A 640 x 480 depth in a 320 x 200 cell keeps only its top-left 320 x 200. A smaller depth
    // fills the top-left corner, and the rest stays black after the clear.
    const cv::Rect region(0, 0, std::min(depth.cols, width_), std::min(depth.rows, height_));
    // The warning is given only when this buffer is first allocated, so at most once per helper.
    if (depthGray_.empty()) {
      depthGray_.create(height_, width_, CV_8UC1);
      if (height_ < depth.rows || width_ < depth.cols) {
        util::warn("NOTE: depth image is cropped in visualization\n");
      }
    }
    depthGray_.setTo(0);
    cv::Mat part = depthGray_(region);
    depthToGrey(depth(region), depthScale, part);
  }

  // Grey pictures become BGR and BGRA ones lose their alpha; others stay.
  static cv::Mat asBgr(const cv::Mat &picture) {
    cv::Mat converted;
    if (picture.channels() == 1) {
      cv::cvtColor(picture, converted, cv::COLOR_GRAY2BGR);
    } else if (picture.channels() == 4) {
      cv::cvtColor(picture, converted, cv::COLOR_BGRA2BGR);
    } else {
      // A three-channel picture is returned sharing its pixels, without a copy.
      converted = picture;
    }
    return converted;
  }

  // These are references, so changes the caller makes to the parameters or settings apply at the
  // next call.
  const odometry::Parameters &parameters_;
  const api::VisualizationSettings &settings_;
  const int width_;
  const int height_;
  cv::Mat lastComposite_;
  cv::Mat depthGray_;
  cv::Mat depthBgr_;
  cv::Mat colorCanvas_;
  cv::Mat depthBgra_;
  cv::Mat blackCell_;
  cv::Mat blackRow_;
};

}  // namespace

std::unique_ptr<VisualizationHelper> VisualizationHelper::create(
    int width, int height, const odometry::Parameters &parameters,
    const api::VisualizationSettings &settings) {
  return std::make_unique<VisualizationHelperImplementation>(width, height, parameters, settings);
}

}  // namespace api_visualization_helpers
