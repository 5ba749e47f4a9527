#include "tracker/image/corner_refinement.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "tracker/image/subpixel_patch.h"
#include "util/logging.h"

namespace tracker {

CornerRefinement::CornerRefinement(int halfWindow, int maxIterations, double epsilon)
    : half_(halfWindow),
      maxIterations_(std::min(std::max(maxIterations, 1), 100)),
      squaredEpsilon_(std::max(epsilon, 0.0) * std::max(epsilon, 0.0)) {
  // A setting, not a programming error: refused like the library refused it,
  // with an exception the tracking step reports as its own failure.
  if (halfWindow < 1 || halfWindow > kMaxHalfWindow) {
    throw std::invalid_argument("corner refinement: half window " + std::to_string(halfWindow) +
                                " is outside 1.." + std::to_string(kMaxHalfWindow));
  }
  const int side = 2 * half_ + 1;
  weights_.resize(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
  // Single precision and the C library's exponential, as the positions must
  // come out equal to the library's to the last bit.
  for (int i = 0; i < side; ++i) {
    const float y = static_cast<float>(i - half_) / static_cast<float>(half_);
    const float wy = std::exp(-y * y);
    for (int j = 0; j < side; ++j) {
      const float x = static_cast<float>(j - half_) / static_cast<float>(half_);
      weights_[static_cast<std::size_t>(i * side + j)] = wy * std::exp(-x * x);
    }
  }
  patch_.create(side + 2, side + 2, CV_32FC1);
  for (std::vector<double> *terms : {&xx_, &xy_, &yy_, &towardsX_, &towardsY_}) {
    terms->resize(static_cast<std::size_t>(side));
  }
}

void CornerRefinement::refine(const cv::Mat &image, std::vector<Feature::Point> &points) {
  if (image.type() != CV_8UC1) {
    throw std::invalid_argument("corner refinement: needs an 8-bit grey image");
  }
  if (image.cols < 2 * half_ + 5 || image.rows < 2 * half_ + 5) {
    throw std::invalid_argument("corner refinement: a " + std::to_string(image.cols) + "x" +
                                std::to_string(image.rows) +
                                " image is too small for half window " + std::to_string(half_));
  }
  for (Feature::Point &p : points) {
    const bool inside = p.x >= 0 && p.x < image.cols && p.y >= 0 && p.y < image.rows;
    if (inside) p = refineOne(image, p);
  }
}

Feature::Point CornerRefinement::refineOne(const cv::Mat &image, Feature::Point start) {
  const int side = 2 * half_ + 1;
  const int stride = side + 2;
  Feature::Point estimate = start;
  int iteration = 0;
  double squaredStep = 0;
  do {
    // Into the kept buffer of the right size and type: no allocation.
    sampleSubpixelPatch(image, cv::Point2f(estimate.x, estimate.y), patch_);
    double a = 0, b = 0, c = 0, bb1 = 0, bb2 = 0;
    const float *row = patch_.ptr<float>(1) + 1;
    for (int i = 0; i < side; ++i, row += stride) {
      const double py = i - half_;
      // Each pixel's terms first, in a loop free of dependencies the compiler
      // vectorises; then the sums, in the library's order, as it is that
      // order that fixes the rounding.
      const float *weight = &weights_[static_cast<std::size_t>(i) * side];
      for (int j = 0; j < side; ++j) {
        const double m = weight[j];
        const double gx = row[j + 1] - row[j - 1];
        const double gy = row[j + stride] - row[j - stride];
        const double gxx = gx * gx * m;
        const double gxy = gx * gy * m;
        const double gyy = gy * gy * m;
        const double px = j - half_;
        xx_[j] = gxx;
        xy_[j] = gxy;
        yy_[j] = gyy;
        towardsX_[j] = gxx * px + gxy * py;
        towardsY_[j] = gxy * px + gyy * py;
      }
      for (int j = 0; j < side; ++j) {
        a += xx_[j];
        b += xy_[j];
        c += yy_[j];
        bb1 += towardsX_[j];
        bb2 += towardsY_[j];
      }
    }
    const double determinant = a * c - b * b;
    if (std::fabs(determinant) <= DBL_EPSILON * DBL_EPSILON) break;
    const double scale = 1.0 / determinant;
    Feature::Point next;
    next.x = static_cast<float>(estimate.x + c * scale * bb1 - b * scale * bb2);
    next.y = static_cast<float>(estimate.y - b * scale * bb1 + a * scale * bb2);
    squaredStep = (next.x - estimate.x) * (next.x - estimate.x) +
                  (next.y - estimate.y) * (next.y - estimate.y);
    estimate = next;
    if (estimate.x < 0 || estimate.x >= image.cols || estimate.y < 0 || estimate.y >= image.rows) {
      break;
    }
  } while (++iteration < maxIterations_ && squaredStep > squaredEpsilon_);
  // A point that ran off this far did not converge.
  if (std::fabs(estimate.x - start.x) > half_ || std::fabs(estimate.y - start.y) > half_) {
    return start;
  }
  return estimate;
}

}  // namespace tracker
