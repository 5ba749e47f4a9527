#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_REPROJECTION_RESIDUALS_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_REPROJECTION_RESIDUALS_H_

// Squared reprojection errors of world points under a pose, in normalised
// image coordinates, for a run of matches kept as separate coordinate arrays:
// the inner loop of scoring an absolute-pose hypothesis in RANSAC. A second
// path for processors that run AVX scores four matches per operation with the
// same operations in the same order, so both give the same bits.

#include <cstddef>

namespace theia {

// For i < n, with X = (x[i], y[i], z[i]) and R column-major (R[3 k + row]):
//   c_row = ((R(row, 0) x + R(row, 1) y) + R(row, 2) z) - offset[row] for
//   rows 0 and 1, c_2 = (R(2, 0) x + (R(2, 1) y + R(2, 2) z)) - offset[2],
//   q = 1 / c_2, du = c_0 q - u[i], dv = c_1 q - v[i],
//   out[i] = du du + dv dv.
// These are the operations, in this order, of the Eigen expression it
// replaces in this build (SSE2): a 3 x 3 times 3 x n product, whose first two
// rows Eigen sums as one packet term by term and whose third row it sums as
// a reduction that pairs the last two terms, then the offset subtracted
// column-wise, the inverse of the third row and the squared differences.
void reprojectionResiduals(const double *R, const double *offset, const double *x, const double *y,
                           const double *z, const double *u, const double *v, std::ptrdiff_t n,
                           double *out);

// The portable path on its own (the tests compare both paths).
void reprojectionResidualsPortable(const double *R, const double *offset, const double *x,
                                   const double *y, const double *z, const double *u,
                                   const double *v, std::ptrdiff_t n, double *out);

namespace avx {
// The AVX path. Call only where util::cpuHasAvx() holds.
void reprojectionResiduals(const double *R, const double *offset, const double *x, const double *y,
                           const double *z, const double *u, const double *v, std::ptrdiff_t n,
                           double *out);
}  // namespace avx

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_REPROJECTION_RESIDUALS_H_
