/*
 * Implements StereoDisparity over OpenCV's block matcher, with one image size and one
 * disparity-to-point matrix fixed per object. computeDisparity checks both inputs, creates the
 * matcher on its first call and fills a 16-bit bitmap taken from a pool. getPoint, getDepth and
 * the two drawings then read such bitmaps, scaling each fixed-point entry by 1/16 to get pixels.
 * getPoint maps a pixel with at least one pixel of disparity through the matrix, and getDepth is
 * the square root of its squared distance. The drawings write into a bitmap from
 * createVisualizationBitmap, or any 4-channel bitmap at least the disparity size.
 */
#include "tracker/image/stereo_disparity.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <stdexcept>

#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace tracker {
namespace {

// Side of the square matching window, in pixels, passed to the matcher.
constexpr int kBlockSize = 21;
constexpr float kFixedPointScale = 0.0625f;  // the matcher's disparities are in 1/16 pixel

// Byte value of a colour channel: above 254 becomes 255, 0 or less becomes 0.
uint8_t clampByte(int value) {
  if (value > 254) return 255;
  if (value <= 0) return 0;
  return static_cast<uint8_t>(value);
}

// Holds the set-up's size and matrix. The matcher is made once and then reused, so
// computeDisparity is the only member that changes state.
class OpenCvStereoDisparity : public StereoDisparity {
 public:
  // The disparity range is a tenth of the width, rounded up to a multiple of 32. Width 640 gives
  // 640 x 0.1 / 32 = 2, so 64; width 100 gives 0.3125, rounded up to 1, so 32. The pool makes
  // 1-channel INT16 bitmaps of the set-up size.
  OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d &disparityToPoint)
      : width_(width),
        height_(height),
        disparityToPoint_(disparityToPoint),
        disparities_(static_cast<int>(std::ceil(width * 0.1f * (1.0f / 32.0f)) * 32)),
        pool_(
            [width, height] {
              return util::Bitmap::createWithType(width, height, 1, util::Bitmap::DataType::INT16);
            },
            "disparity image factory", 0) {}

  std::unique_ptr<util::Bitmap> createVisualizationBitmap() const final {
    return util::Bitmap::createWithType(width_, height_, 4, util::Bitmap::DataType::UINT8);
  }

  std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap &left,
                                                 const util::Bitmap &right) final {
    for (const util::Bitmap *image : {&left, &right}) {
      const cv::Mat &mat = image->getMat();
      if (mat.type() != CV_8UC1 || mat.cols != width_ || mat.rows != height_) {
        throw std::invalid_argument("Stereo disparity needs 8-bit single-channel images of " +
                                    std::to_string(width_) + "x" + std::to_string(height_));
      }
    }
    // Created on the first call with the range fixed in the constructor, then reused for every
    // later pair.
    if (!matcher_) {
      matcher_ = cv::StereoBM::create(disparities_, kBlockSize);
      matcher_->setSpeckleWindowSize(500);
      matcher_->setSpeckleRange(10);
    }
    // The output is taken from the pool rather than allocated on each call.
    std::shared_ptr<util::Bitmap> output = pool_.acquire();
    matcher_->compute(left.getMat(), right.getMat(), output->getMat());
    return output;
  }

  float getDepth(const util::Bitmap &disparity, float x, float y) const final {
    float point[3];
    const float squared = getPoint(disparity, x, y, point);
    // getPoint's -1 is passed on unchanged, so any negative result means there is no point.
    return squared < 0 ? squared : std::sqrt(squared);
  }

  float getPoint(const util::Bitmap &disparity, float x, float y, float point[3]) const final {
    const cv::Mat &mat = disparity.getMat();
    // Truncation towards zero; non-finite and far-off positions are outside.
    if (!(x > -1.0f && x < width_ && y > -1.0f && y < height_)) return -1;
    // Inside (-1, width) the cast is defined. For example, -0.5 truncates to column 0 and is then
    // read like x = 0.
    const int X = static_cast<int>(x), Y = static_cast<int>(y);
    if (X < 0 || Y < 0 || X >= width_ || Y >= height_) return -1;
    // A bitmap that is not one of ours is read only where it has pixels.
    if (mat.type() != CV_16SC1 || X >= mat.cols || Y >= mat.rows) return -1;
    const float d = mat.at<int16_t>(Y, X) * kFixedPointScale;
    // Raw entries below 16, which includes negative ones, give no point. An entry of 16 gives d =
    // 1 and is kept; 15 gives 0.9375 and is refused.
    if (d <= 0 || d < 1) return -1;
    // The homogeneous result is divided by its fourth entry. The double matrix is cast to float on
    // every call.
    const Eigen::Vector4f h = disparityToPoint_.cast<float>() * Eigen::Vector4f(X, Y, d, 1);
    for (int i = 0; i < 3; ++i) point[i] = h[i] / h[3];
    const float squared = point[0] * point[0] + point[1] * point[1] + point[2] * point[2];
    // A matrix that maps the pixel to infinity (or 0 / 0, the all-zero matrix
    // of a set-up without a rectified pair) gives no point.
    if (!std::isfinite(squared)) return -1;
    return squared;
  }

  void visualizeDisparity(const util::Bitmap &disparity, util::Bitmap &output) const final {
    const cv::Mat &in = checkedDisparity(disparity, output);
    cv::Mat &out = output.getMat();
    // e is a third of the disparity range. Byte 0 scales by the full range, byte 1 by two thirds
    // of it and byte 2 by a third. With 64 disparities and d = 50, byte 0 is 255 x 50 / 64 = 199,
    // and byte 2 would be 597 and clamps to 255.
    const float e = disparities_ / 3.0f;
    for (int j = 0; j < height_; ++j) {
      for (int i = 0; i < width_; ++i) {
        const float d = in.at<int16_t>(j, i) * kFixedPointScale;
        cv::Vec4b pixel(clampByte(static_cast<int>(255 * d / (3 * e))),
                        clampByte(static_cast<int>(255 * d / (2 * e))),
                        clampByte(static_cast<int>(255 * d / e)), 255);
        // Non-positive disparities are drawn grey, and those under one pixel have only byte 2 set.
        // The order of the tests matters, since d <= 0 is also below 1.
        if (d <= 0) {
          pixel = cv::Vec4b(170, 170, 170, 255);
        } else if (d < 1) {
          pixel = cv::Vec4b(0, 0, 255, 255);
        }
        out.at<cv::Vec4b>(j, i) = pixel;
      }
    }
  }

  void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &output) const final {
    const cv::Mat &in = checkedDisparity(disparity, output);
    cv::Mat &out = output.getMat();
    for (int j = 0; j < height_; ++j) {
      for (int i = 0; i < width_; ++i) {
        const double d = in.at<int16_t>(j, i) * kFixedPointScale;
        // Every pixel is mapped, including those without a disparity; the tests below catch
        // non-positive and non-finite depths.
        const Eigen::Vector4d h = disparityToPoint_ * Eigen::Vector4d(i, j, d, 1);
        const float z = static_cast<float>(h[2] / h[3]);
        // z = 2 gives m = 510 and bytes 12, 19 and 38. With these divisors byte 2 saturates first
        // as z grows.
        const float m = 255 * z;
        cv::Vec4b pixel(clampByte(static_cast<int>(m / 40)),
                        clampByte(static_cast<int>(m / 26.666666f)),
                        clampByte(static_cast<int>(m / 13.333333f)), 255);
        // Written as a negation so that a NaN depth is also drawn grey.
        if (!(z > 0)) {
          pixel = cv::Vec4b(170, 170, 170, 255);
        } else if (z < 1) {
          pixel = cv::Vec4b(0, 0, 255, 255);
        }
        out.at<cv::Vec4b>(j, i) = pixel;
      }
    }
  }

 private:
  // The drawings visit every pixel of the disparity size; both bitmaps must
  // cover it.
  const cv::Mat &checkedDisparity(const util::Bitmap &disparity, util::Bitmap &output) const {
    const cv::Mat &in = disparity.getMat();
    const cv::Mat &out = output.getMat();
    // The input must match the set-up size exactly. The output may be larger, since only its
    // top-left width x height block is written.
    if (in.type() != CV_16SC1 || in.cols != width_ || in.rows != height_ || out.type() != CV_8UC4 ||
        out.cols < width_ || out.rows < height_) {
      throw std::invalid_argument(
          "Disparity drawing needs a disparity bitmap and a 4-channel "
          "8-bit output of the disparity size");
    }
    return in;
  }

  int width_, height_;
  Eigen::Matrix4d disparityToPoint_;
  int disparities_;
  util::Allocator<util::Bitmap> pool_;
  cv::Ptr<cv::StereoBM> matcher_;
};

}  // namespace

// Returns the OpenCV-backed implementation behind the abstract interface.
std::unique_ptr<StereoDisparity> StereoDisparity::build(int width, int height,
                                                        const Eigen::Matrix4d &disparityToPoint) {
  return std::make_unique<OpenCvStereoDisparity>(width, height, disparityToPoint);
}

}  // namespace tracker
