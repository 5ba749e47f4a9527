// The gate's statistic through an unpivoted Cholesky factor.

#include "odometry/filter/gate_statistic.h"

#include <immintrin.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "util/cpu_features.h"

namespace odometry {
namespace {

using Index = std::ptrdiff_t;

// Cholesky of the m x m lower triangle at S (stride m) with y carried along
// as column m, so that the same sweep whitens it. Column j is finished from
// the columns before it (left-looking):
//   t = S(i, j) - L(i, 0) L(j, 0) - L(i, 1) L(j, 1) - ...   (i >= j),
//   L(j, j) = sqrt(t_j), L(i, j) = t_i (1 / L(j, j)),
// and the whitened w_j = (y_j - L(j, 0) w_0 - ...) / L(j, j). Every entry
// takes its subtractions in k order, so the vector path, which keeps a few
// rows' sums in registers across k, gives the scalar path's bits. Returns
// the sum of the squared whitened entries in j order, or NaN when a pivot
// is not positive and finite.

// Finishes entries i = j .. m - 1 of column j from columns 0 .. j - 1.
void finishColumn(double *S, Index m, Index j, Index begin) {
  const double *row = S + j;  // L(j, k) at row[k m]
  double *target = S + j * m;
  for (Index i = begin; i < m; ++i) {
    double t = target[i];
    for (Index k = 0; k < j; ++k) t = t - S[k * m + i] * row[k * m];
    target[i] = t;
  }
}

__attribute__((target("avx"))) void finishColumnAvx(double *S, Index m, Index j) {
  const double *row = S + j;
  double *target = S + j * m;
  Index i = j;
  for (; i + 16 <= m; i += 16) {
    __m256d t0 = _mm256_loadu_pd(target + i), t1 = _mm256_loadu_pd(target + i + 4);
    __m256d t2 = _mm256_loadu_pd(target + i + 8), t3 = _mm256_loadu_pd(target + i + 12);
    for (Index k = 0; k < j; ++k) {
      const double *column = S + k * m + i;
      const __m256d b = _mm256_broadcast_sd(row + k * m);
      t0 = _mm256_sub_pd(t0, _mm256_mul_pd(_mm256_loadu_pd(column), b));
      t1 = _mm256_sub_pd(t1, _mm256_mul_pd(_mm256_loadu_pd(column + 4), b));
      t2 = _mm256_sub_pd(t2, _mm256_mul_pd(_mm256_loadu_pd(column + 8), b));
      t3 = _mm256_sub_pd(t3, _mm256_mul_pd(_mm256_loadu_pd(column + 12), b));
    }
    _mm256_storeu_pd(target + i, t0);
    _mm256_storeu_pd(target + i + 4, t1);
    _mm256_storeu_pd(target + i + 8, t2);
    _mm256_storeu_pd(target + i + 12, t3);
  }
  for (; i + 4 <= m; i += 4) {
    __m256d t = _mm256_loadu_pd(target + i);
    for (Index k = 0; k < j; ++k) {
      t = _mm256_sub_pd(
          t, _mm256_mul_pd(_mm256_loadu_pd(S + k * m + i), _mm256_broadcast_sd(row + k * m)));
    }
    _mm256_storeu_pd(target + i, t);
  }
  if (i == m) return;
  // The last one to three entries as one group whose lanes past the column
  // are neither read nor written.
  static const long long kLanes[4][4] = {
      {0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}};
  const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLanes[m - i]));
  __m256d t = _mm256_maskload_pd(target + i, mask);
  for (Index k = 0; k < j; ++k) {
    t = _mm256_sub_pd(t, _mm256_mul_pd(_mm256_maskload_pd(S + k * m + i, mask),
                                       _mm256_broadcast_sd(row + k * m)));
  }
  _mm256_maskstore_pd(target + i, mask, t);
}

template <bool kAvx>
double factorAndWhiten(double *S, Index m) {
  double *w = S + m * m;
  double sum = 0.0;
  for (Index j = 0; j < m; ++j) {
    if (kAvx) {
      finishColumnAvx(S, m, j);
    } else {
      finishColumn(S, m, j, j);
    }
    double *column = S + j * m;
    const double pivot = column[j];
    // Written so that NaN fails too. An infinite pivot would whiten its
    // entry to zero and hide the overflow, where the pivoted LDLT forms NaN.
    if (!(pivot > 0.0) || pivot == INFINITY) return NAN;
    const double diagonal = std::sqrt(pivot);
    const double inverse = 1.0 / diagonal;
    for (Index i = j + 1; i < m; ++i) column[i] *= inverse;
    double t = w[j];
    for (Index k = 0; k < j; ++k) t = t - S[k * m + j] * w[k];
    w[j] = t / diagonal;
    sum += w[j] * w[j];
  }
  return sum;
}

}  // namespace

bool isotropicGateStatistic(const double *HPH, std::ptrdiff_t ld, std::ptrdiff_t m, double v,
                            const double *y, std::vector<double> &work, double &value) {
  if (m <= 0 || !std::isfinite(v)) return false;
  // The factor and y take m (m + 1) doubles; past that the size wraps.
  if (m >= std::numeric_limits<std::ptrdiff_t>::max() / m) {
    throw std::invalid_argument("isotropicGateStatistic: m is too large to hold its factor");
  }
  const std::size_t size = static_cast<std::size_t>(m * (m + 1));
  if (work.size() < size) work.resize(size);
  double *S = work.data();
  for (Index j = 0; j < m; ++j) {
    const double *from = HPH + j * ld;
    double *to = S + j * m;
    for (Index i = j; i < m; ++i) to[i] = from[i];
    to[j] += v;
  }
  for (Index i = 0; i < m; ++i) S[m * m + i] = y[i];
  const double sum = util::cpuHasAvx() ? factorAndWhiten<true>(S, m) : factorAndWhiten<false>(S, m);
  if (!std::isfinite(sum)) return false;
  value = sum;
  return true;
}

}  // namespace odometry
