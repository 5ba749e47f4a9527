#include "tracker/features/root_refinement_lanes.h"

#include <cstring>
#include <limits>

#include "util/cpu_features.h"

namespace tracker {
namespace {

// Four doubles in one value and the four lane masks of a comparison (all
// bits set where it holds). Never passed by value, so that no calling
// convention depends on the target (see five_point_kernels.cpp).
using Quad = double __attribute__((vector_size(32)));
using QuadMask = long __attribute__((vector_size(32)));

#define ORVANDEL_ALWAYS_INLINE inline __attribute__((always_inline))

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// |x| by clearing the sign bits, as std::abs does.
ORVANDEL_ALWAYS_INLINE void absoluteInto(Quad &out, const Quad &x) {
  const QuadMask magnitude = (QuadMask)x & std::numeric_limits<long>::max();
  out = (Quad)magnitude;
}

// mask ? a : b lane by lane, by bit operations only: comparisons of integer
// vectors, which a conditional would need, are not in AVX.
ORVANDEL_ALWAYS_INLINE void selectInto(Quad &out, const QuadMask &mask, const Quad &a,
                                       const Quad &b) {
  out = (Quad)(((QuadMask)a & mask) | ((QuadMask)b & ~mask));
}

ORVANDEL_ALWAYS_INLINE bool anyLane(const QuadMask &mask) {
  long lanes[kRootLanes];
  std::memcpy(lanes, &mask, sizeof(lanes));
  return (lanes[0] | lanes[1] | lanes[2] | lanes[3]) != 0;
}

// p at t in every lane by the scalar Horner scheme: c_degree, then value t +
// c_i.
ORVANDEL_ALWAYS_INLINE void evaluate(const double *c, int degree, const Quad &t, Quad &value) {
  value = c[degree] - Quad{};
  for (int i = degree - 1; i >= 0; --i) value = value * t + c[i];
}

ORVANDEL_ALWAYS_INLINE void refine(const double *c, const double *magnitudes, int degree,
                                   const double *lowIn, const double *highIn, int count,
                                   double *roots, bool *found) {
  // Lanes without a bracket repeat the first one; their results are dropped.
  // The quads are built in registers: gathered in a stack array and read
  // back whole, each waited for its four separate stores.
  static_assert(kRootLanes == 4, "one bracket per lane of a quad");
  const int k1 = count > 1 ? 1 : 0, k2 = count > 2 ? 2 : 0, k3 = count > 3 ? 3 : 0;
  Quad low = Quad{lowIn[0], lowIn[k1], lowIn[k2], lowIn[k3]};
  Quad high = Quad{highIn[0], highIn[k1], highIn[k2], highIn[k3]};
  Quad atLow, atHigh;
  evaluate(c, degree, low, atLow);
  evaluate(c, degree, high, atHigh);
  const QuadMask rootAtHigh = atHigh == 0.0;
  // A root at `low` itself belongs to the interval on the left; right of it
  // p has the sign opposite to that at `high`.
  const QuadMask noSignChange = ~rootAtHigh & (atLow != 0.0) & ((atLow < 0.0) == (atHigh < 0.0));
  const QuadMask lowNegative = atHigh > 0.0;
  QuadMask active = ~(rootAtHigh | noSignChange);
  Quad t = 0.5 * (low + high);
  Quad previousStep = high - low;
  const double roundingFactor = 4.0 * degree * kEpsilon;
  for (int iteration = 0; iteration < 100 && anyLane(active); ++iteration) {
    // The value, its slope and a bound on the rounding error of the value:
    // the Horner schemes of p and p' at t and of |p| at |t|.
    Quad absoluteT;
    absoluteInto(absoluteT, t);
    Quad value = c[degree] - Quad{};
    Quad bound = magnitudes[degree] - Quad{};
    Quad slope = 0.0 - Quad{};
    for (int i = degree - 1; i >= 0; --i) {
      slope = slope * t + value;
      value = value * t + c[i];
      bound = bound * absoluteT + magnitudes[i];
    }
    // A value within rounding of zero: no step can tell better points apart.
    Quad absoluteValue;
    absoluteInto(absoluteValue, value);
    active &= ~(absoluteValue <= roundingFactor * bound);
    const QuadMask towardLow = ~((value < 0.0) ^ lowNegative);
    selectInto(low, active & towardLow, t, low);
    selectInto(high, active & ~towardLow, t, high);
    Quad next = t - value / slope;
    Quad absoluteTwiceValue, absoluteStepSlope;
    absoluteInto(absoluteTwiceValue, 2.0 * value);
    absoluteInto(absoluteStepSlope, previousStep * slope);
    const QuadMask bisect =
        ~((next > low) & (next < high)) | (absoluteTwiceValue > absoluteStepSlope);
    selectInto(next, bisect, 0.5 * (low + high), next);
    const Quad step = next - t;
    Quad absoluteStep, absoluteNext, absoluteLow, absoluteHigh;
    absoluteInto(absoluteStep, step);
    absoluteInto(absoluteNext, next);
    absoluteInto(absoluteLow, low);
    absoluteInto(absoluteHigh, high);
    // std::max(|low|, |high|) is |low| unless |low| < |high|.
    Quad largerEnd;
    selectInto(largerEnd, absoluteLow < absoluteHigh, absoluteHigh, absoluteLow);
    const QuadMask converged = (absoluteStep <= 2.0 * kEpsilon * absoluteNext) |
                               (high - low <= 2.0 * kEpsilon * largerEnd);
    selectInto(previousStep, active, step, previousStep);
    selectInto(t, active, next, t);
    active &= ~converged;
  }
  Quad result;
  selectInto(result, rootAtHigh, high, t);
  double resultLanes[kRootLanes];
  long noChangeLanes[kRootLanes];
  std::memcpy(resultLanes, &result, sizeof(Quad));
  std::memcpy(noChangeLanes, &noSignChange, sizeof(QuadMask));
  for (int k = 0; k < count; ++k) {
    found[k] = noChangeLanes[k] == 0;
    if (found[k]) roots[k] = resultLanes[k];
  }
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void refineAvx(const double *c, const double *magnitudes, int degree,
                                              const double *low, const double *high, int count,
                                              double *roots, bool *found) {
  refine(c, magnitudes, degree, low, high, count, roots, found);
}
#endif

}  // namespace

void refineRootsInLanesBaseline(const double *coefficients, const double *magnitudes, int degree,
                                const double *low, const double *high, int count, double *roots,
                                bool *found) {
  refine(coefficients, magnitudes, degree, low, high, count, roots, found);
}

void refineRootsInLanes(const double *coefficients, const double *magnitudes, int degree,
                        const double *low, const double *high, int count, double *roots,
                        bool *found) {
#if defined(__x86_64__)
  if (util::cpuHasAvx())
    return refineAvx(coefficients, magnitudes, degree, low, high, count, roots, found);
#endif
  refineRootsInLanesBaseline(coefficients, magnitudes, degree, low, high, count, roots, found);
}

}  // namespace tracker

#undef ORVANDEL_ALWAYS_INLINE
