/*
 * Precomputes one normalised ray per depth pixel, then re-projects each non-zero 16-bit depth
 * sample through a fixed 4x4 transform into a target camera. The constructor checks the sizes and
 * fills `rays` and the two spread radii once. `align` only reads that state and writes into a
 * bitmap it creates itself, so concurrent calls share nothing they change. Each projected sample
 * is written over a square sized by the target-to-depth size ratio, and where squares overlap the
 * smallest non-zero value stays.
 */
#include "slam/engine/depth_aligner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "slam/engine/bitmap_pixels.h"

namespace slam {
namespace {

// Marks a depth pixel whose ray is unusable; `align` tests only the first component with
// std::isnan.
constexpr double kNoRay = std::numeric_limits<double>::quiet_NaN();

// How many neighbouring target pixels one depth pixel covers on each side
// when the target image is the larger: a target twice the depth size gives
// 1 (a 3 x 3 square); the 0.01 keeps an exact multiple from growing it.
int spreadRadius(int target, int depth) {
  // Examples: a 24-pixel target over an 8-pixel depth image gives ratio 3, then 2.99, so radius 2
  // (a 5 x 5 square). An 8-pixel target gives 0.99, so radius 0. A target smaller than the depth
  // image also gives 0.
  const double ratio = static_cast<double>(target) / static_cast<double>(depth);
  return std::max(0, static_cast<int>(ratio - 0.01));
}

}  // namespace

Aligner::Aligner(std::shared_ptr<const orvandel::Camera> camera,
                 const Eigen::Matrix4d &depthToTarget, int targetWidth, int targetHeight,
                 int depthWidth, int depthHeight)
    : depthCamera(std::move(camera)),
      transform(depthToTarget),
      targetWidth(targetWidth),
      targetHeight(targetHeight),
      depthWidth(depthWidth),
      depthHeight(depthHeight) {
  // Checked before any allocation, so a zero size cannot reach the division in spreadRadius or an
  // empty ray table.
  if (targetWidth < 1 || targetHeight < 1 || depthWidth < 1 || depthHeight < 1) {
    throw std::invalid_argument("Cannot align depth between images of " +
                                std::to_string(depthWidth) + "x" + std::to_string(depthHeight) +
                                " and " + std::to_string(targetWidth) + "x" +
                                std::to_string(targetHeight) + " pixels");
  }
  // Every entry starts as "no ray". Pixels that the loop below skips keep that marker, and `align`
  // later ignores them.
  rays.assign(static_cast<std::size_t>(depthWidth) * depthHeight, {kNoRay, kNoRay});
  for (int x = 0; x < depthWidth; ++x) {
    for (int y = 0; y < depthHeight; ++y) {
      orvandel::Vector3d ray;
      // A failed unprojection, a ray with z <= 0, or a NaN z (the negated comparison catches it)
      // all leave the pixel without a ray.
      if (!depthCamera->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) ||
          !(ray.z > 0.0)) {
        continue;
      }
      // Stored divided by z, so the point at depth z is simply (first * z, second * z, z). The
      // index matches the row-major order `align` reads.
      rays[static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * depthWidth] = {
          ray.x / ray.z, ray.y / ray.z};
    }
  }
  // Derived only from the sizes, so they are fixed for the aligner's lifetime and reported by
  // spreadRadiusX/Y.
  radiusX = spreadRadius(targetWidth, depthWidth);
  radiusY = spreadRadius(targetHeight, depthHeight);
}

std::shared_ptr<orvandel::Bitmap> Aligner::align(const orvandel::Bitmap &depth, double depthScale,
                                                 const orvandel::Camera &targetCamera) const {
  // The ray table was built for exactly this size, so a depth image of another size would index it
  // wrongly.
  if (depth.getColorFormat() != orvandel::ColorFormat::GRAY16 || depth.getWidth() != depthWidth ||
      depth.getHeight() != depthHeight) {
    throw std::invalid_argument("getAlignedDepthFrame: the depth image must be GRAY16 of " +
                                std::to_string(depthWidth) + "x" + std::to_string(depthHeight));
  }
  // The negated comparison also rejects NaN. A zero scale would also divide by zero when the value
  // is re-quantised below.
  if (!(depthScale > 0.0)) {
    throw std::invalid_argument("getAlignedDepthFrame: the depth scale must be positive");
  }
  // `packedPixels` accepts GRAY16, already checked above, so the per-row uint16 reads below are
  // valid.
  const cv::Mat pixels = packedPixels(depth);
  std::shared_ptr<orvandel::Bitmap> aligned =
      orvandel::Bitmap::create(targetWidth, targetHeight, orvandel::ColorFormat::GRAY16);
  // The aligned image is filled through this matrix and then returned with no further copy, so
  // `out` must cover the new bitmap's own pixels.
  cv::Mat out = aligned->asOpenCV(false);
  // Zero is both "no depth" in the output and the "empty" test of the nearest-value rule below, so
  // the clear must come before any write.
  out.setTo(0);

  for (int y = 0; y < depthHeight; ++y) {
    const auto *row = pixels.ptr<std::uint16_t>(y);
    for (int x = 0; x < depthWidth; ++x) {
      const std::uint16_t d = row[x];
      const auto &ray =
          rays[static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * depthWidth];
      if (d == 0 || std::isnan(ray.first)) continue;
      // The metric depth is rounded to float precision before use. For example, d = 1500 with
      // scale 0.001 gives about 1.5 m.
      const double z = static_cast<float>(d * depthScale);
      const Eigen::Vector4d p(ray.first * z, ray.second * z, z, 1.0);
      const Eigen::Vector4d h = transform * p;
      // Homogeneous division; a rigid transform leaves h(3) at 1.
      const Eigen::Vector3d q = h.head<3>() / h(3);

      orvandel::PixelCoordinates pixel;
      // Points that the target camera rejects are dropped here, before any bounds or range check.
      if (!targetCamera.rayToPixel({q.x(), q.y(), q.z()}, pixel)) continue;
      // The projected coordinate is truncated, not rounded, to pick the target pixel.
      const int u = static_cast<int>(pixel.x);
      const int v = static_cast<int>(pixel.y);
      if (u < 0 || u >= targetWidth || v < 0 || v >= targetHeight) continue;
      // A value of 0 would read as no depth, and one beyond 16 bits cannot
      // be stored.
      const double scaled = std::trunc(q.z() / depthScale);
      // Example: q.z = 1.2345 m with scale 0.001 gives 1234. A point at 70 m gives 70000, which is
      // over 65535 and is dropped. A NaN fails both comparisons and is also dropped.
      if (!(scaled >= 1.0 && scaled <= 65535.0)) continue;
      const auto value = static_cast<std::uint16_t>(scaled);

      // The square is clipped to the image, so a point on the border still writes its in-bounds
      // part.
      const int k0 = std::max(0, u - radiusX), k1 = std::min(targetWidth - 1, u + radiusX);
      const int l0 = std::max(0, v - radiusY), l1 = std::min(targetHeight - 1, v + radiusY);
      for (int l = l0; l <= l1; ++l) {
        auto *target = out.ptr<std::uint16_t>(l);
        for (int k = k0; k <= k1; ++k) {
          // A smaller value is nearer, so each target pixel keeps the nearest point, whatever
          // order the depth pixels are visited in.
          if (target[k] == 0 || target[k] > value) target[k] = value;
        }
      }
    }
  }
  return aligned;
}

}  // namespace slam
