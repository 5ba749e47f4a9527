#include "tracker/image/subpixel_patch.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace tracker {
namespace {

// The rectangle whose top left pixel is `origin` with fractional offsets `a`
// (x) and `b` (y), its right and bottom neighbours inside the image.
void sampleInside(const cv::Mat &image, cv::Point origin, float a, float b, cv::Mat &patch) {
  // The library keeps the left weight away from zero, as the carried share
  // is divided by it.
  a = std::max(a, 0.0001f);
  const float topRight = a * (1.f - b), bottomRight = a * b;
  const float top = 1.f - b, bottom = b;
  const double carry = (1. - a) / a;
  const float left = 1 - a;
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(image.step);
  for (int y = 0; y < patch.rows; ++y) {
    const std::uint8_t *source = image.ptr<std::uint8_t>(origin.y + y) + origin.x;
    float *out = patch.ptr<float>(y);
    float previous = left * (top * source[0] + bottom * source[step]);
    for (int x = 0; x < patch.cols; ++x) {
      const float right = topRight * source[x + 1] + bottomRight * source[x + 1 + step];
      out[x] = previous + right;
      previous = static_cast<float>(right * carry);
    }
  }
}

}  // namespace

void sampleSubpixelPatch(const cv::Mat &image, cv::Point2f centre, cv::Mat &patch) {
  CV_Assert(image.type() == CV_8UC1);
  CV_Assert(patch.type() == CV_32FC1 && patch.rows > 0 && patch.cols > 0);
  const float cornerX = centre.x - (patch.cols - 1) * 0.5f;
  const float cornerY = centre.y - (patch.rows - 1) * 0.5f;
  const cv::Point origin(cvFloor(cornerX), cvFloor(cornerY));
  const bool inside = origin.x >= 0 && origin.x + patch.cols < image.cols && origin.y >= 0 &&
                      origin.y + patch.rows < image.rows;
  if (!inside) {
    cv::getRectSubPix(image, patch.size(), centre, patch, CV_32F);
    return;
  }
  sampleInside(image, origin, cornerX - static_cast<float>(origin.x),
               cornerY - static_cast<float>(origin.y), patch);
}

}  // namespace tracker
