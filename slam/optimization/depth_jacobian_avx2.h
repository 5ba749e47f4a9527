#ifndef ORVANDEL_SLAM_OPTIMIZATION_DEPTH_JACOBIAN_AVX2_H_
#define ORVANDEL_SLAM_OPTIMIZATION_DEPTH_JACOBIAN_AVX2_H_

// The Jacobian products of the reprojection residual with depth on
// processors with AVX2: a row of each 3×3 product in one vector, every entry
// summed over the inner index in order (first two products, then the third),
// multiplications and additions apart (no fused multiply-add), as the scalar
// products do; both give the same bits. Only this function is compiled for
// AVX2 (a function attribute, not a file-wide flag); callers check
// depthJacobianAvx2Available() first.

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
