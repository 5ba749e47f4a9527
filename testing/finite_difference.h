#ifndef ORVANDEL_TESTING_FINITE_DIFFERENCE_H_
#define ORVANDEL_TESTING_FINITE_DIFFERENCE_H_

// Central-difference Jacobians, the reference every analytic Jacobian is
// checked against.

#include <Eigen/Dense>

namespace testing_support {

// J(i, j) = d f_i / d x_j at x, by central differences with step h.
// f maps Eigen::VectorXd -> Eigen::VectorXd.
template <typename Function>
Eigen::MatrixXd numericJacobian(const Function &f, const Eigen::VectorXd &x, double h = 1e-6) {
  const Eigen::VectorXd f0 = f(x);
  Eigen::MatrixXd jacobian(f0.size(), x.size());
  for (Eigen::Index j = 0; j < x.size(); ++j) {
    Eigen::VectorXd plus = x;
    Eigen::VectorXd minus = x;
    plus(j) += h;
    minus(j) -= h;
    jacobian.col(j) = (f(plus) - f(minus)) / (2.0 * h);
  }
  return jacobian;
}

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_FINITE_DIFFERENCE_H_
