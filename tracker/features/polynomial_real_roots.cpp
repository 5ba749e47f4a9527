#include "tracker/features/polynomial_real_roots.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tracker/features/polynomial_lanes.h"
#include "tracker/features/root_refinement_lanes.h"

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

// The number of set bits, by sums of neighbouring bit fields: the baseline
// has no population-count instruction, and the compiler's builtin would call
// a library function for each count.
int bitCount(unsigned x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0fu;
  return static_cast<int>((x * 0x01010101u) >> 24);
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
    LaneSigns signs;
    evaluatePolynomialLanes(lanes_, t, values, &signs);
    // Lanes past the chain hold zeros.
    const unsigned chain = (1u << length_) - 1u;
    if ((signs.zero & chain) == 0) {
      // Neighbours of opposite signs, over the length_ - 1 pairs.
      const unsigned pairs = chain >> 1;
      return bitCount((signs.negative ^ (signs.negative >> 1)) & pairs);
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

struct SearchInterval {
  double low, high;
  int changesLow, changesHigh;
};

// The brackets of isolated roots waiting for refinement and their places in
// the list of roots.
class PendingRoots {
 public:
  void add(double low, double high, int place) {
    low_[size_] = low;
    high_[size_] = high;
    place_[size_] = place;
    ++size_;
  }

  // Refines the roots into their places of roots[0, count), four at a time,
  // and closes the gaps of those that fail, keeping the order of the others.
  // Returns the number that failed.
  int refine(const double *c, const double *magnitudes, int degree, double *roots, int count) {
    if (size_ == 0) return 0;
    bool found[kMaxRealRootsDegree];
    double refined[kMaxRealRootsDegree];
    for (int k = 0; k < size_; k += kRootLanes) {
      refineRootsInLanes(c, magnitudes, degree, low_ + k, high_ + k,
                         std::min(kRootLanes, size_ - k), refined + k, found + k);
    }
    for (int k = 0; k < size_; ++k) {
      if (found[k]) roots[place_[k]] = refined[k];
    }
    int failed = 0, next = 0, kept = 0;
    for (int slot = 0; slot < count; ++slot) {
      if (next < size_ && place_[next] == slot) {
        if (!found[next++]) {
          ++failed;
          continue;
        }
      }
      roots[kept++] = roots[slot];
    }
    return failed;
  }

 private:
  double low_[kMaxRealRootsDegree], high_[kMaxRealRootsDegree];
  int place_[kMaxRealRootsDegree];
  int size_ = 0;
};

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
  double magnitudes[kMaxRealRootsDegree + 1];
  for (int i = 0; i <= p.degree; ++i) magnitudes[i] = std::abs(p.c[i]);
  // Cauchy's bound: every root is below it in magnitude.
  double bound = 0.0;
  for (int i = 0; i < p.degree; ++i) bound = std::max(bound, std::abs(p.c[i]));
  bound = 1.0 + bound / std::abs(p.c[p.degree]);

  // Left halves are taken first, so the roots come out in increasing order;
  // the stack never holds more than one interval per level and root.
  SearchInterval stack[64];
  int size = 0;
  stack[size++] = {-bound, bound, chain.signChangesAtInfinity(false),
                   chain.signChangesAtInfinity(true)};
  // Far more splits than ten roots need; it only bounds the work on
  // pathological input.
  int splitsLeft = 400;
  // The isolated roots are refined together once the search has found them
  // (see root_refinement_lanes.h); until then `count` holds their places in
  // `roots`. A refinement that fails frees its place, and the search goes on
  // where it stopped, as it would have had the root been refined at once.
  int count = 0;
  for (;;) {
    PendingRoots pending;
    while (size > 0 && count < p.degree) {
      const SearchInterval interval = stack[--size];
      const int inside = interval.changesLow - interval.changesHigh;
      if (inside <= 0) continue;
      if (inside == 1) {
        pending.add(interval.low, interval.high, count++);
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
    const int failed = pending.refine(p.c, magnitudes, p.degree, roots, count);
    count -= failed;
    if (failed == 0 || size == 0) break;
  }
  return count;
}

}  // namespace tracker
