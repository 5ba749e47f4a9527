#ifndef ORVANDEL_TRACKER_FEATURES_POLYNOMIAL_LANES_H_
#define ORVANDEL_TRACKER_FEATURES_POLYNOMIAL_LANES_H_

// Up to twelve polynomials of degree at most ten evaluated at one point side
// by side, four to a vector (AVX where util::cpuHasAvx() holds, else two
// SSE2 pairs): a Sturm chain is counted at every split of the root search.
// Each polynomial takes the steps of its own Horner scheme, value = value t +
// c_i from its leading coefficient down; the zeros above the leading
// coefficient of a polynomial of lower degree than its group's first only
// give 0 t + 0 = 0 and then 0 t + c = c, so every value has the bits of the
// scalar scheme at any finite t. The signs come from the vector
// comparisons, one mask instruction per group where the target has it.

namespace tracker {

constexpr int kPolynomialLanes = 12;
constexpr int kPolynomialLaneDegree = 10;

struct PolynomialLanes {
  // coefficients[g][i][l]: coefficient of t^i of polynomial 4 g + l (zero
  // above its degree and for lanes without a polynomial).
  alignas(32) double coefficients[kPolynomialLanes / 4][kPolynomialLaneDegree + 1][4] = {};
  // The highest degree in each group of four, and the number of groups used.
  int degrees[kPolynomialLanes / 4] = {};
  int groups = 0;
};

// The signs of the values, one bit per polynomial: bit k of `negative` is
// set when value k < 0, bit k of `zero` when it is +0 or -0 (neither for
// NaN).
struct LaneSigns {
  unsigned negative = 0, zero = 0;
};

// values[k] = polynomial k at t for the k of the groups used (4 per group),
// and their signs; bits from 4 groups on are clear.
void evaluatePolynomialLanes(const PolynomialLanes &lanes, double t, double *values,
                             LaneSigns *signs);

// The same, compiled for the baseline only: the reference of the tests.
void evaluatePolynomialLanesBaseline(const PolynomialLanes &lanes, double t, double *values,
                                     LaneSigns *signs);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_POLYNOMIAL_LANES_H_
