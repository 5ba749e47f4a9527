#include "tracker/image/image_pyramid.h"

#include <algorithm>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.h"
#include "util/allocator.h"
#include "util/logging.h"

namespace tracker {

cv::Mat pointsAsMat(std::vector<Feature::Point> &points) {
  if (points.empty()) return cv::Mat(0, 1, CV_32FC2);
  return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
}

namespace {

class CpuImagePyramid : public ImagePyramid {
 public:
  void uploadToAccelerator() final { util::fatal("TODO"); }
  void downloadFromAccelerator() final { util::fatal("TODO"); }

  std::vector<cv::Mat> &levels() final {
    completeDerivatives(static_cast<int>(images_.size()) - 1);
    return levels_;
  }

  std::vector<cv::Mat> &partialLevels() final { return levels_; }

  // Locked: a drawing of the pyramid on another thread may complete the
  // levels while the tracker asks for some. A level, once computed, is never
  // written again until the pyramid is rebuilt.
  void completeDerivatives(int maxLevel) final {
    const std::lock_guard<std::mutex> lock(derivativeMutex_);
    const int last = std::min(maxLevel, static_cast<int>(images_.size()) - 1);
    for (int level = 0; level <= last; ++level) computeDerivative(static_cast<std::size_t>(level));
  }

  // Makes the levels of `image` with borders of `border` pixels (reflected
  // for the images, zero for the derivatives); of the derivatives only the
  // coarsest level's is computed. Buffers are kept unless the size changes.
  void build(const cv::Mat &image, int border, int maxLevel) {
    border_ = border;
    cv::buildOpticalFlowPyramid(image, images_, cv::Size(border, border), maxLevel, false,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    const std::size_t count = images_.size();
    scratch_.resize(count);
    computed_.assign(count, false);
    levels_.resize(2 * count);
    for (std::size_t level = 0; level < count; ++level) {
      const cv::Mat &levelImage = images_[level];
      std::vector<cv::Mat> &scratch = scratch_[level];
      scratch.resize(2);
      cv::Mat &derivative = scratch[1];
      // Allocated now in the shape the library fills in below, so that an
      // uncomputed level still has a derivative entry of the right type.
      if (!derivative.empty()) derivative.adjustROI(border, border, border, border);
      const cv::Size whole(levelImage.cols + 2 * border, levelImage.rows + 2 * border);
      if (derivative.size() != whole || derivative.type() != CV_16SC2) {
        derivative.create(whole, CV_16SC2);
      }
      derivative = derivative(cv::Rect(border, border, levelImage.cols, levelImage.rows));
      scratch[0] = cv::Mat();
      levels_[2 * level] = levelImage;
      levels_[2 * level + 1] = derivative;
    }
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
  // The library's Scharr gradients of one level, whole, border zeroed: its
  // pyramid builder run on the level alone (level 0 only, the level image
  // reused in place, as it lies inside a large enough border).
  // With derivativeMutex_ held.
  void computeDerivative(std::size_t level) {
    if (computed_[level]) return;
    std::vector<cv::Mat> &scratch = scratch_[level];
    // The library reuses only an image it sees as a region of a larger one
    // (the flag of a header made by cropping, not by moving the edges as its
    // pyramid builder does); else it would mirror the level's border anew
    // from the level's own pixels, while a level 0 cut from a larger input
    // has its border from the input's pixels around it.
    cv::Mat whole = images_[level];
    whole.adjustROI(border_, border_, border_, border_);
    const cv::Mat image =
        whole(cv::Rect(border_, border_, images_[level].cols, images_[level].rows));
    ORVANDEL_CHECK(image.data == images_[level].data);
    cv::buildOpticalFlowPyramid(image, scratch, cv::Size(border_, border_), 0, true,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    ORVANDEL_CHECK(scratch.size() == 2 && scratch[0].data == image.data);
    // The library fills the buffer build() made, so the entry already shows
    // it: it is only replaced if the library had to allocate anew, and is not
    // rewritten while flow on another thread may read the list.
    if (levels_[2 * level + 1].data != scratch[1].data) levels_[2 * level + 1] = scratch[1];
    computed_[level] = true;
  }

  std::mutex derivativeMutex_;
  int border_ = 0;
  std::vector<cv::Mat> images_;                // level images, bordered
  std::vector<std::vector<cv::Mat>> scratch_;  // per level: the library's (image, derivative)
  std::vector<bool> computed_;                 // per level: derivative computed
  std::vector<cv::Mat> levels_;                // images_ and derivative regions, interleaved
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
    const int half = parameters_.subPixelWindow;
    cv::Mat corners = pointsAsMat(points);
    cv::cornerSubPix(image, corners, cv::Size(half, half), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                      parameters_.subPixelIterations, parameters_.subPixelEpsilon));
    for (size_t i = 0; i < points.size(); ++i) {
      const Feature::Point &p = points[i];
      // Written so that a non-finite result also counts as outside.
      const bool inside = p.x >= 0 && p.x < image.cols && p.y >= 0 && p.y < image.rows;
      if (!inside) points[i] = before_[i];
    }
  }

 private:
  const odometry::TrackerParameters &parameters_;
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
