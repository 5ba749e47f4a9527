// The gate's statistic through an unpivoted Cholesky factor.

#include "odometry/filter/gate_statistic.h"

#include <cmath>

#include "util/cpu_features.h"

namespace odometry {
namespace {

using Index = std::ptrdiff_t;

// Right-looking Cholesky of the m x m lower triangle at S (stride m) with y
// carried along as column m, so that the same sweep whitens it: after step k
// column k holds L's column k and S's trailing block holds the Schur
// complement, and entry k of column m holds (L^-1 y)_k. Each inner loop
// updates entries on their own (a - b c, rounded product), so however wide
// the compiler makes it, every entry gets the same bits. Returns the sum of
// the squared whitened entries, or NaN when a pivot is not positive.
__attribute__((always_inline)) inline double factorAndWhiten(double *S, Index m) {
  double *w = S + m * m;
  double sum = 0.0;
  for (Index k = 0; k < m; ++k) {
    double *column = S + k * m;
    const double pivot = column[k];
    // Written so that NaN fails too.
    if (!(pivot > 0.0)) return NAN;
    const double diagonal = std::sqrt(pivot);
    const double inverse = 1.0 / diagonal;
    for (Index i = k + 1; i < m; ++i) column[i] *= inverse;
    const double whitened = w[k] / diagonal;
    sum += whitened * whitened;
    for (Index i = k + 1; i < m; ++i) w[i] -= column[i] * whitened;
    for (Index j = k + 1; j < m; ++j) {
      const double factor = column[j];
      double *target = S + j * m;
      for (Index i = j; i < m; ++i) target[i] -= column[i] * factor;
    }
  }
  return sum;
}

__attribute__((target("avx"))) double factorAndWhitenAvx(double *S, Index m) {
  return factorAndWhiten(S, m);
}

double factorAndWhitenPortable(double *S, Index m) { return factorAndWhiten(S, m); }

}  // namespace

bool isotropicGateStatistic(const double *HPH, std::ptrdiff_t ld, std::ptrdiff_t m, double v,
                            const double *y, std::vector<double> &work, double &value) {
  if (m <= 0 || !std::isfinite(v)) return false;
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
  const double sum = util::cpuHasAvx() ? factorAndWhitenAvx(S, m) : factorAndWhitenPortable(S, m);
  if (!std::isfinite(sum)) return false;
  value = sum;
  return true;
}

}  // namespace odometry
