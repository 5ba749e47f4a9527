#ifndef ORVANDEL_TRACKER_FEATURES_ROTATION_AGREEMENT_H_
#define ORVANDEL_TRACKER_FEATURES_ROTATION_AGREEMENT_H_

// The count of the rotation-only sample consensus: how many ray pairs (a, b)
// agree with a rotation R, b . (R a) >= threshold, eight pairs to a vector
// (AVX where util::cpuHasAvx() holds, else two SSE2 quads). Each pair's
// products and sums are those the 3x3 float product and dot product take,
// (R a)_i = R_i0 a_0 + (R_i1 a_1 + R_i2 a_2) and b . v = b_0 v_0 + (b_1 v_1 +
// b_2 v_2), so every decision is the one of the scalar expression.

#include <cstddef>
#include <cstdint>

namespace tracker {

// The rays as separate coordinate arrays of n floats each.
struct RayColumns {
  const float *ax, *ay, *az, *bx, *by, *bz;
  std::size_t n;
};

// rotation: row-major 3x3. The number of agreeing pairs, except that the
// count stops, returning a value no larger than `best`, once the pairs left
// could no longer lift it above `best`.
std::uint64_t countAgreeingPairs(const RayColumns &rays, const float *rotation, float threshold,
                                 std::uint64_t best);

// The same, compiled for the baseline only: the reference of the tests.
std::uint64_t countAgreeingPairsBaseline(const RayColumns &rays, const float *rotation,
                                         float threshold, std::uint64_t best);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_ROTATION_AGREEMENT_H_
