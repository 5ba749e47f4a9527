#include "odometry/visual_update/direction_derivative_step.h"

#include <cstdint>

namespace odometry {

namespace {

// Row r of L times the 3-vector v: summed from the left (Eigen's two-row
// vector form) or with the last two products first (its one-row form).
inline double rowFromLeft(const double *L, int r, const double *v) {
  return (L[r] * v[0] + L[3 + r] * v[1]) + L[6 + r] * v[2];
}

inline double rowLastTwoFirst(const double *L, int r, const double *v) {
  return L[r] * v[0] + (L[3 + r] * v[1] + L[6 + r] * v[2]);
}

// Whether a column starting at p has its first row alone, before a pair of
// rows on a 16-byte boundary; otherwise rows 0 and 1 are the pair and row 2
// is alone.
inline bool firstRowAlone(const double *p) { return reinterpret_cast<uintptr_t>(p) % 16 != 0; }

}  // namespace

void stepDirectionDerivatives(const Eigen::Matrix3d &M, const Eigen::Matrix3d &inverse,
                              const double *rhs, double *dTheta, Eigen::Index columns) {
  const double *m = M.data();
  const double *a = inverse.data();
  for (Eigen::Index c = 0; c < columns; ++c) {
    const double *g = rhs + 3 * c;
    double *d = dTheta + 3 * c;
    double r[3];
    if (firstRowAlone(g)) {
      r[0] = g[0] + rowLastTwoFirst(m, 0, d);
      r[1] = g[1] + rowFromLeft(m, 1, d);
      r[2] = g[2] + rowFromLeft(m, 2, d);
    } else {
      r[0] = g[0] + rowFromLeft(m, 0, d);
      r[1] = g[1] + rowFromLeft(m, 1, d);
      r[2] = g[2] + rowLastTwoFirst(m, 2, d);
    }
    double moved[3];
    if (firstRowAlone(d)) {
      moved[0] = d[0] - rowLastTwoFirst(a, 0, r);
      moved[1] = d[1] - rowFromLeft(a, 1, r);
      moved[2] = d[2] - rowFromLeft(a, 2, r);
    } else {
      moved[0] = d[0] - rowFromLeft(a, 0, r);
      moved[1] = d[1] - rowFromLeft(a, 1, r);
      moved[2] = d[2] - rowLastTwoFirst(a, 2, r);
    }
    for (int q = 0; q < 3; ++q) d[q] = moved[q];
  }
}

}  // namespace odometry
