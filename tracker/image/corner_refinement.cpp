#include "tracker/image/corner_refinement.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "tracker/image/subpixel_patch.h"
#include "util/cpu_features.h"
#include "util/logging.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace tracker {
namespace {

// Written so that a non-finite point also counts as outside.
bool insideImage(const Feature::Point &p, const cv::Mat &image) {
  return p.x >= 0 && p.x < image.cols && p.y >= 0 && p.y < image.rows;
}

#if defined(__x86_64__)
// The four patches' values interleaved, value k of patch l at 4 k + l: four
// values of each at a time, transposed.
void interleave(const cv::Mat (&patches)[kCornerLanes], std::size_t area, float *out) {
  const float *p0 = patches[0].ptr<float>(), *p1 = patches[1].ptr<float>();
  const float *p2 = patches[2].ptr<float>(), *p3 = patches[3].ptr<float>();
  std::size_t k = 0;
  for (; k + 4 <= area; k += 4) {
    __m128 r0 = _mm_loadu_ps(p0 + k), r1 = _mm_loadu_ps(p1 + k);
    __m128 r2 = _mm_loadu_ps(p2 + k), r3 = _mm_loadu_ps(p3 + k);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    float *to = out + k * kCornerLanes;
    _mm_storeu_ps(to, r0);
    _mm_storeu_ps(to + 4, r1);
    _mm_storeu_ps(to + 8, r2);
    _mm_storeu_ps(to + 12, r3);
  }
  for (; k < area; ++k) {
    const float values[kCornerLanes] = {p0[k], p1[k], p2[k], p3[k]};
    std::memcpy(out + k * kCornerLanes, values, sizeof(values));
  }
}
#endif

}  // namespace

CornerRefinement::CornerRefinement(int halfWindow, int maxIterations, double epsilon, Kernel kernel)
    : half_(halfWindow),
      maxIterations_(std::min(std::max(maxIterations, 1), 100)),
      squaredEpsilon_(std::max(epsilon, 0.0) * std::max(epsilon, 0.0)),
      lanes_(kernel == Kernel::kFastest && util::cpuHasAvx()) {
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
  if (lanes_) {
    lanePatches_.assign(patch_.total() * kCornerLanes, 0.f);
    for (cv::Mat &lane : lanePatch_) lane = cv::Mat::zeros(side + 2, side + 2, CV_32FC1);
    laneWeights_.assign(weights_.begin(), weights_.end());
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
  if (lanes_) {
    refineInLanes(image, points);
    return;
  }
  for (Feature::Point &p : points) {
    if (insideImage(p, image)) p = refineOne(image, p);
  }
}

CornerSums CornerRefinement::sumsOfPatch() {
  const int side = 2 * half_ + 1;
  const int stride = side + 2;
  CornerSums sums;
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
      sums.xx += xx_[j];
      sums.xy += xy_[j];
      sums.yy += yy_[j];
      sums.towardsX += towardsX_[j];
      sums.towardsY += towardsY_[j];
    }
  }
  return sums;
}

bool CornerRefinement::advance(Walk &walk, const CornerSums &sums, const cv::Mat &image) const {
  const double a = sums.xx, b = sums.xy, c = sums.yy;
  const double determinant = a * c - b * b;
  if (std::fabs(determinant) <= DBL_EPSILON * DBL_EPSILON) return false;
  const double scale = 1.0 / determinant;
  const Feature::Point estimate = walk.estimate;
  Feature::Point next;
  next.x = static_cast<float>(estimate.x + c * scale * sums.towardsX - b * scale * sums.towardsY);
  next.y = static_cast<float>(estimate.y - b * scale * sums.towardsX + a * scale * sums.towardsY);
  const double squaredStep =
      (next.x - estimate.x) * (next.x - estimate.x) + (next.y - estimate.y) * (next.y - estimate.y);
  walk.estimate = next;
  if (next.x < 0 || next.x >= image.cols || next.y < 0 || next.y >= image.rows) return false;
  return ++walk.iteration < maxIterations_ && squaredStep > squaredEpsilon_;
}

Feature::Point CornerRefinement::result(const Walk &walk) const {
  // A point that ran off this far did not converge.
  if (std::fabs(walk.estimate.x - walk.start.x) > half_ ||
      std::fabs(walk.estimate.y - walk.start.y) > half_) {
    return walk.start;
  }
  return walk.estimate;
}

Feature::Point CornerRefinement::refineOne(const cv::Mat &image, Feature::Point start) {
  Walk walk;
  walk.start = walk.estimate = start;
  do {
    // Into the kept buffer of the right size and type: no allocation.
    sampleSubpixelPatch(image, cv::Point2f(walk.estimate.x, walk.estimate.y), patch_);
  } while (advance(walk, sumsOfPatch(), image));
  return result(walk);
}

// Four walks side by side, each lane taking the next point as soon as its
// walk ends; each walk takes the same steps as refineOne's. A lane without a
// walk (at the end of the list) sums whatever its patch holds, unread.
void CornerRefinement::refineInLanes(const cv::Mat &image, std::vector<Feature::Point> &points) {
#if defined(__x86_64__)
  Walk walks[kCornerLanes];
  bool busy[kCornerLanes] = {};
  std::size_t next = 0;
  const auto startNext = [&](int lane) {
    for (; next < points.size(); ++next) {
      if (!insideImage(points[next], image)) continue;
      walks[lane] = Walk{points[next], points[next], 0, next};
      ++next;
      busy[lane] = true;
      return;
    }
    busy[lane] = false;
  };
  for (int lane = 0; lane < kCornerLanes; ++lane) startNext(lane);
  const std::size_t area = patch_.total();
  CornerSums sums[kCornerLanes];
  while (busy[0] || busy[1] || busy[2] || busy[3]) {
    for (int lane = 0; lane < kCornerLanes; ++lane) {
      if (!busy[lane]) continue;
      const Feature::Point &at = walks[lane].estimate;
      sampleSubpixelPatch(image, cv::Point2f(at.x, at.y), lanePatch_[lane]);
    }
    interleave(lanePatch_, area, lanePatches_.data());
    cornerSumsAvx(lanePatches_.data(), laneWeights_.data(), half_, sums);
    for (int lane = 0; lane < kCornerLanes; ++lane) {
      if (!busy[lane] || advance(walks[lane], sums[lane], image)) continue;
      points[walks[lane].index] = result(walks[lane]);
      startNext(lane);
    }
  }
#else
  (void)image;
  (void)points;
#endif
}

}  // namespace tracker
