#include "tracker/image/image_pyramid.h"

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
  std::vector<cv::Mat> &levels() final { return levels_; }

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
  std::vector<cv::Mat> levels_;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
 public:
  explicit CpuImagePyramidFactory(const odometry::TrackerParameters &parameters)
      : parameters_(parameters),
        pool_([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

  std::shared_ptr<ImagePyramid> fromMat(const cv::Mat &image) final {
    std::shared_ptr<CpuImagePyramid> pyramid = pool_.acquire();
    const int window = parameters_.opticalFlowWindow;
    // Rebuilt in place: the level matrices keep their buffers unless the
    // image size changes.
    cv::buildOpticalFlowPyramid(image, pyramid->levels(), cv::Size(window, window),
                                parameters_.pyramidLevels, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, true);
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
