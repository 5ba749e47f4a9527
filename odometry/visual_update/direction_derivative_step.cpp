#include "odometry/visual_update/direction_derivative_step.h"

#include <cstdint>

#include "util/cpu_features.h"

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

// Columns 0 .. 8 k - 1 for the largest such k within `columns`, in AVX-512
// lanes (direction_derivative_step_avx512.cpp); returns 8 k.
Eigen::Index stepDirectionDerivativesAvx512(const Eigen::Matrix3d &M,
                                            const Eigen::Matrix3d &inverse, const double *rhs,
                                            double *dTheta, Eigen::Index columns);

// Columns 0 .. 8 k - 1 of dTheta times L in AVX-512 lanes, as above.
Eigen::Index transformDirectionDerivativesAvx512(const Eigen::Matrix3d &L, double *dTheta,
                                                 Eigen::Index columns);

void stepDirectionDerivativesPortable(const Eigen::Matrix3d &M, const Eigen::Matrix3d &inverse,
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

void transformDirectionDerivativesPortable(const Eigen::Matrix3d &L, double *dTheta,
                                           Eigen::Index columns) {
  const double *l = L.data();
  for (Eigen::Index c = 0; c < columns; ++c) {
    double *d = dTheta + 3 * c;
    const double v[3] = {d[0], d[1], d[2]};
    d[0] = rowFromLeft(l, 0, v);
    d[1] = rowFromLeft(l, 1, v);
    d[2] = rowLastTwoFirst(l, 2, v);
  }
}

void transformDirectionDerivativesWide(const Eigen::Matrix3d &L, double *dTheta,
                                       Eigen::Index columns) {
  const Eigen::Index done = transformDirectionDerivativesAvx512(L, dTheta, columns);
  transformDirectionDerivativesPortable(L, dTheta + 3 * done, columns - done);
}

void transformDirectionDerivatives(const Eigen::Matrix3d &L, double *dTheta, Eigen::Index columns) {
  if (stepDirectionDerivativesHasWidePath()) {
    transformDirectionDerivativesWide(L, dTheta, columns);
  } else {
    transformDirectionDerivativesPortable(L, dTheta, columns);
  }
}

bool stepDirectionDerivativesHasWidePath() {
  static const bool runs = util::cpuHasAvx512F();
  return runs;
}

void stepDirectionDerivativesWide(const Eigen::Matrix3d &M, const Eigen::Matrix3d &inverse,
                                  const double *rhs, double *dTheta, Eigen::Index columns) {
  const Eigen::Index done = stepDirectionDerivativesAvx512(M, inverse, rhs, dTheta, columns);
  // The columns' alignment goes with their addresses, so the rest can start
  // anywhere.
  stepDirectionDerivativesPortable(M, inverse, rhs + 3 * done, dTheta + 3 * done, columns - done);
}

void stepDirectionDerivatives(const Eigen::Matrix3d &M, const Eigen::Matrix3d &inverse,
                              const double *rhs, double *dTheta, Eigen::Index columns) {
  if (stepDirectionDerivativesHasWidePath()) {
    stepDirectionDerivativesWide(M, inverse, rhs, dTheta, columns);
  } else {
    stepDirectionDerivativesPortable(M, inverse, rhs, dTheta, columns);
  }
}

}  // namespace odometry
