#include "tracker/features/polynomial_lanes.h"

#include <cstring>

#include "util/cpu_features.h"

namespace tracker {
namespace {

// Four doubles in one value (see five_point_kernels.cpp): never passed by
// value, so that no calling convention depends on the target.
using LaneQuad = double __attribute__((vector_size(32)));

inline __attribute__((always_inline)) void evaluateLanes(const PolynomialLanes &lanes, double t,
                                                         double *values) {
  for (int g = 0; g < lanes.groups; ++g) {
    const auto &c = lanes.coefficients[g];
    LaneQuad value;
    std::memcpy(&value, c[lanes.degrees[g]], sizeof(LaneQuad));
    for (int i = lanes.degrees[g] - 1; i >= 0; --i) {
      LaneQuad coefficient;
      std::memcpy(&coefficient, c[i], sizeof(LaneQuad));
      value = value * t + coefficient;
    }
    std::memcpy(values + 4 * g, &value, sizeof(LaneQuad));
  }
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void evaluateLanesAvx(const PolynomialLanes &lanes, double t,
                                                     double *values) {
  evaluateLanes(lanes, t, values);
}
#endif

}  // namespace

void evaluatePolynomialLanesBaseline(const PolynomialLanes &lanes, double t, double *values) {
  evaluateLanes(lanes, t, values);
}

void evaluatePolynomialLanes(const PolynomialLanes &lanes, double t, double *values) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return evaluateLanesAvx(lanes, t, values);
#endif
  evaluatePolynomialLanesBaseline(lanes, t, values);
}

}  // namespace tracker
