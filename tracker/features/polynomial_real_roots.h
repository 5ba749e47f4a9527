#ifndef ORVANDEL_TRACKER_FEATURES_POLYNOMIAL_REAL_ROOTS_H_
#define ORVANDEL_TRACKER_FEATURES_POLYNOMIAL_REAL_ROOTS_H_

// The real roots of a univariate polynomial of low degree, without the
// complex ones: a Sturm sequence counts the distinct real roots in an
// interval, bisection separates them, and a bracketed Newton iteration
// refines each one to full precision. For the few real roots among the ten of
// the five-point problem this costs a fraction of the eigenvalues of a
// companion or action matrix, which find every complex root too.

namespace tracker {

constexpr int kMaxRealRootsDegree = 10;

// coefficients[i] multiplies t^i, for i = 0 .. degree (at most
// kMaxRealRootsDegree). Writes the distinct real roots in increasing order
// into `roots` (room for `degree` of them) and returns their count. Leading
// coefficients that are negligible against the others lower the degree; a
// root of even multiplicity, where the polynomial does not change sign, may be
// missed. Non-finite coefficients have no roots.
int polynomialRealRoots(const double *coefficients, int degree, double *roots);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_POLYNOMIAL_REAL_ROOTS_H_
