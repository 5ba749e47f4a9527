#ifndef ORVANDEL_TRACKER_FEATURES_RELATIVE_POSE_RESIDUALS_H_
#define ORVANDEL_TRACKER_FEATURES_RELATIVE_POSE_RESIDUALS_H_

// The residuals of the five-point estimator's models on its prepared
// correspondences p = (x, y, 1), q = (u, v, 1): the squared Sampson distance
// (q^T E p)^2 over the squared first two entries of E p and E^T q, or the
// largest double when the point is not in front of both cameras of (R, t)
// (the signs of the depths of d2 q = d1 R p + t by Cramer's numerators, a
// determinant within 1e-14 of zero rejected) or the denominator is not
// positive. Every point takes the same operations in the same order whether
// it is scored alone, in a pair or in a quad (AVX or AVX-512VL), so all
// give the same bits:
//   a_i = (R_i0 x + R_i1 y) + R_i2 for i = 0, 1, a_2 = R_20 x + (R_21 y + R_22),
//   aa = (a0 a0 + a1 a1) + a2 a2, ab = (a0 u + a1 v) + a2,
//   at = (t0 a0 + t1 a1) + t2 a2, bt = (t0 u + t1 v) + t2,
//   l_i = (E_i0 x + E_i1 y) + E_i2 for i = 0, 1, l_2 = E_20 x + (E_21 y + E_22),
//   m_j = (E_0j u + E_1j v) + E_2j for j = 0, 1,
//   residual = ((u l0 + v l1) + l2)^2 / ((l0 l0 + l1 l1) + (m0 m0 + m1 m1))
// with the squared norm bb of q given by the caller.

#include <cstddef>

namespace tracker {

// The model the residuals read, where its owner keeps it: R and E as 3x3
// column-major matrices (Eigen's layout), t as three entries.
struct RelativePoseView {
  const double *rotation;
  const double *essential;
  const double *translation;
};

// residuals[i] for the n points (x[i], y[i]), (u[i], v[i]) with norms[i] the
// squared norm of (u[i], v[i], 1): in quads where util::cpuHasAvx512Vl() or
// util::cpuHasAvx() holds, then in pairs, the last of an odd rest alone.
void relativePoseResiduals(const RelativePoseView &model, const double *x, const double *y,
                           const double *u, const double *v, const double *norms, std::size_t n,
                           double *residuals);

// The same through the quads of one instruction set only where the
// processor has it (false and nothing written otherwise), and through the
// baseline's pairs and singles alone: the references of the tests.
bool relativePoseResidualsAvx512Vl(const RelativePoseView &model, const double *x, const double *y,
                                   const double *u, const double *v, const double *norms,
                                   std::size_t n, double *residuals);
bool relativePoseResidualsAvx(const RelativePoseView &model, const double *x, const double *y,
                              const double *u, const double *v, const double *norms, std::size_t n,
                              double *residuals);
void relativePoseResidualsBaseline(const RelativePoseView &model, const double *x, const double *y,
                                   const double *u, const double *v, const double *norms,
                                   std::size_t n, double *residuals);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_RELATIVE_POSE_RESIDUALS_H_
