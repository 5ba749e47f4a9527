#include "tracker/features/polynomial_real_roots.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "tracker/features/polynomial_lanes.h"

namespace tracker {
namespace {

static_assert(kMaxRealRootsDegree + 1 <= kPolynomialLanes &&
                  kMaxRealRootsDegree <= kPolynomialLaneDegree,
              "a Sturm chain fits the lanes");

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Coefficients in increasing powers; degree -1 is the zero polynomial.
struct SturmPolynomial {
  double c[kMaxRealRootsDegree + 1] = {};
  int degree = -1;

  double operator()(double t) const {
    double value = c[degree];
    for (int i = degree - 1; i >= 0; --i) value = value * t + c[i];
    return value;
  }
};

// Drops leading coefficients at most `tolerance` times the largest one and
// scales the rest so that the largest is 1: a positive factor, which keeps
// every sign, and keeps the remainders of the chain from over- or
// underflowing.
void tidy(SturmPolynomial &p, double tolerance) {
  double largest = 0.0;
  for (int i = 0; i <= p.degree; ++i) largest = std::max(largest, std::abs(p.c[i]));
  if (!(largest > 0.0)) {
    p.degree = -1;
    return;
  }
  while (p.degree >= 0 && std::abs(p.c[p.degree]) <= tolerance * largest) --p.degree;
  for (int i = 0; i <= p.degree; ++i) p.c[i] /= largest;
}

// -(a mod b) for degree a >= degree b >= 1. Each coefficient that is no
// larger than the rounding error of the terms it was computed from is set to
// zero, so that a remainder that is zero but for rounding ends the chain.
SturmPolynomial negatedRemainder(const SturmPolynomial &a, const SturmPolynomial &b) {
  double r[kMaxRealRootsDegree + 1];
  double magnitude = 0.0;
  for (int i = 0; i <= a.degree; ++i) {
    r[i] = a.c[i];
    magnitude = std::max(magnitude, std::abs(r[i]));
  }
  double divisorMagnitude = 0.0;
  for (int j = 0; j <= b.degree; ++j)
    divisorMagnitude = std::max(divisorMagnitude, std::abs(b.c[j]));
  const double lead = b.c[b.degree];
  for (int i = a.degree; i >= b.degree; --i) {
    const double quotient = r[i] / lead;
    const int shift = i - b.degree;
    for (int j = 0; j < b.degree; ++j) r[shift + j] -= quotient * b.c[j];
    magnitude = std::max(magnitude, std::abs(quotient) * divisorMagnitude);
  }
  SturmPolynomial result;
  result.degree = b.degree - 1;
  const double noise = 32.0 * kEpsilon * magnitude;
  for (int j = 0; j <= result.degree; ++j) result.c[j] = std::abs(r[j]) <= noise ? 0.0 : -r[j];
  tidy(result, 0.0);
  return result;
}

class SturmChain {
 public:
  // The chain of p (degree at least 1): p, p', then the negated remainders
  // down to a constant, or to the greatest common divisor of p and p' when p
  // has a multiple root.
  explicit SturmChain(const SturmPolynomial &p) {
    f_[0] = p;
    SturmPolynomial derivative;
    derivative.degree = p.degree - 1;
    for (int i = 1; i <= p.degree; ++i) derivative.c[i - 1] = i * p.c[i];
    tidy(derivative, 0.0);
    f_[1] = derivative;
    length_ = 2;
    while (f_[length_ - 1].degree >= 1) {
      const SturmPolynomial next = negatedRemainder(f_[length_ - 2], f_[length_ - 1]);
      if (next.degree < 0) break;
      f_[length_++] = next;
    }
    // The chain four polynomials to a vector, for signChanges().
    lanes_.groups = (length_ + 3) / 4;
    for (int k = 0; k < length_; ++k) {
      const SturmPolynomial &f = f_[k];
      if (k % 4 == 0) lanes_.degrees[k / 4] = f.degree;
      for (int i = 0; i <= f.degree; ++i) lanes_.coefficients[k / 4][i][k % 4] = f.c[i];
    }
  }

  // Sign changes along the chain at t; zeros are skipped. The difference of
  // two counts, V(a) - V(b), is the number of distinct roots in (a, b].
  int signChanges(double t) const {
    double values[kPolynomialLanes];
    evaluatePolynomialLanes(lanes_, t, values);
    unsigned negative = 0, zero = 0;
    for (int k = 0; k < length_; ++k) {
      negative |= static_cast<unsigned>(values[k] < 0.0) << k;
      zero |= static_cast<unsigned>(values[k] == 0.0) << k;
    }
    if (zero == 0) {
      // Neighbours of opposite signs, over the length_ - 1 pairs.
      const unsigned pairs = (1u << (length_ - 1)) - 1u;
      return __builtin_popcount((negative ^ (negative >> 1)) & pairs);
    }
    int changes = 0;
    double last = 0.0;
    for (int k = 0; k < length_; ++k) {
      const double value = values[k];
      if (value == 0.0) continue;
      if (last != 0.0 && (value < 0.0) != (last < 0.0)) ++changes;
      last = value;
    }
    return changes;
  }

  // The sign changes at plus or minus infinity, from the leading
  // coefficients.
  int signChangesAtInfinity(bool positive) const {
    int changes = 0;
    bool lastNegative = false;
    for (int k = 0; k < length_; ++k) {
      const SturmPolynomial &f = f_[k];
      const bool negative = (f.c[f.degree] < 0.0) != (!positive && f.degree % 2 == 1);
      if (k > 0 && negative != lastNegative) ++changes;
      lastNegative = negative;
    }
    return changes;
  }

 private:
  SturmPolynomial f_[kMaxRealRootsDegree + 1];
  int length_ = 0;
  PolynomialLanes lanes_;
};

// Two doubles in one register (SSE2 on x86-64): a value and its bound.
using ValueAndBound = double __attribute__((vector_size(16)));

// The polynomial whose roots are refined, with each coefficient beside its
// absolute value.
struct RootPolynomial : SturmPolynomial {
  ValueAndBound withAbsolute[kMaxRealRootsDegree + 1];
  explicit RootPolynomial(const SturmPolynomial &p) : SturmPolynomial(p) {
    for (int i = 0; i <= degree; ++i) withAbsolute[i] = ValueAndBound{c[i], std::abs(c[i])};
  }
};

// The one root of p in (low, high], where p changes sign, by Newton steps
// that fall back to bisection when a step leaves the bracket or does not
// halve the previous one; they stop once the value is within its rounding
// error of zero. False when p does not change sign there. D is the degree
// of p, a constant so that the Horner steps unroll.
template <int D>
bool refineRootOfDegree(const RootPolynomial &p, double low, double high, double *root) {
  const double atLow = p(low);
  const double atHigh = p(high);
  if (atHigh == 0.0) {
    *root = high;
    return true;
  }
  // A root at `low` itself belongs to the interval on the left; right of
  // it p has the sign opposite to that at `high`.
  if (atLow != 0.0 && (atLow < 0.0) == (atHigh < 0.0)) return false;
  const bool lowNegative = atHigh > 0.0;
  double t = 0.5 * (low + high);
  double previousStep = high - low;
  for (int iteration = 0; iteration < 100; ++iteration) {
    // The value, its slope and a bound on the rounding error of the value:
    // value and bound side by side, the Horner schemes of p at t and of |p|
    // at |t|.
    const ValueAndBound point = {t, std::abs(t)};
    ValueAndBound sums = p.withAbsolute[D];
    double slope = 0.0;
    for (int i = D - 1; i >= 0; --i) {
      slope = slope * t + sums[0];
      sums = sums * point + p.withAbsolute[i];
    }
    const double value = sums[0], magnitude = sums[1];
    // A value within rounding of zero: no step can tell better points apart.
    if (std::abs(value) <= 4.0 * D * kEpsilon * magnitude) break;
    if ((value < 0.0) == lowNegative) {
      low = t;
    } else {
      high = t;
    }
    double next = t - value / slope;
    if (!(next > low && next < high) || std::abs(2.0 * value) > std::abs(previousStep * slope)) {
      next = 0.5 * (low + high);
    }
    previousStep = next - t;
    const bool converged = std::abs(previousStep) <= 2.0 * kEpsilon * std::abs(next) ||
                           high - low <= 2.0 * kEpsilon * std::max(std::abs(low), std::abs(high));
    t = next;
    if (converged) break;
  }
  *root = t;
  return true;
}

using RootRefinement = bool (*)(const RootPolynomial &, double, double, double *);

template <std::size_t... D>
constexpr std::array<RootRefinement, sizeof...(D)> rootRefinements(std::index_sequence<D...>) {
  return {&refineRootOfDegree<static_cast<int>(D)>...};
}

// refineRootOfDegree for each degree up to the largest.
constexpr std::array<RootRefinement, kMaxRealRootsDegree + 1> kRootRefinements =
    rootRefinements(std::make_index_sequence<kMaxRealRootsDegree + 1>());

bool refineRoot(const RootPolynomial &p, double low, double high, double *root) {
  return kRootRefinements[p.degree](p, low, high, root);
}

// The point that splits (low, high]: zero first, the geometric mean where the
// interval spans orders of magnitude (the root bound can be far beyond the
// roots), else the middle.
double splitPoint(double low, double high) {
  if (low < 0.0 && high > 0.0) return 0.0;
  if (low >= 0.0 && high > 16.0 * std::max(low, 1.0)) return std::sqrt(std::max(low, 1.0) * high);
  if (high <= 0.0 && -low > 16.0 * std::max(-high, 1.0)) {
    return -std::sqrt(std::max(-high, 1.0) * -low);
  }
  return 0.5 * (low + high);
}

}  // namespace

int polynomialRealRoots(const double *coefficients, int degree, double *roots) {
  SturmPolynomial p;
  p.degree = std::min(degree, kMaxRealRootsDegree);
  for (int i = 0; i <= p.degree; ++i) {
    if (!std::isfinite(coefficients[i])) return 0;
    p.c[i] = coefficients[i];
  }
  tidy(p, 4.0 * kEpsilon);
  if (p.degree < 1) return 0;
  if (p.degree == 1) {
    roots[0] = -p.c[0] / p.c[1];
    return 1;
  }
  const SturmChain chain(p);
  const RootPolynomial refined(p);
  // Cauchy's bound: every root is below it in magnitude.
  double bound = 0.0;
  for (int i = 0; i < p.degree; ++i) bound = std::max(bound, std::abs(p.c[i]));
  bound = 1.0 + bound / std::abs(p.c[p.degree]);

  struct Interval {
    double low, high;
    int changesLow, changesHigh;
  };
  // Left halves are taken first, so the roots come out in increasing order;
  // the stack never holds more than one interval per level and root.
  Interval stack[64];
  int size = 0;
  stack[size++] = {-bound, bound, chain.signChangesAtInfinity(false),
                   chain.signChangesAtInfinity(true)};
  int count = 0;
  // Far more splits than ten roots need; it only bounds the work on
  // pathological input.
  int splitsLeft = 400;
  while (size > 0 && count < p.degree) {
    const Interval interval = stack[--size];
    const int inside = interval.changesLow - interval.changesHigh;
    if (inside <= 0) continue;
    if (inside == 1) {
      if (refineRoot(refined, interval.low, interval.high, &roots[count])) ++count;
      continue;
    }
    const double width = interval.high - interval.low;
    const double scale = std::max({1.0, std::abs(interval.low), std::abs(interval.high)});
    if (width <= 8.0 * kEpsilon * scale || --splitsLeft < 0 || size + 2 > 64) {
      // Roots closer than rounding can tell apart: one root.
      roots[count++] = 0.5 * (interval.low + interval.high);
      continue;
    }
    const double middle = splitPoint(interval.low, interval.high);
    const int changesMiddle = chain.signChanges(middle);
    stack[size++] = {middle, interval.high, changesMiddle, interval.changesHigh};
    stack[size++] = {interval.low, middle, interval.changesLow, changesMiddle};
  }
  return count;
}

}  // namespace tracker
