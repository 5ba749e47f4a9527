#include "tracker/features/jacobi_svd3.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/cpu_features.h"

namespace tracker {
namespace {

// The plane rotation (c, s): it maps the pair (x, y) to (c x + s y, -s x + c y).
struct PlaneRotation {
  float c = 1.0f, s = 0.0f;
};

// Rows p and q of the column-major 3x3 `m` rotated; the identity (1, 0) is
// skipped, so that it leaves even the signs of zeros alone.
void rotateRows(float *m, int p, int q, const PlaneRotation &r) {
  if (r.c == 1.0f && r.s == 0.0f) return;
  for (int i = 0; i < 3; ++i) {
    const float x = m[p + 3 * i], y = m[q + 3 * i];
    m[p + 3 * i] = r.c * x + r.s * y;
    m[q + 3 * i] = -r.s * x + r.c * y;
  }
}

// Columns p and q rotated by the transpose of `r`, as M J multiplies them.
void rotateColumns(float *m, int p, int q, const PlaneRotation &r) {
  const PlaneRotation t = {r.c, -r.s};
  if (t.c == 1.0f && t.s == 0.0f) return;
  for (int i = 0; i < 3; ++i) {
    const float x = m[i + 3 * p], y = m[i + 3 * q];
    m[i + 3 * p] = t.c * x + t.s * y;
    m[i + 3 * q] = -t.s * x + t.c * y;
  }
}

// The rotation that makes the symmetric [x y; y z] diagonal.
PlaneRotation symmetricJacobi(float x, float y, float z) {
  const float denominator = 2.0f * std::abs(y);
  if (denominator < std::numeric_limits<float>::min()) return {1.0f, 0.0f};
  const float tau = (x - z) / denominator;
  const float w = std::sqrt(tau * tau + 1.0f);
  const float t = tau > 0.0f ? 1.0f / (tau + w) : 1.0f / (tau - w);
  const float signT = t > 0.0f ? 1.0f : -1.0f;
  const float n = 1.0f / std::sqrt(t * t + 1.0f);
  return {n, -signT * (y / std::abs(y)) * std::abs(t) * n};
}

// The left and right rotations that make the 2x2 block (p, q) of the
// column-major `m` diagonal: one that makes it symmetric, then the symmetric
// Jacobi rotation.
void twoByTwoSvd(const float *m, int p, int q, PlaneRotation *left, PlaneRotation *right) {
  float b00 = m[p + 3 * p], b01 = m[p + 3 * q], b10 = m[q + 3 * p], b11 = m[q + 3 * q];
  PlaneRotation symmetrize;
  const float t = b00 + b11;
  const float d = b10 - b01;
  if (!(std::abs(d) < std::numeric_limits<float>::min())) {
    const float u = t / d;
    const float root = std::sqrt(1.0f + u * u);
    symmetrize = {u / root, 1.0f / root};
  }
  if (!(symmetrize.c == 1.0f && symmetrize.s == 0.0f)) {
    const float x0 = b00, y0 = b10, x1 = b01, y1 = b11;
    b00 = symmetrize.c * x0 + symmetrize.s * y0;
    b10 = -symmetrize.s * x0 + symmetrize.c * y0;
    b01 = symmetrize.c * x1 + symmetrize.s * y1;
    b11 = -symmetrize.s * x1 + symmetrize.c * y1;
  }
  *right = symmetricJacobi(b00, b01, b11);
  // left = symmetrize times the transpose of right.
  const float rc = right->c, rs = -right->s;
  *left = {symmetrize.c * rc - symmetrize.s * rs, symmetrize.c * rs + symmetrize.s * rc};
}

void setIdentity(float *m) {
  for (int i = 0; i < 9; ++i) m[i] = i % 4 == 0 ? 1.0f : 0.0f;
}

// Rounding limit of the sweeps: they stop at twice the epsilon (and treat
// denormals as zero).
constexpr float kPrecision = 2.0f * std::numeric_limits<float>::epsilon();

// The largest magnitude of the nine entries, which scales them to at most
// one against over- and underflow (one for the zero matrix). False when an
// entry is not finite.
bool largestMagnitude(const float *matrix, float *scale) {
  *scale = 0.0f;
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(matrix[i])) return false;
    *scale = std::max(*scale, std::abs(matrix[i]));
  }
  if (*scale == 0.0f) *scale = 1.0f;
  return true;
}

// After the sweeps, from the diagonal of the scaled work matrix: positive
// singular values (a negative diagonal entry flips its column of U), then
// decreasing order, the first of equal values first, zeros staying where
// they are. Inlined, so that the AVX kernel's copy is compiled for AVX too: a
// call into the baseline's SSE code from there cost more than the sweeps.
inline __attribute__((always_inline)) void signsAndOrder(const float diagonal[3], float scale,
                                                         float *u, float *v) {
  float singular[3];
  for (int i = 0; i < 3; ++i) {
    const float a = diagonal[i];
    singular[i] = std::abs(a);
    if (a < 0.0f) {
      for (int r = 0; r < 3; ++r) u[r + 3 * i] = -u[r + 3 * i];
    }
  }
  for (float &s : singular) s *= scale;
  for (int i = 0; i < 3; ++i) {
    int position = i;
    for (int k = i + 1; k < 3; ++k) {
      if (singular[k] > singular[position]) position = k;
    }
    if (singular[position] == 0.0f) break;
    if (position != i) {
      std::swap(singular[i], singular[position]);
      for (int r = 0; r < 3; ++r) {
        std::swap(u[r + 3 * i], u[r + 3 * position]);
        std::swap(v[r + 3 * i], v[r + 3 * position]);
      }
    }
  }
}

#if defined(__x86_64__)
constexpr int kLanes = 8;

#define ORVANDEL_SVD_INLINE inline __attribute__((always_inline, target("avx")))

// Eight floats; the helpers below mirror the scalar steps lane by lane.
// Comparisons give all-ones lanes where they hold.
ORVANDEL_SVD_INLINE __m256 splat(float value) { return _mm256_set1_ps(value); }
ORVANDEL_SVD_INLINE __m256 negate(__m256 a) { return _mm256_xor_ps(a, splat(-0.0f)); }
ORVANDEL_SVD_INLINE __m256 magnitude(__m256 a) { return _mm256_andnot_ps(splat(-0.0f), a); }
ORVANDEL_SVD_INLINE __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
ORVANDEL_SVD_INLINE __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
ORVANDEL_SVD_INLINE __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
ORVANDEL_SVD_INLINE __m256 div(__m256 a, __m256 b) { return _mm256_div_ps(a, b); }
// b where `mask`, else a.
ORVANDEL_SVD_INLINE __m256 select(__m256 a, __m256 b, __m256 mask) {
  return _mm256_blendv_ps(a, b, mask);
}
// std::max(a, b) for numbers: b when a < b, else a.
ORVANDEL_SVD_INLINE __m256 maximum(__m256 a, __m256 b) {
  return select(a, b, _mm256_cmp_ps(a, b, _CMP_LT_OQ));
}
// The lanes where the rotation (c, s) is not the identity (1, 0).
ORVANDEL_SVD_INLINE __m256 notIdentity(__m256 c, __m256 s) {
  return _mm256_or_ps(_mm256_cmp_ps(c, splat(1.0f), _CMP_NEQ_UQ),
                      _mm256_cmp_ps(s, splat(0.0f), _CMP_NEQ_UQ));
}

// rotateRows() in the lanes of `apply`.
ORVANDEL_SVD_INLINE void rotateRowLanes(__m256 *m, int p, int q, __m256 c, __m256 s, __m256 apply) {
  apply = _mm256_and_ps(apply, notIdentity(c, s));
  for (int i = 0; i < 3; ++i) {
    const __m256 x = m[p + 3 * i], y = m[q + 3 * i];
    m[p + 3 * i] = select(x, add(mul(c, x), mul(s, y)), apply);
    m[q + 3 * i] = select(y, add(mul(negate(s), x), mul(c, y)), apply);
  }
}

// rotateColumns() in the lanes of `apply`: by the transpose of (c, s).
ORVANDEL_SVD_INLINE void rotateColumnLanes(__m256 *m, int p, int q, __m256 c, __m256 s,
                                           __m256 apply) {
  const __m256 ts = negate(s);
  apply = _mm256_and_ps(apply, notIdentity(c, ts));
  for (int i = 0; i < 3; ++i) {
    const __m256 x = m[i + 3 * p], y = m[i + 3 * q];
    m[i + 3 * p] = select(x, add(mul(c, x), mul(ts, y)), apply);
    m[i + 3 * q] = select(y, add(mul(negate(ts), x), mul(c, y)), apply);
  }
}

// symmetricJacobi() lane by lane.
ORVANDEL_SVD_INLINE void symmetricJacobiLanes(__m256 x, __m256 y, __m256 z, __m256 &c, __m256 &s) {
  const __m256 one = splat(1.0f);
  const __m256 denominator = mul(splat(2.0f), magnitude(y));
  const __m256 rotates =
      _mm256_cmp_ps(denominator, splat(std::numeric_limits<float>::min()), _CMP_NLT_UQ);
  const __m256 tau = div(sub(x, z), denominator);
  const __m256 w = _mm256_sqrt_ps(add(mul(tau, tau), one));
  const __m256 positiveTau = _mm256_cmp_ps(tau, splat(0.0f), _CMP_GT_OQ);
  const __m256 t = select(div(one, sub(tau, w)), div(one, add(tau, w)), positiveTau);
  const __m256 signT = select(splat(-1.0f), one, _mm256_cmp_ps(t, splat(0.0f), _CMP_GT_OQ));
  const __m256 n = div(one, _mm256_sqrt_ps(add(mul(t, t), one)));
  const __m256 sine = mul(mul(mul(negate(signT), div(y, magnitude(y))), magnitude(t)), n);
  c = select(one, n, rotates);
  s = select(splat(0.0f), sine, rotates);
}

// twoByTwoSvd() lane by lane.
ORVANDEL_SVD_INLINE void twoByTwoSvdLanes(const __m256 *m, int p, int q, __m256 &leftC,
                                          __m256 &leftS, __m256 &rightC, __m256 &rightS) {
  __m256 b00 = m[p + 3 * p], b01 = m[p + 3 * q], b10 = m[q + 3 * p], b11 = m[q + 3 * q];
  const __m256 t = add(b00, b11);
  const __m256 d = sub(b10, b01);
  const __m256 symmetrizes =
      _mm256_cmp_ps(magnitude(d), splat(std::numeric_limits<float>::min()), _CMP_NLT_UQ);
  const __m256 u = div(t, d);
  const __m256 root = _mm256_sqrt_ps(add(splat(1.0f), mul(u, u)));
  const __m256 symC = select(splat(1.0f), div(u, root), symmetrizes);
  const __m256 symS = select(splat(0.0f), div(splat(1.0f), root), symmetrizes);
  const __m256 apply = notIdentity(symC, symS);
  const __m256 x0 = b00, y0 = b10, x1 = b01, y1 = b11;
  b00 = select(b00, add(mul(symC, x0), mul(symS, y0)), apply);
  b10 = select(b10, add(mul(negate(symS), x0), mul(symC, y0)), apply);
  b01 = select(b01, add(mul(symC, x1), mul(symS, y1)), apply);
  b11 = select(b11, add(mul(negate(symS), x1), mul(symC, y1)), apply);
  symmetricJacobiLanes(b00, b01, b11, rightC, rightS);
  const __m256 rc = rightC, rs = negate(rightS);
  leftC = sub(mul(symC, rc), mul(symS, rs));
  leftS = add(mul(symC, rs), mul(symS, rc));
}

// The sweeps of jacobiSvd3() for eight matrices at once, each lane taking
// the scalar steps: a pair is rotated in the lanes where its off-diagonal
// entries exceed the threshold, and the sweeps go on while any lane rotated
// (a lane whose sweep rotated nothing is finished: its next sweeps rotate
// nothing either). The signs and the order are then settled per matrix.
// False, with nothing written, when an entry is not finite.
ORVANDEL_SVD_INLINE bool eightSvds(const float *matrices, float *uOut, float *vOut) {
  float scales[kLanes];
  for (int k = 0; k < kLanes; ++k) {
    if (!largestMagnitude(matrices + 9 * k, &scales[k])) return false;
  }
  const __m256 scale = _mm256_loadu_ps(scales);
  __m256 work[9], u[9], v[9];
  for (int i = 0; i < 9; ++i) {
    const float *m = matrices + i;
    // Built in registers: eight scalar stores read back as one vector would
    // wait for the stores to retire.
    const __m256 entries = _mm256_setr_ps(m[0], m[9], m[18], m[27], m[36], m[45], m[54], m[63]);
    work[i] = div(entries, scale);
    u[i] = v[i] = splat(i % 4 == 0 ? 1.0f : 0.0f);
  }
  const __m256 precision = splat(kPrecision);
  const __m256 considerAsZero = splat(std::numeric_limits<float>::min());
  __m256 maxDiagonal = maximum(maximum(magnitude(work[0]), magnitude(work[4])), magnitude(work[8]));
  for (;;) {
    __m256 rotated = _mm256_setzero_ps();
    for (int p = 1; p < 3; ++p) {
      for (int q = 0; q < p; ++q) {
        const __m256 threshold = maximum(considerAsZero, mul(precision, maxDiagonal));
        const __m256 active =
            _mm256_or_ps(_mm256_cmp_ps(magnitude(work[p + 3 * q]), threshold, _CMP_GT_OQ),
                         _mm256_cmp_ps(magnitude(work[q + 3 * p]), threshold, _CMP_GT_OQ));
        if (_mm256_movemask_ps(active) == 0) continue;
        rotated = _mm256_or_ps(rotated, active);
        __m256 leftC, leftS, rightC, rightS;
        twoByTwoSvdLanes(work, p, q, leftC, leftS, rightC, rightS);
        rotateRowLanes(work, p, q, leftC, leftS, active);
        rotateColumnLanes(u, p, q, leftC, negate(leftS), active);
        rotateColumnLanes(work, p, q, rightC, rightS, active);
        rotateColumnLanes(v, p, q, rightC, rightS, active);
        maxDiagonal = select(
            maxDiagonal,
            maximum(maxDiagonal, maximum(magnitude(work[p + 3 * p]), magnitude(work[q + 3 * q]))),
            active);
      }
    }
    if (_mm256_movemask_ps(rotated) == 0) break;
  }
  float diagonals[kLanes][3];
  for (int i = 0; i < 9; ++i) {
    alignas(32) float w[kLanes], uLanes[kLanes], vLanes[kLanes];
    _mm256_store_ps(w, work[i]);
    _mm256_store_ps(uLanes, u[i]);
    _mm256_store_ps(vLanes, v[i]);
    for (int k = 0; k < kLanes; ++k) {
      if (i % 4 == 0) diagonals[k][i / 4] = w[k];
      uOut[9 * k + i] = uLanes[k];
      vOut[9 * k + i] = vLanes[k];
    }
  }
  for (int k = 0; k < kLanes; ++k) {
    signsAndOrder(diagonals[k], scales[k], uOut + 9 * k, vOut + 9 * k);
  }
  return true;
}

// The kernel compiled for AVX and for AVX-512VL: the same operations on the
// same 256-bit vectors, which with the 32 registers of the latter keep the
// 27 vectors of the work matrix, U and V out of the stack.
__attribute__((target("avx"))) bool eightSvdsAvx(const float *matrices, float *uOut, float *vOut) {
  return eightSvds(matrices, uOut, vOut);
}

__attribute__((target("avx512f,avx512vl"))) bool eightSvdsAvx512Vl(const float *matrices,
                                                                   float *uOut, float *vOut) {
  return eightSvds(matrices, uOut, vOut);
}

#undef ORVANDEL_SVD_INLINE
#endif

}  // namespace

bool jacobiSvd3(const Eigen::Matrix3f &matrix, Eigen::Matrix3f *uOut, Eigen::Matrix3f *vOut) {
  float *u = uOut->data(), *v = vOut->data();
  setIdentity(u);
  setIdentity(v);
  float scale = 0.0f;
  if (!largestMagnitude(matrix.data(), &scale)) return false;
  float work[9];
  for (int i = 0; i < 9; ++i) work[i] = matrix.data()[i] / scale;

  const float precision = kPrecision;
  const float considerAsZero = std::numeric_limits<float>::min();
  float maxDiagonal = std::max(std::max(std::abs(work[0]), std::abs(work[4])), std::abs(work[8]));
  bool finished = false;
  while (!finished) {
    finished = true;
    for (int p = 1; p < 3; ++p) {
      for (int q = 0; q < p; ++q) {
        const float threshold = std::max(considerAsZero, precision * maxDiagonal);
        if (!(std::abs(work[p + 3 * q]) > threshold || std::abs(work[q + 3 * p]) > threshold)) {
          continue;
        }
        finished = false;
        PlaneRotation left, right;
        twoByTwoSvd(work, p, q, &left, &right);
        rotateRows(work, p, q, left);
        // U J_left^T: the columns rotated by the transpose of the transpose.
        rotateColumns(u, p, q, {left.c, -left.s});
        rotateColumns(work, p, q, right);
        rotateColumns(v, p, q, right);
        maxDiagonal =
            std::max(maxDiagonal, std::max(std::abs(work[p + 3 * p]), std::abs(work[q + 3 * q])));
      }
    }
  }
  const float diagonal[3] = {work[0], work[4], work[8]};
  signsAndOrder(diagonal, scale, u, v);
  return true;
}

void jacobiSvd3BatchBaseline(const float *matrices, int count, float *u, float *v) {
  for (int k = 0; k < count; ++k) {
    Eigen::Matrix3f uk, vk;
    jacobiSvd3(Eigen::Map<const Eigen::Matrix3f>(matrices + 9 * k), &uk, &vk);
    std::copy(uk.data(), uk.data() + 9, u + 9 * k);
    std::copy(vk.data(), vk.data() + 9, v + 9 * k);
  }
}

#if defined(__x86_64__)
namespace {

using EightSvds = bool (*)(const float *, float *, float *);

// Groups of eight through `kernel` (one by one where it refuses a group for
// a non-finite entry), the rest one by one.
void batchWith(EightSvds kernel, const float *matrices, int count, float *u, float *v) {
  int k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    if (!kernel(matrices + 9 * k, u + 9 * k, v + 9 * k)) {
      jacobiSvd3BatchBaseline(matrices + 9 * k, kLanes, u + 9 * k, v + 9 * k);
    }
  }
  jacobiSvd3BatchBaseline(matrices + 9 * k, count - k, u + 9 * k, v + 9 * k);
}

}  // namespace

bool jacobiSvd3BatchAvx512Vl(const float *matrices, int count, float *u, float *v) {
  if (!util::cpuHasAvx512Vl()) return false;
  batchWith(eightSvdsAvx512Vl, matrices, count, u, v);
  return true;
}

bool jacobiSvd3BatchAvx(const float *matrices, int count, float *u, float *v) {
  if (!util::cpuHasAvx()) return false;
  batchWith(eightSvdsAvx, matrices, count, u, v);
  return true;
}
#else
bool jacobiSvd3BatchAvx512Vl(const float *, int, float *, float *) { return false; }
bool jacobiSvd3BatchAvx(const float *, int, float *, float *) { return false; }
#endif

void jacobiSvd3Batch(const float *matrices, int count, float *u, float *v) {
  if (jacobiSvd3BatchAvx512Vl(matrices, count, u, v)) return;
  if (jacobiSvd3BatchAvx(matrices, count, u, v)) return;
  jacobiSvd3BatchBaseline(matrices, count, u, v);
}

}  // namespace tracker
