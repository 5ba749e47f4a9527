#ifndef ORVANDEL_SLAM_OPTIMIZATION_RESIDUAL_SUPPORT_H_
#define ORVANDEL_SLAM_OPTIMIZATION_RESIDUAL_SUPPORT_H_

// Small helpers of the residual evaluations: views of the solver's arrays
// and of the records' single-precision matrices.

#include <Eigen/Core>
#include <array>

namespace slam {
namespace optimization {

// A row-major R×C Jacobian block as the solver hands it out (a single column
// is stored the same either way).
template <int R, int C>
using JacobianMap =
    Eigen::Map<Eigen::Matrix<double, R, C, (C == 1 ? Eigen::ColMajor : Eigen::RowMajor)>>;

template <int N>
using ConstVectorMap = Eigen::Map<const Eigen::Matrix<double, N, 1>>;

// Views as expressions (a declaration-looking `JacobianMap<R, C>(x) = ...`
// would declare a variable instead).
template <int R, int C>
JacobianMap<R, C> jacobianBlock(double *data) {
  return JacobianMap<R, C>(data);
}

template <int N>
Eigen::Map<Eigen::Matrix<double, N, 1>> residualVector(double *data) {
  return Eigen::Map<Eigen::Matrix<double, N, 1>>(data);
}

inline bool jacobianWanted(double **jacobians, int block) {
  return jacobians != nullptr && jacobians[block] != nullptr;
}

// A column-major single-precision matrix of a record, widened to double.
template <int R, int C>
Eigen::Matrix<double, R, C> widen(const std::array<float, R * C> &values) {
  return Eigen::Map<const Eigen::Matrix<float, R, C>>(values.data()).template cast<double>();
}

template <int N>
Eigen::Matrix<double, N, 1> widenVector(const std::array<float, N> &values) {
  return Eigen::Map<const Eigen::Matrix<float, N, 1>>(values.data()).template cast<double>();
}

template <int N>
Eigen::Matrix<double, N, 1> vector(const std::array<double, N> &values) {
  return Eigen::Map<const Eigen::Matrix<double, N, 1>>(values.data());
}

}  // namespace optimization
}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_RESIDUAL_SUPPORT_H_
