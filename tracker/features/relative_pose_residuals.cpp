#include "tracker/features/relative_pose_residuals.h"

#include <cstring>
#include <limits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/cpu_features.h"

namespace tracker {
namespace {

// Two doubles in one register: the compiler's generic vectors, SSE2 on
// x86-64 and a pair of scalar operations where there is no vector unit.
using DoublePair = double __attribute__((vector_size(16)));
// Four in one AVX register, only in the functions compiled for AVX or
// AVX-512VL. Values of these types are never passed or returned by value
// (the calling convention of such a function would depend on the target):
// the helpers below take and give them by reference.
using DoubleQuad = double __attribute__((vector_size(32)));

#define ORVANDEL_RESIDUAL_INLINE inline __attribute__((always_inline))

// `value` in every lane: value - 0 is value itself, a negative zero too.
template <typename T>
ORVANDEL_RESIDUAL_INLINE void broadcastInto(T &out, double value) {
  out = value - T{};
}

template <typename T>
ORVANDEL_RESIDUAL_INLINE void loadResidualLanes(T &out, const double *p) {
  std::memcpy(&out, p, sizeof(T));
}

template <typename T>
ORVANDEL_RESIDUAL_INLINE void storeResidualLanes(const T &lanes, double *p) {
  std::memcpy(p, &lanes, sizeof(T));
}

// The entries of the model as scalars, pairs or quads.
template <typename T>
struct LaneModel {
  T r[9], e[9], t[3];
};

// Entry i of a 3x3 matrix read row by row, in the column-major layout.
constexpr int columnMajor(int i) { return i / 3 + 3 * (i % 3); }

// The baseline's model: each entry as value - 0 in every lane.
template <typename T>
ORVANDEL_RESIDUAL_INLINE void broadcastModel(const RelativePoseView &model, LaneModel<T> &out) {
  for (int i = 0; i < 9; ++i) {
    broadcastInto(out.r[i], model.rotation[columnMajor(i)]);
    broadcastInto(out.e[i], model.essential[columnMajor(i)]);
  }
  for (int i = 0; i < 3; ++i) broadcastInto(out.t[i], model.translation[i]);
}

// What decides the residual: the determinant and the two depth numerators
// of the cheirality test, the Sampson denominator and the distance.
template <typename T>
struct ResidualTerms {
  T determinant, firstDepth, secondDepth, denominator, distance;
};

// The terms of one point (T = double) or of two or four at once: the
// operations of the header's expressions, in their order.
template <typename T>
ORVANDEL_RESIDUAL_INLINE void residualTerms(const LaneModel<T> &m, const T &x, const T &y,
                                            const T &u, const T &v, const T &secondNorm,
                                            ResidualTerms<T> &out) {
  const T *r = m.r, *e = m.e, *t = m.t;
  // Cheirality: with a = R p and b = q the depths of d2 b = d1 a + t in the
  // least-squares sense solve [a.a, -a.b; -a.b, b.b] (d1, d2) = (-a.t, b.t);
  // their signs are those of the numerators of Cramer's rule, the
  // determinant being positive.
  const T a0 = (r[0] * x + r[1] * y) + r[2];
  const T a1 = (r[3] * x + r[4] * y) + r[5];
  const T a2 = r[6] * x + (r[7] * y + r[8]);
  const T aa = (a0 * a0 + a1 * a1) + a2 * a2;
  const T bb = secondNorm;
  const T ab = (a0 * u + a1 * v) + a2;
  const T at = (t[0] * a0 + t[1] * a1) + t[2] * a2;
  const T bt = (t[0] * u + t[1] * v) + t[2];
  const T l0 = (e[0] * x + e[1] * y) + e[2];
  const T l1 = (e[3] * x + e[4] * y) + e[5];
  const T l2 = e[6] * x + (e[7] * y + e[8]);
  const T m0 = (e[0] * u + e[3] * v) + e[6];
  const T m1 = (e[1] * u + e[4] * v) + e[7];
  const T numerator = (u * l0 + v * l1) + l2;
  const T denominator = (l0 * l0 + l1 * l1) + (m0 * m0 + m1 * m1);
  out.determinant = aa * bb - ab * ab;
  out.firstDepth = ab * bt - bb * at;
  out.secondDepth = aa * bt - ab * at;
  out.denominator = denominator;
  out.distance = numerator * numerator / denominator;
}

// The distance where |determinant| >= 1e-14 and the depth numerators and
// the denominator are positive, else the largest double; NaN fails every
// test. Without a branch.
template <typename T>
ORVANDEL_RESIDUAL_INLINE void selectResidual(const ResidualTerms<T> &terms, T &residual) {
  const auto valid = ((terms.determinant >= 1e-14) | (terms.determinant <= -1e-14)) &
                     (terms.firstDepth > 0.0) & (terms.secondDepth > 0.0) &
                     (terms.denominator > 0.0);
  T invalid;
  broadcastInto(invalid, std::numeric_limits<double>::max());
  residual = valid ? terms.distance : invalid;
}

#if defined(__x86_64__)
// The same tests on quads with AVX-512VL, as mask registers: the generic
// vectors' lane masks would need AVX-512DQ with that set enabled, and without
// it the compiler takes the comparisons one lane at a time.
__attribute__((target("avx512f,avx512vl"))) ORVANDEL_RESIDUAL_INLINE void selectResidualMasked(
    const ResidualTerms<DoubleQuad> &terms, DoubleQuad &residual) {
  const __m256d zero = _mm256_setzero_pd();
  const __mmask8 large = _mm256_cmp_pd_mask(terms.determinant, _mm256_set1_pd(1e-14), _CMP_GE_OQ) |
                         _mm256_cmp_pd_mask(terms.determinant, _mm256_set1_pd(-1e-14), _CMP_LE_OQ);
  const __mmask8 valid = large & _mm256_cmp_pd_mask(terms.firstDepth, zero, _CMP_GT_OQ) &
                         _mm256_cmp_pd_mask(terms.secondDepth, zero, _CMP_GT_OQ) &
                         _mm256_cmp_pd_mask(terms.denominator, zero, _CMP_GT_OQ);
  residual = _mm256_mask_blend_pd(valid, _mm256_set1_pd(std::numeric_limits<double>::max()),
                                  terms.distance);
}
#endif

template <typename T>
ORVANDEL_RESIDUAL_INLINE void residualLanes(const LaneModel<T> &model, const double *x,
                                            const double *y, const double *u, const double *v,
                                            const double *norms, double *residuals) {
  T lanes[5], residual;
  loadResidualLanes(lanes[0], x);
  loadResidualLanes(lanes[1], y);
  loadResidualLanes(lanes[2], u);
  loadResidualLanes(lanes[3], v);
  loadResidualLanes(lanes[4], norms);
  ResidualTerms<T> terms;
  residualTerms(model, lanes[0], lanes[1], lanes[2], lanes[3], lanes[4], terms);
  selectResidual(terms, residual);
  storeResidualLanes(residual, residuals);
}

// The points from `begin` on, `Width` at a time while a whole group is
// left; returns where that stopped.
template <typename T, std::size_t Width>
ORVANDEL_RESIDUAL_INLINE std::size_t residualGroups(const LaneModel<T> &lanes, const double *x,
                                                    const double *y, const double *u,
                                                    const double *v, const double *norms,
                                                    std::size_t begin, std::size_t n,
                                                    double *residuals) {
  std::size_t i = begin;
  for (; i + Width <= n; i += Width) {
    residualLanes(lanes, x + i, y + i, u + i, v + i, norms + i, residuals + i);
  }
  return i;
}

// The rest from `begin`: pairs, then the last of an odd rest alone.
void pairsAndSingle(const RelativePoseView &model, const double *x, const double *y,
                    const double *u, const double *v, const double *norms, std::size_t begin,
                    std::size_t n, double *residuals) {
  std::size_t i = begin;
  if (i + 2 <= n) {
    LaneModel<DoublePair> pairs;
    broadcastModel(model, pairs);
    i = residualGroups<DoublePair, 2>(pairs, x, y, u, v, norms, i, n, residuals);
  }
  if (i < n) {
    LaneModel<double> single;
    broadcastModel(model, single);
    residualGroups<double, 1>(single, x, y, u, v, norms, i, n, residuals);
  }
}

#if defined(__x86_64__)
// The residuals of the first multiple of four of n points, four at a time;
// returns that multiple.
__attribute__((target("avx"))) std::size_t quadsAvx(const RelativePoseView &model, const double *x,
                                                    const double *y, const double *u,
                                                    const double *v, const double *norms,
                                                    std::size_t n, double *residuals) {
  if (n < 4) return 0;
  // A register broadcast gives the bits of value - 0 (which leaves every
  // value but a signalling NaN as it is). Built lane by lane, the entries
  // were paired into 16-byte halves and stored as such, and the first
  // 32-byte loads of them waited on those stores at every call.
  LaneModel<DoubleQuad> lanes;
  for (int i = 0; i < 9; ++i) {
    lanes.r[i] = _mm256_set1_pd(model.rotation[columnMajor(i)]);
    lanes.e[i] = _mm256_set1_pd(model.essential[columnMajor(i)]);
  }
  for (int i = 0; i < 3; ++i) lanes.t[i] = _mm256_set1_pd(model.translation[i]);
  return residualGroups<DoubleQuad, 4>(lanes, x, y, u, v, norms, 0, n, residuals);
}

// The quads with AVX-512VL: its 32 registers hold the model's 21 broadcast
// entries, the inputs and most intermediate values, where the sixteen of AVX
// made every step reload about twenty spilled entries from the stack. Groups
// of eight in 512-bit registers scored a block a little faster on their own,
// but the stereo frame-set runs measured the stage slower with them: this
// stage would wake the upper halves of the 512-bit units for a few blocks.
__attribute__((target("avx512f,avx512vl"))) std::size_t quadsAvx512Vl(
    const RelativePoseView &model, const double *x, const double *y, const double *u,
    const double *v, const double *norms, std::size_t n, double *residuals) {
  if (n < 4) return 0;
  LaneModel<DoubleQuad> lanes;
  for (int i = 0; i < 9; ++i) {
    lanes.r[i] = _mm256_set1_pd(model.rotation[columnMajor(i)]);
    lanes.e[i] = _mm256_set1_pd(model.essential[columnMajor(i)]);
  }
  for (int i = 0; i < 3; ++i) lanes.t[i] = _mm256_set1_pd(model.translation[i]);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    DoubleQuad in[5], residual;
    loadResidualLanes(in[0], x + i);
    loadResidualLanes(in[1], y + i);
    loadResidualLanes(in[2], u + i);
    loadResidualLanes(in[3], v + i);
    loadResidualLanes(in[4], norms + i);
    ResidualTerms<DoubleQuad> terms;
    residualTerms(lanes, in[0], in[1], in[2], in[3], in[4], terms);
    selectResidualMasked(terms, residual);
    storeResidualLanes(residual, residuals + i);
  }
  return i;
}
#endif

#undef ORVANDEL_RESIDUAL_INLINE

}  // namespace

void relativePoseResiduals(const RelativePoseView &model, const double *x, const double *y,
                           const double *u, const double *v, const double *norms, std::size_t n,
                           double *residuals) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (util::cpuHasAvx512Vl()) {
    i = quadsAvx512Vl(model, x, y, u, v, norms, n, residuals);
  } else if (util::cpuHasAvx()) {
    i = quadsAvx(model, x, y, u, v, norms, n, residuals);
  }
#endif
  pairsAndSingle(model, x, y, u, v, norms, i, n, residuals);
}

bool relativePoseResidualsAvx512Vl(const RelativePoseView &model, const double *x, const double *y,
                                   const double *u, const double *v, const double *norms,
                                   std::size_t n, double *residuals) {
#if defined(__x86_64__)
  if (!util::cpuHasAvx512Vl()) return false;
  const std::size_t i = quadsAvx512Vl(model, x, y, u, v, norms, n, residuals);
  pairsAndSingle(model, x, y, u, v, norms, i, n, residuals);
  return true;
#else
  (void)model, (void)x, (void)y, (void)u, (void)v, (void)norms, (void)n, (void)residuals;
  return false;
#endif
}

bool relativePoseResidualsAvx(const RelativePoseView &model, const double *x, const double *y,
                              const double *u, const double *v, const double *norms, std::size_t n,
                              double *residuals) {
#if defined(__x86_64__)
  if (!util::cpuHasAvx()) return false;
  const std::size_t i = quadsAvx(model, x, y, u, v, norms, n, residuals);
  pairsAndSingle(model, x, y, u, v, norms, i, n, residuals);
  return true;
#else
  (void)model, (void)x, (void)y, (void)u, (void)v, (void)norms, (void)n, (void)residuals;
  return false;
#endif
}

void relativePoseResidualsBaseline(const RelativePoseView &model, const double *x, const double *y,
                                   const double *u, const double *v, const double *norms,
                                   std::size_t n, double *residuals) {
  pairsAndSingle(model, x, y, u, v, norms, 0, n, residuals);
}

}  // namespace tracker
