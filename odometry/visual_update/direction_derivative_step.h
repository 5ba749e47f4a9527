#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_DIRECTION_DERIVATIVE_STEP_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_DIRECTION_DERIVATIVE_STEP_H_

// The last move of a Gauss-Newton pass of the inverse-depth triangulation on
// the derivatives of theta along every direction k (see
// inverse_depth_triangulation.cpp):
//   dtheta_k -= A^-1 (rhs_k + M dtheta_k),
// where rhs_k holds the terms that do not go through dtheta and M the
// summed terms of the three unit changes of theta; and the chain rule that
// turns the final dtheta_k into derivatives of the point, L dtheta_k.

#include <Eigen/Core>

namespace odometry {

// Columns 0 .. columns - 1 of dTheta (3 rows, column-major, contiguous) moved
// as above, with rhs laid out alike; rhs is only read. The bits are those of
// Eigen's expressions
//   rhs.noalias() += M * dTheta;  dTheta.noalias() -= inverse * rhs;
// on a 3-row MatrixXd block and a 3-row GrowOnlyMatrix (so on storage that
// starts on a 16-byte boundary), as compiled for the x86-64 baseline with
// its two-double vector registers: each of their coefficients sums the three
// products either from the left (where Eigen forms two rows in one vector
// register) or adding the last two first (where it forms one row alone),
// and which rows are which follows the alignment of the column's start. The
// test compares the two in the same build. A NaN result is a NaN in both,
// but its sign and payload may differ: the compiler may swap the operands
// of an addition, and of two NaNs the first one passes on.
void stepDirectionDerivatives(const Eigen::Matrix3d &M, const Eigen::Matrix3d &inverse,
                              const double *rhs, double *dTheta, Eigen::Index columns);

// The paths stepDirectionDerivatives chooses from, for tests: one column at a
// time (portable), or eight at a time in AVX-512 lanes and the rest one by
// one (wide; only where stepDirectionDerivativesHasWidePath). Both give the
// bits described above.
void stepDirectionDerivativesPortable(const Eigen::Matrix3d &M, const Eigen::Matrix3d &inverse,
                                      const double *rhs, double *dTheta, Eigen::Index columns);
void stepDirectionDerivativesWide(const Eigen::Matrix3d &M, const Eigen::Matrix3d &inverse,
                                  const double *rhs, double *dTheta, Eigen::Index columns);
bool stepDirectionDerivativesHasWidePath();

// Columns 0 .. columns - 1 of dTheta (as above) replaced by L times
// themselves, with the bits of Eigen's
//   moved.noalias() = L * dTheta;
// into a buffer of three fixed rows: there every column has rows 0 and 1
// summed from the left and row 2 adding its last two products first,
// wherever it starts. On the same paths as the step.
void transformDirectionDerivatives(const Eigen::Matrix3d &L, double *dTheta, Eigen::Index columns);
void transformDirectionDerivativesPortable(const Eigen::Matrix3d &L, double *dTheta,
                                           Eigen::Index columns);
void transformDirectionDerivativesWide(const Eigen::Matrix3d &L, double *dTheta,
                                       Eigen::Index columns);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_DIRECTION_DERIVATIVE_STEP_H_
