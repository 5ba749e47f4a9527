#ifndef ORVANDEL_SLAM_OPTIMIZATION_DEPTH_JACOBIAN_AVX2_H_
#define ORVANDEL_SLAM_OPTIMIZATION_DEPTH_JACOBIAN_AVX2_H_

// The Jacobian products of the reprojection residual with depth on
// processors with AVX2: a row of each 3×3 product in one vector, the three
// terms of every entry added in the order the scalar products of the
// baseline (SSE2) build add them, multiplications and additions apart (no
// fused multiply-add); both give the same bits, which the residual test
// holds. Only this function is compiled for AVX2 (a function attribute, not
// a file-wide flag); callers check depthJacobianAvx2Available() first.

namespace slam {
namespace optimization {

bool depthJacobianAvx2Available();

#if defined(__x86_64__)
// With G = ((W·E)·A)·Rₑ: J₀ = −G·Rᵀ and J₂ = G·Rᵀ (row-major 3×3) and
// J₁ = G·D (row-major 3×4, D then given), each written when not null. W, E,
// A, Rₑ are row-major 3×3, R column-major 3×3 (its columns are the rows of
// Rᵀ), D row-major 3×4.
void depthJacobiansAvx2(const double *w, const double *e, const double *a, const double *extrinsic,
                        const double *rotation, const double *d, double *j0, double *j1,
                        double *j2);
#endif

}  // namespace optimization
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_DEPTH_JACOBIAN_AVX2_H_
