#ifndef ORVANDEL_UTIL_CHI_SQUARE_H_
#define ORVANDEL_UTIL_CHI_SQUARE_H_

#include <cstddef>

namespace util {

// Degrees of freedom covered by the constant table.
constexpr std::size_t kChiSquare95TableMax = 200;

// The 95 % quantile of the chi-square distribution with the given degrees of
// freedom: the x with P(X <= x) = 0.95. Used to gate measurements: a squared
// Mahalanobis distance above the entry for the measurement's dimension marks an
// outlier. 0 degrees of freedom give 0.0. Up to 200 the value comes from a
// constant table; above it the quantile is computed, never read past the table.
double chiSquare95(std::size_t degreesOfFreedom);

}  // namespace util

#endif  // ORVANDEL_UTIL_CHI_SQUARE_H_
