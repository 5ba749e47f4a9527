/*
 * Evaluates up to three groups of four polynomials at one point t, writing each value and two
 * bitmasks of signs, one bit per polynomial. groupValue runs the Horner steps of a group on a
 * four-double vector. evaluatePolynomialLanes takes the AVX path when util::cpuHasAvx() holds and
 * otherwise the baseline, which gets the same bits from scalar comparisons of the stored values.
 */
#include "tracker/features/polynomial_lanes.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/cpu_features.h"

namespace tracker {
namespace {

// Four doubles in one value (see five_point_kernels.cpp): never passed by
// value, so that no calling convention depends on the target.
using LaneQuad = double __attribute__((vector_size(32)));

inline __attribute__((always_inline)) void groupValue(const PolynomialLanes &lanes, int g, double t,
                                                      LaneQuad &value) {
  const auto &c = lanes.coefficients[g];
  // Starts from the group's highest degree. Lanes of lower degree hold zeros up there, so they
  // stay 0 until their own leading coefficient is added.
  std::memcpy(&value, c[lanes.degrees[g]], sizeof(LaneQuad));
  for (int i = lanes.degrees[g] - 1; i >= 0; --i) {
    LaneQuad coefficient;
    std::memcpy(&coefficient, c[i], sizeof(LaneQuad));
    value = value * t + coefficient;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void evaluateLanesAvx(const PolynomialLanes &lanes, double t,
                                                     double *values, LaneSigns *signs) {
  unsigned negative = 0, zero = 0;
  for (int g = 0; g < lanes.groups; ++g) {
    LaneQuad value;
    groupValue(lanes, g, t, value);
    std::memcpy(values + 4 * g, &value, sizeof(LaneQuad));
    const LaneQuad none = {};
    // A true comparison sets every bit of its lane, and movemask gathers the four sign bits. A NaN
    // compares false, so it sets neither mask. Group 2 fills bits 8 to 11.
    negative |= static_cast<unsigned>(_mm256_movemask_pd((__m256d)(value < none))) << (4 * g);
    zero |= static_cast<unsigned>(_mm256_movemask_pd((__m256d)(value == none))) << (4 * g);
  }
  signs->negative = negative;
  signs->zero = zero;
}
#endif

}  // namespace

void evaluatePolynomialLanesBaseline(const PolynomialLanes &lanes, double t, double *values,
                                     LaneSigns *signs) {
  unsigned negative = 0, zero = 0;
  for (int g = 0; g < lanes.groups; ++g) {
    LaneQuad value;
    groupValue(lanes, g, t, value);
    std::memcpy(values + 4 * g, &value, sizeof(LaneQuad));
    for (int l = 0; l < 4; ++l) {
      // Gives the same bit k = 4 g + l as the mask path, read back from the values just stored.
      negative |= static_cast<unsigned>(values[4 * g + l] < 0.0) << (4 * g + l);
      zero |= static_cast<unsigned>(values[4 * g + l] == 0.0) << (4 * g + l);
    }
  }
  signs->negative = negative;
  signs->zero = zero;
}

void evaluatePolynomialLanes(const PolynomialLanes &lanes, double t, double *values,
                             LaneSigns *signs) {
#if defined(__x86_64__)
  // The CPU check is made on every call.
  if (util::cpuHasAvx()) return evaluateLanesAvx(lanes, t, values, signs);
#endif
  evaluatePolynomialLanesBaseline(lanes, t, values, signs);
}

}  // namespace tracker
