#include "tracker/image/subpixel_patch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "tracker/image/subpixel_patch_avx2.h"
#include "util/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

#if defined(__SSE2__)
// Four consecutive 8-bit pixels as floats.
inline __m128 fourPixels(const std::uint8_t *p) {
  std::int32_t bytes;
  std::memcpy(&bytes, p, sizeof(bytes));
  const __m128i zero = _mm_setzero_si128();
  const __m128i wide = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero);
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(wide, zero));
}
#endif

// The rectangle whose top left pixel is `origin` with fractional offsets `a`
// (x) and `b` (y), its right and bottom neighbours inside the image.
void sampleInside(const cv::Mat &image, cv::Point origin, float a, float b, bool avx2,
                  cv::Mat &patch) {
  // The library keeps the left weight away from zero, as the carried share
  // is divided by it.
  a = std::max(a, 0.0001f);
  const float topRight = a * (1.f - b), bottomRight = a * b;
  const float top = 1.f - b, bottom = b;
  const double carry = (1. - a) / a;
  const float left = 1 - a;
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(image.step);
#if defined(__x86_64__)
  if (avx2) {
    const SubpixelShares shares{left, top, bottom, topRight, bottomRight, carry};
    samplePatchAvx2(image.ptr<std::uint8_t>(origin.y) + origin.x, step, patch.rows, patch.cols,
                    shares, patch.ptr<float>(),
                    static_cast<std::ptrdiff_t>(patch.step / sizeof(float)));
    return;
  }
#else
  (void)avx2;
#endif
  for (int y = 0; y < patch.rows; ++y) {
    const std::uint8_t *source = image.ptr<std::uint8_t>(origin.y + y) + origin.x;
    float *out = patch.ptr<float>(y);
    float previous = left * (top * source[0] + bottom * source[step]);
    int x = 0;
#if defined(__SSE2__)
    // Four samples at a time, each with the same operations as below; the
    // carried shares move one lane along.
    const __m128 topRights = _mm_set1_ps(topRight), bottomRights = _mm_set1_ps(bottomRight);
    const __m128d carries = _mm_set1_pd(carry);
    for (; x + 4 <= patch.cols; x += 4) {
      const __m128 right = _mm_add_ps(_mm_mul_ps(topRights, fourPixels(source + x + 1)),
                                      _mm_mul_ps(bottomRights, fourPixels(source + x + 1 + step)));
      const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(right), carries));
      const __m128 high =
          _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(right, right)), carries));
      const __m128 carried = _mm_movelh_ps(low, high);
      const __m128 shifted = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(carried), 4));
      _mm_storeu_ps(out + x, _mm_add_ps(_mm_move_ss(shifted, _mm_set_ss(previous)), right));
      previous = _mm_cvtss_f32(_mm_shuffle_ps(carried, carried, _MM_SHUFFLE(3, 3, 3, 3)));
    }
#endif
    for (; x < patch.cols; ++x) {
      const float right = topRight * source[x + 1] + bottomRight * source[x + 1 + step];
      out[x] = previous + right;
      previous = static_cast<float>(right * carry);
    }
  }
}

// The rectangle where it or its right and bottom neighbours reach past the
// image: the library's general form, whose pixels are the image's with
// coordinates clamped to it. A sample whose column pair lies wholly left or
// right of the image takes that edge pixel's vertical mix alone; the others
// weigh their four pixels, summed left to right, top pair first, in float.
void sampleAcrossBorder(const cv::Mat &image, cv::Point origin, float a, float b, cv::Mat &patch) {
  const float topLeft = (1.f - a) * (1.f - b), topRight = a * (1.f - b);
  const float bottomLeft = (1.f - a) * b, bottomRight = a * b;
  const float top = 1.f - b, bottom = b;
  const int last = image.cols - 1;
  // Columns [inside0, inside1) have both pixels of their pair in the image.
  const int inside0 = std::clamp(-origin.x, 0, patch.cols);
  const int inside1 = std::clamp(last - origin.x, inside0, patch.cols);
  for (int y = 0; y < patch.rows; ++y) {
    const int row0 = std::clamp(origin.y + y, 0, image.rows - 1);
    const int row1 = std::clamp(origin.y + y + 1, 0, image.rows - 1);
    const std::uint8_t *upper = image.ptr<std::uint8_t>(row0);
    const std::uint8_t *lower = image.ptr<std::uint8_t>(row1);
    float *out = patch.ptr<float>(y);
    const float leftEdge = upper[0] * top + lower[0] * bottom;
    const float rightEdge = upper[last] * top + lower[last] * bottom;
    for (int x = 0; x < inside0; ++x) out[x] = leftEdge;
    int x = inside0;
#if defined(__SSE2__)
    // Four samples at a time, each with the same operations in the same
    // order as below.
    const __m128 topLefts = _mm_set1_ps(topLeft), topRights = _mm_set1_ps(topRight);
    const __m128 bottomLefts = _mm_set1_ps(bottomLeft), bottomRights = _mm_set1_ps(bottomRight);
    for (; x + 4 <= inside1; x += 4) {
      const int c = origin.x + x;
      __m128 sum = _mm_add_ps(_mm_mul_ps(fourPixels(upper + c), topLefts),
                              _mm_mul_ps(fourPixels(upper + c + 1), topRights));
      sum = _mm_add_ps(sum, _mm_mul_ps(fourPixels(lower + c), bottomLefts));
      sum = _mm_add_ps(sum, _mm_mul_ps(fourPixels(lower + c + 1), bottomRights));
      _mm_storeu_ps(out + x, sum);
    }
#endif
    for (; x < inside1; ++x) {
      const int c = origin.x + x;
      out[x] = upper[c] * topLeft + upper[c + 1] * topRight + lower[c] * bottomLeft +
               lower[c + 1] * bottomRight;
    }
    for (int x = inside1; x < patch.cols; ++x) out[x] = rightEdge;
  }
}

}  // namespace

void sampleSubpixelPatch(const cv::Mat &image, cv::Point2f centre, cv::Mat &patch,
                         PatchKernel kernel) {
  // An empty matrix also has the 8-bit type; it has no pixel to clamp to.
  CV_Assert(image.type() == CV_8UC1 && !image.empty());
  CV_Assert(patch.type() == CV_32FC1 && patch.rows > 0 && patch.cols > 0);
  const float cornerX = centre.x - (patch.cols - 1) * 0.5f;
  const float cornerY = centre.y - (patch.rows - 1) * 0.5f;
  // The corner must fit an int: beyond (and for NaN or infinity) the floor
  // below is undefined and the library's function reads and writes far
  // outside its buffers, so such a centre is refused here.
  constexpr float kIntLimit = 2147483648.f;  // 2^31
  if (!(std::fabs(cornerX) < kIntLimit && std::fabs(cornerY) < kIntLimit)) {
    throw std::invalid_argument("sub-pixel patch: centre (" + std::to_string(centre.x) + ", " +
                                std::to_string(centre.y) +
                                ") is not finite or too far from the image");
  }
  const cv::Point origin(cvFloor(cornerX), cvFloor(cornerY));
  // Far outside it is the library's own: every sample is then an edge or
  // corner pixel, and the coordinates could overflow here.
  const bool near = origin.x >= -patch.cols && origin.x <= image.cols && origin.y >= -patch.rows &&
                    origin.y <= image.rows;
  if (!near) {
    cv::getRectSubPix(image, patch.size(), centre, patch, CV_32F);
    return;
  }
  // Past the far case origin + size cannot overflow.
  const bool inside = origin.x >= 0 && origin.x + patch.cols < image.cols && origin.y >= 0 &&
                      origin.y + patch.rows < image.rows;
  if (!inside) {
    sampleAcrossBorder(image, origin, cornerX - static_cast<float>(origin.x),
                       cornerY - static_cast<float>(origin.y), patch);
    return;
  }
  const bool avx2 = kernel == PatchKernel::kFastest && util::cpuHasAvx2();
  sampleInside(image, origin, cornerX - static_cast<float>(origin.x),
               cornerY - static_cast<float>(origin.y), avx2, patch);
}

}  // namespace tracker
