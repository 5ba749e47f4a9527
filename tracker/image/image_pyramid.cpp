#include "tracker/image/image_pyramid.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "parameters/parameters.h"
#include "tracker/image/corner_refinement.h"
#include "tracker/image/mirror_border.h"
#include "tracker/image/pyramid_down.h"
#include "tracker/image/scharr_gradients.h"
#include "util/allocator.h"
#include "util/logging.h"

namespace tracker {

namespace {

// A number for contents never named before (see ImagePyramid::generation).
std::uint64_t newGeneration() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

class CpuImagePyramid : public ImagePyramid {
 public:
  void uploadToAccelerator() final { util::fatal("TODO"); }
  void downloadFromAccelerator() final { util::fatal("TODO"); }

  std::vector<cv::Mat> &levels() final {
    completeDerivatives(0, static_cast<int>(images_.size()) - 1);
    return levels_;
  }

  std::vector<cv::Mat> &partialLevels() final { return levels_; }

  std::uint64_t generation() const final { return generation_; }

  void releaseInput() final {
    const std::lock_guard<std::mutex> lock(derivativeMutex_);
    if (images_.empty() || images_[0].datastart == ownLevelZero_.datastart) return;
    images_[0].release();
    levels_[0].release();
    flowLevels_[0].release();
    generation_ = newGeneration();
  }

  const std::vector<cv::Mat> &flowLevels(int maxLevel) final {
    completeDerivatives(1, maxLevel);
    return flowLevels_;
  }

  // Makes the levels of `image` with borders of `border` pixels (reflected
  // for the images, zero for the derivatives); of the derivatives only the
  // coarsest level's is computed. The same levels, borders and level count
  // as the library's flow pyramid builder, made without its per-call
  // allocations: buffers are kept unless the size changes.
  void build(const cv::Mat &image, int border, int maxLevel) {
    // Input and settings, refused as the library's builder refused them: with
    // an exception the tracking step reports as its own failure.
    if (image.type() != CV_8UC1 || image.empty()) {
      throw std::invalid_argument("image pyramid: needs a non-empty 8-bit grey image");
    }
    if (border <= 2 || maxLevel < 0) {
      throw std::invalid_argument("image pyramid: flow window " + std::to_string(border) +
                                  " must exceed 2 and pyramid levels " + std::to_string(maxLevel) +
                                  " must not be negative");
    }
    // A border this wide would overflow the padded level's int size.
    if (border > (std::numeric_limits<int>::max() - std::max(image.cols, image.rows)) / 2) {
      throw std::invalid_argument("image pyramid: flow window " + std::to_string(border) +
                                  " is too large");
    }
    // Halving an int-sized image reaches the window's size within 31 levels;
    // a larger setting must not size the level list (it could be 2^31 long).
    maxLevel = std::min(maxLevel, 31);
    generation_ = newGeneration();
    images_.resize(static_cast<std::size_t>(maxLevel) + 1);
    images_[0] = levelZero(image, border);
    cv::Size size = image.size();
    std::size_t count = 1;
    for (int level = 1; level <= maxLevel; ++level) {
      size = halvedSize(size);
      // The library stops before a level no larger than the flow window.
      if (size.width <= border || size.height <= border) break;
      cv::Mat &levelImage = images_[static_cast<std::size_t>(level)];
      borderedRegion(levelImage, size, CV_8UC1, border);
      halveImage(images_[static_cast<std::size_t>(level) - 1], levelImage, halvingScratch_);
      mirrorBorder(levelImage, border);
      ++count;
    }
    images_.resize(count);
    derivatives_.resize(count);
    computed_.assign(count, false);
    levels_.resize(2 * count);
    for (std::size_t level = 0; level < count; ++level) {
      // Allocated now, so that an uncomputed level still has a derivative
      // entry of the right shape and type. Only the gradients inside the
      // region are ever written (by computeDerivative), so a zeroed border
      // stays zero while the buffer and the region's place in it are kept:
      // it needs zeroing only when either changes.
      if (borderedRegion(derivatives_[level], images_[level].size(), CV_16SC2, border)) {
        zeroBorder(derivatives_[level], border);
      }
      levels_[2 * level] = images_[level];
      levels_[2 * level + 1] = derivatives_[level];
    }
    flowLevels_.assign(levels_.begin(), levels_.end());
    flowLevels_[1].release();
    // Comparisons of pyramids (duplicate frames) read it.
    const std::lock_guard<std::mutex> lock(derivativeMutex_);
    computeDerivative(count - 1);
  }

  // Level images converted to colour over the top-left corner (each smaller
  // level overwrites the corner of the ones before), the level-1 derivative
  // at the bottom-left with blue fixed at 127.
  static void toColorImage(std::vector<cv::Mat> levels, cv::Mat &output) {
    if (levels.empty()) return;
    ORVANDEL_CHECK(output.depth() == CV_8U && (output.channels() == 3 || output.channels() == 4));
    ORVANDEL_CHECK(output.cols >= levels[0].cols && output.rows >= levels[0].rows);
    output.setTo(cv::Scalar::all(0));
    const int outputChannels = output.channels();
    int derivativeCount = 0;
    for (const cv::Mat &level : levels) {
      const cv::Rect topLeft(0, 0, level.cols, level.rows);
      switch (level.channels()) {
        case 1: {
          cv::Mat region = output(topLeft);
          cv::cvtColor(level, region,
                       outputChannels == 4 ? cv::COLOR_GRAY2BGRA : cv::COLOR_GRAY2BGR);
          break;
        }
        case 2: {
          if (derivativeCount == 1) {
            std::vector<cv::Mat> derivatives;
            cv::split(level, derivatives);
            cv::Mat green, red;
            derivatives[0].convertTo(green, CV_8U, 0.09375, 127);
            derivatives[1].convertTo(red, CV_8U, 0.09375, 127);
            cv::Mat blue(level.size(), CV_8U, cv::Scalar(127));
            std::vector<cv::Mat> planes = {blue, green, red};
            if (outputChannels == 4) planes.emplace_back(level.size(), CV_8U, cv::Scalar(255));
            cv::Mat region =
                output(cv::Rect(0, levels[0].rows - level.rows, level.cols, level.rows));
            cv::merge(planes, region);
          }
          ++derivativeCount;
          break;
        }
        case 4:
          level.copyTo(output(topLeft));
          break;
        default:
          break;
      }
    }
  }

 private:
  // Computes the derivative images of levels `first` to `last` that are not
  // computed yet. Locked: a drawing of the pyramid on another thread may
  // complete the levels while the tracker asks for some. A level, once
  // computed, is never written again until the pyramid is rebuilt.
  void completeDerivatives(int first, int last) {
    const std::lock_guard<std::mutex> lock(derivativeMutex_);
    last = std::min(last, static_cast<int>(images_.size()) - 1);
    for (int level = first; level <= last; ++level) {
      computeDerivative(static_cast<std::size_t>(level));
    }
  }

  // Level 0: the input itself when it is a region of a larger image with
  // room for the border all around (the border then holds the image's own
  // pixels around the region), else a copy with a mirrored border. The copy
  // goes into a buffer of the pyramid's own, never into one that level 0
  // showed before, which may be a caller's image.
  cv::Mat levelZero(const cv::Mat &image, int border) {
    if (image.isSubmatrix()) {
      cv::Size whole;
      cv::Point offset;
      image.locateROI(whole, offset);
      if (offset.x >= border && offset.y >= border &&
          offset.x + image.cols + border <= whole.width &&
          offset.y + image.rows + border <= whole.height) {
        return image;
      }
    }
    borderedRegion(ownLevelZero_, image.size(), CV_8UC1, border);
    cv::Mat whole = ownLevelZero_;
    whole.adjustROI(border, border, border, border);
    // Not isolated: of a region with some room around it, the border takes
    // the pixels that are there and mirrors only the rest.
    cv::copyMakeBorder(image, whole, border, border, border, border, cv::BORDER_REFLECT_101);
    return ownLevelZero_;
  }

  // Makes `region` a `size` region inside a buffer with `border` pixels all
  // around, keeping the buffer it already shows when that fits. Returns
  // whether the region changed: a new buffer, or another place or size in
  // the kept one. Otherwise the border holds what it held before.
  static bool borderedRegion(cv::Mat &region, cv::Size size, int type, int border) {
    const cv::Size whole(size.width + 2 * border, size.height + 2 * border);
    if (!region.empty() && region.type() == type && region.size() == size) {
      cv::Size wholeNow;
      cv::Point offset;
      region.locateROI(wholeNow, offset);
      if (wholeNow == whole && offset == cv::Point(border, border)) return false;
    }
    if (!region.empty()) region.adjustROI(border, border, border, border);
    if (region.size() != whole || region.type() != type) region.create(whole, type);
    region = region(cv::Rect(border, border, size.width, size.height));
    return true;
  }

  // The Scharr gradients of one level (its border build() keeps zero). With derivativeMutex_
  // held. The buffer build() made is filled in place, so the list entry
  // already shows it and is not rewritten while flow on another thread may
  // read the list.
  void computeDerivative(std::size_t level) {
    if (computed_[level]) return;
    cv::Mat &derivative = derivatives_[level];
    const uchar *buffer = derivative.data;
    scharrGradients(images_[level], derivative, gradientScratch_);
    ORVANDEL_CHECK(derivative.data == buffer);
    computed_[level] = true;
  }

  std::mutex derivativeMutex_;
  std::uint64_t generation_ = newGeneration();
  std::vector<cv::Mat> images_;       // level images, bordered
  cv::Mat ownLevelZero_;              // level 0 when the input is not reused
  std::vector<cv::Mat> derivatives_;  // per level: gradients, bordered
  std::vector<bool> computed_;        // per level: derivative computed
  std::vector<cv::Mat> levels_;       // images_ and derivatives_, interleaved
  std::vector<cv::Mat> flowLevels_;   // levels_ without level 0's derivative
  std::vector<std::uint16_t> halvingScratch_;
  std::vector<std::int16_t> gradientScratch_;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
 public:
  explicit CpuImagePyramidFactory(const odometry::TrackerParameters &parameters)
      : parameters_(parameters),
        pool_([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

  std::shared_ptr<ImagePyramid> fromMat(const cv::Mat &image) final {
    std::shared_ptr<CpuImagePyramid> pyramid = pool_.acquire();
    // Rebuilt in place: the level matrices keep their buffers unless the
    // image size changes.
    pyramid->build(image, parameters_.opticalFlowWindow, parameters_.pyramidLevels);
    return pyramid;
  }

  void toColorImage(ImagePyramid &pyramid, cv::Mat &output) final {
    CpuImagePyramid::toColorImage(pyramid.levels(), output);
  }

 private:
  const odometry::TrackerParameters &parameters_;
  util::Allocator<CpuImagePyramid> pool_;
};

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
 public:
  explicit SubPixelAdjusterImplementation(const odometry::TrackerParameters &parameters)
      : parameters_(parameters) {}

  void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) final {
    if (points.empty()) return;
    before_ = points;
    // Made on first use: a configuration that never refines is not checked.
    if (!refinement_) {
      refinement_.emplace(parameters_.subPixelWindow, parameters_.subPixelIterations,
                          parameters_.subPixelEpsilon);
    }
    refinement_->refine(image, points);
    for (size_t i = 0; i < points.size(); ++i) {
      const Feature::Point &p = points[i];
      // Written so that a non-finite result also counts as outside.
      const bool inside = p.x >= 0 && p.x < image.cols && p.y >= 0 && p.y < image.rows;
      if (!inside) points[i] = before_[i];
    }
  }

 private:
  const odometry::TrackerParameters &parameters_;
  std::optional<CornerRefinement> refinement_;
  std::vector<Feature::Point> before_;
};

}  // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(
    const odometry::TrackerParameters &parameters) {
  return std::make_unique<CpuImagePyramidFactory>(parameters);
}

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(
    const odometry::TrackerParameters &parameters) {
  return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

}  // namespace tracker
