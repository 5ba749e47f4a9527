/*
 * Counts the ray pairs that agree with a rotation, eight pairs per vector step and one at a time
 * for the last n mod 8. The inlined count() is compiled twice, once for the baseline and once
 * inside an AVX-targeted wrapper, and countAgreeingPairs() picks between them at run time. Both
 * copies give up early, in the same way, when the pairs left cannot lift the count above `best`.
 */
#include "tracker/features/rotation_agreement.h"

#include <cstring>

#include "util/cpu_features.h"

namespace tracker {
namespace {

// Eight floats in one value, and the comparison's eight lane masks. Never
// passed by value, so that no calling convention depends on the target.
using FloatOctet = float __attribute__((vector_size(32)));
using MaskOctet = int __attribute__((vector_size(32)));

constexpr std::size_t kLanes = 8;

// memcpy asks no alignment of the column arrays, so callers may pass any float pointers.
inline __attribute__((always_inline)) void loadOctet(FloatOctet &out, const float *p) {
  std::memcpy(&out, p, sizeof(FloatOctet));
}

// b . (R a) >= threshold for one pair, in the order of the scalar expression.
inline __attribute__((always_inline)) bool agrees(const RayColumns &rays, const float *r,
                                                  float threshold, std::size_t k) {
  const float ax = rays.ax[k], ay = rays.ay[k], az = rays.az[k];
  const float v0 = r[0] * ax + (r[1] * ay + r[2] * az);
  const float v1 = r[3] * ax + (r[4] * ay + r[5] * az);
  const float v2 = r[6] * ax + (r[7] * ay + r[8] * az);
  return rays.bx[k] * v0 + (rays.by[k] * v1 + rays.bz[k] * v2) >= threshold;
}

inline __attribute__((always_inline)) std::uint64_t count(const RayColumns &rays, const float *r,
                                                          float threshold, std::uint64_t best) {
  const std::size_t n = rays.n;
  std::uint64_t agreeing = 0;
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    // Checked once per octet, before its pairs are counted: with n = 20, k = 8, agreeing = 3 and
    // best = 15, 3 + 12 <= 15 returns 3.
    if (agreeing + (n - k) <= best) return agreeing;
    FloatOctet ax, ay, az, bx, by, bz;
    loadOctet(ax, rays.ax + k);
    loadOctet(ay, rays.ay + k);
    loadOctet(az, rays.az + k);
    loadOctet(bx, rays.bx + k);
    loadOctet(by, rays.by + k);
    loadOctet(bz, rays.bz + k);
    const FloatOctet v0 = r[0] * ax + (r[1] * ay + r[2] * az);
    const FloatOctet v1 = r[3] * ax + (r[4] * ay + r[5] * az);
    const FloatOctet v2 = r[6] * ax + (r[7] * ay + r[8] * az);
    // The comparison gives -1 in each lane that agrees and 0 elsewhere, so the sum below ranges
    // from 0 to 8.
    const MaskOctet inside = bx * v0 + (by * v1 + bz * v2) >= threshold;
    int lanes[kLanes];
    std::memcpy(lanes, &inside, sizeof(lanes));
    int sum = 0;
    for (std::size_t l = 0; l < kLanes; ++l) sum -= lanes[l];  // each mask is 0 or -1
    agreeing += static_cast<std::uint64_t>(sum);
  }
  // The tail checks the bound before every single pair.
  for (; k < n; ++k) {
    if (agreeing + (n - k) <= best) return agreeing;
    if (agrees(rays, r, threshold, k)) ++agreeing;
  }
  return agreeing;
}

#if defined(__x86_64__)
// Inlining count() here compiles its vector arithmetic for the AVX target.
__attribute__((target("avx"))) std::uint64_t countAvx(const RayColumns &rays, const float *r,
                                                      float threshold, std::uint64_t best) {
  return count(rays, r, threshold, best);
}
#endif

}  // namespace

std::uint64_t countAgreeingPairsBaseline(const RayColumns &rays, const float *rotation,
                                         float threshold, std::uint64_t best) {
  return count(rays, rotation, threshold, best);
}

std::uint64_t countAgreeingPairs(const RayColumns &rays, const float *rotation, float threshold,
                                 std::uint64_t best) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return countAvx(rays, rotation, threshold, best);
#endif
  return countAgreeingPairsBaseline(rays, rotation, threshold, best);
}

}  // namespace tracker
