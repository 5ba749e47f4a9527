#ifndef ORVANDEL_ODOMETRY_FILTER_GATE_STATISTIC_H_
#define ORVANDEL_ODOMETRY_FILTER_GATE_STATISTIC_H_

// The quick form of the chi-square gate's statistic y' S^-1 y with
// S = H P H' + v I, through a plain Cholesky factor S = L L': the statistic
// is |L^-1 y|^2. It rounds differently from the pivoted LDLT the gate
// decides with, so the gate takes it only where the two cannot disagree
// (see EKFImplementation::chiSquareGate). The AVX path forms every entry
// with the same operations in the same order as the portable one (no fused
// multiply-add), so the value does not depend on the processor.

#include <cstddef>
#include <vector>

namespace odometry {

// y' (HPH + v I)^-1 y for the symmetric m x m HPH (column stride ld; its
// lower triangle is read) into `value`. False when HPH + v I is not
// numerically positive definite or a value on the way is not finite; `value`
// is then left as it was. Throws std::invalid_argument when m (m + 1) does
// not fit a std::ptrdiff_t. `work` keeps the factor's storage from call to call.
bool isotropicGateStatistic(const double *HPH, std::ptrdiff_t ld, std::ptrdiff_t m, double v,
                            const double *y, std::vector<double> &work, double &value);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_GATE_STATISTIC_H_
