// Operations on the filter state as a whole: rigid transforms, conditioning on
// the oldest trail pose, bias locking and the printed state.

#include <Eigen/Eigenvalues>
#include <iomanip>
#include <sstream>

#include "odometry/filter/ekf_implementation.h"
#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {

using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;

namespace {

Vector4d conjugate(const Vector4d &q) { return Vector4d(q(0), -q(1), -q(2), -q(3)); }

// Hamilton product a (x) b, w-x-y-z order.
Vector4d multiply(const Vector4d &a, const Vector4d &b) {
  return Vector4d(a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
                  a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
                  a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
                  a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}

// rho(r) q = q (x) r.
Matrix4d rightMultiplication(const Vector4d &r) {
  Matrix4d m;
  m << r(0), -r(1), -r(2), -r(3),  //
      r(1), r(0), r(3), -r(2),     //
      r(2), -r(3), r(0), r(1),     //
      r(3), r(2), -r(1), r(0);
  return m;
}

// Rotation of a unit quaternion (unit-norm formula, no normalisation).
Matrix3d unitRotation(const Vector4d &q) {
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  Matrix3d r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  return r;
}

// Inverse of a symmetric positive semi-definite block through its eigen-
// decomposition; directions without variance are left out (pseudo-inverse),
// so the conditional stays well defined when the block is singular.
MatrixXd symmetricPseudoInverse(const MatrixXd &block) {
  Eigen::SelfAdjointEigenSolver<MatrixXd> solver(block);
  const Eigen::VectorXd values = solver.eigenvalues();
  const double tolerance = 1e-12 * std::max(values.cwiseAbs().maxCoeff(), 1e-300);
  Eigen::VectorXd inverse(values.size());
  for (Eigen::Index k = 0; k < values.size(); ++k) {
    inverse(k) = values(k) > tolerance ? 1.0 / values(k) : 0.0;
  }
  return solver.eigenvectors() * inverse.asDiagonal() * solver.eigenvectors().transpose();
}

}  // namespace

void EKFImplementation::translate(const Vector3d &position) {
  const Vector3d offset = position - mean_.segment<3>(layout_.pos);
  mean_.segment<3>(layout_.pos) += offset;
  for (int k = 0; k < cameraPoseCount_; ++k) {
    mean_.segment<3>(layout_.posePositionIndex(k)) += offset;
  }
}

// Every position p becomes M p + delta, the velocity M v, every quaternion
// q (x) r, with r = conj(qc) (x) qt and M = R(r)', so that pose i lands on
// (pt, qt).
void EKFImplementation::transform(const Vector3d &pt, const Vector4d &qt, int i) {
  const Vector4d qc = poseOrientation(i);
  const Vector4d r = multiply(conjugate(qc), qt);
  const Matrix3d M = unitRotation(r).transpose();
  const Vector3d pc = posePosition(i);
  const Vector3d delta = pt - M * pc;

  MatrixXd &J = transformJacobianWork_;
  J.setIdentity(stateSize_, stateSize_);
  const Matrix4d rho = rightMultiplication(r);
  J.block<3, 3>(layout_.pos, layout_.pos) = M;
  J.block<3, 3>(layout_.vel, layout_.vel) = M;
  J.block<4, 4>(layout_.ori, layout_.ori) = rho;
  for (int k = 0; k < cameraPoseCount_; ++k) {
    J.block<3, 3>(layout_.posePositionIndex(k), layout_.posePositionIndex(k)) = M;
    J.block<4, 4>(layout_.poseOrientationIndex(k), layout_.poseOrientationIndex(k)) = rho;
  }
  meanWork_.noalias() = J * mean_;
  mean_.swap(meanWork_);
  innovationWork_.noalias() = J * P_.read();
  P_.write().noalias() = innovationWork_ * J.transpose();
  translate(delta + mean_.segment<3>(layout_.pos));
}

// Gaussian conditioning on the oldest trail pose B: every other block O (the
// inertial state, the younger poses and the point blocks) becomes its
// distribution given B, P[O,O] -= P[O,B] P[B,B]^-1 P[B,O]; then O and B are
// decorrelated and B gets a wide prior. Conditioning only the blocks before B
// while the point blocks kept their old correlations would leave P indefinite
// as soon as a point is correlated with the trail; the full conditional is
// positive semi-definite whenever P is.
void EKFImplementation::conditionOnLastPose() {
  if (static_cast<int>(trailTimestamps_.size()) < cameraPoseCount_) {
    util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
    return;
  }
  trailTimestamps_.pop_back();
  const int a = stateSize_ - pointEntries_ - 7;
  const MatrixXd PB = P_.read().middleRows(a, 7);  // 7 x n: P[B, all]
  const MatrixXd PBBinverse = symmetricPseudoInverse(PB.middleCols(a, 7));
  P_.write().noalias() -= PB.transpose() * (PBBinverse * PB);
  P_.write().middleRows(a, 7).setZero();
  P_.write().middleCols(a, 7).setZero();
  const double std = parameters_->odometry.conditionPoseStd;
  P_.write().block(a, a, 7, 7) = std * std * noiseScale_ * MatrixXd::Identity(7, 7);
}

void EKFImplementation::lockBiases() {
  for (int start : {layout_.bga, layout_.baa, layout_.bat}) {
    if (start < 0) continue;
    P_.write().middleRows(start, 3).setZero();
    P_.write().middleCols(start, 3).setZero();
  }
}

std::string EKFImplementation::printState() const {
  static const int entries[] = {3, 3, 4, 3, 3, 3, 1};
  const Eigen::VectorXd d = P_.read().diagonal().head(layout_.cam);
  std::ostringstream out;
  for (int v = 0; v <= SFT; ++v) {
    const int start = layout_.index(static_cast<EkfVariable>(v));
    if (start < 0) continue;
    out << ekfVariableName(static_cast<EkfVariable>(v)) << " ";
    bool negative = false;
    double sum = 0.0;
    for (int k = 0; k < entries[v]; ++k) {
      out << std::setprecision(3) << mean_(start + k) << " ";
      negative = negative || d(start + k) < 0.0;
      sum += d(start + k);
    }
    if (negative) out << " [NEGATIVE VARIANCE] ";
    out << std::setprecision(2) << " [" << std::sqrt(sum) << "], ";
    if (v == ORI) out << std::endl << " ";
  }
  out << std::fixed << std::setprecision(3) << "t " << elapsedTime_;
  if (stationary_) out << " [stat.]";
  return out.str();
}

}  // namespace odometry
