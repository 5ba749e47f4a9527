/*
 * Computes the squared reprojection residual of each of n matches, choosing once per process
 * between a scalar loop and the four-wide AVX kernel; both paths apply the same operations in the
 * same order, so their results match bit for bit.
 */
#include "util/sample_consensus/reprojection_residuals.h"

#include "util/cpu_features.h"

namespace theia {

void reprojectionResidualsPortable(const double *R, const double *offset, const double *x,
                                   const double *y, const double *z, const double *u,
                                   const double *v, std::ptrdiff_t n, double *out) {
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double c0 = ((R[0] * x[i] + R[3] * y[i]) + R[6] * z[i]) - offset[0];
    const double c1 = ((R[1] * x[i] + R[4] * y[i]) + R[7] * z[i]) - offset[1];
    // The third row adds the y and z products first and then the x product, unlike rows 0 and 1;
    // changing either grouping changes the rounded result.
    const double c2 = (R[2] * x[i] + (R[5] * y[i] + R[8] * z[i])) - offset[2];
    const double q = 1.0 / c2;
    const double du = c0 * q - u[i], dv = c1 * q - v[i];
    out[i] = du * du + dv * dv;
  }
}

void reprojectionResiduals(const double *R, const double *offset, const double *x, const double *y,
                           const double *z, const double *u, const double *v, std::ptrdiff_t n,
                           double *out) {
  // The function-local static makes the processor check run only on the first call.
  static const bool avx = util::cpuHasAvx();
  if (avx) {
    avx::reprojectionResiduals(R, offset, x, y, z, u, v, n, out);
  } else {
    reprojectionResidualsPortable(R, offset, x, y, z, u, v, n, out);
  }
}

}  // namespace theia
