/*
 * Evaluates the pose-only residuals and their Jacobians declared in the header. Each function maps
 * its parameter blocks onto Eigen vectors and builds the rotation of the orientation block. It
 * computes the rotation's four partial derivatives only when that block's Jacobian is wanted. The
 * plain and robust pose-graph constraints share evaluatePoseGraph: the plain one passes the
 * caller's Jacobian pointers straight through, and the robust one passes 6-row scratch matrices
 * that it scales by the switch weight into its 7-row blocks.
 */
#include "slam/optimization/pose_residuals.h"

#include "slam/optimization/residual_support.h"
#include "slam/optimization/rotation_functions.h"

namespace slam {
namespace optimization {
namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;
using Residual = ProblemAdapter::ResidualBlock;

// The six pose-graph residuals of (m_p, m_q, W) and the Jacobians of the four
// pose blocks into the given row-major 6-row outputs (`rows` rows apart, so
// that the robust variant can write into its 7-row blocks).
void evaluatePoseGraph(const Eigen::Vector3d &measuredPosition,
                       const Eigen::Vector4d &measuredOrientation, const Matrix6d &w,
                       const double *const *parameters, Vector6d &residual,
                       std::array<double *, 4> jacobians) {
  const ConstVectorMap<3> positionA(parameters[0]);
  const ConstVectorMap<4> orientationA(parameters[1]);
  const ConstVectorMap<3> positionB(parameters[2]);
  const ConstVectorMap<4> orientationB(parameters[3]);

  // dRb is filled only when the orientation-B Jacobian is wanted, and it is read only in that
  // branch.
  const bool wantsOrientationB = jacobians[3] != nullptr;
  std::array<Eigen::Matrix3d, 4> dRb;
  const Eigen::Matrix3d rb =
      wantsOrientationB ? rotationAndDerivatives(orientationB, dRb) : rotation(orientationB);
  const Eigen::Matrix3d rmT = rotation(measuredOrientation).transpose();
  const Eigen::Vector3d delta = positionA - positionB;

  // e_q = 2·vec(m_q⁻¹⊗q_B⁻¹⊗q_A): linear in q_A through L(m_q⁻¹⊗q_B⁻¹).
  const Eigen::Vector4d mInverse = conjugate(measuredOrientation);
  const Eigen::Vector4d bInverse = conjugate(orientationB);
  // Quaternions keep the vector part in the first three components and the scalar last, so head<3>
  // is the vec part. The conjugate serves as the inverse, which it equals for a unit quaternion.
  const Eigen::Matrix4d leftOfA = leftProductMatrix(quaternionProduct(mInverse, bInverse));

  Vector6d error;
  error.head<3>() = rmT * (rb.transpose() * delta - measuredPosition);
  error.tail<3>() = 2 * (leftOfA * orientationA).head<3>();
  // W mixes the two halves of the error. Each Jacobian below is therefore W's left three columns
  // times the position derivative plus its right three columns times the orientation derivative.
  residual = w * error;

  const Eigen::Matrix<double, 6, 3> wPosition = w.leftCols<3>();
  const Eigen::Matrix<double, 6, 3> wOrientation = w.rightCols<3>();
  if (jacobians[0] != nullptr || jacobians[2] != nullptr) {
    // p_A and p_B enter the position error only through their difference, so B's Jacobian is A's
    // negated.
    const Eigen::Matrix<double, 6, 3> dPositionA = wPosition * rmT * rb.transpose();
    if (jacobians[0] != nullptr) jacobianBlock<6, 3>(jacobians[0]) = dPositionA;
    if (jacobians[2] != nullptr) jacobianBlock<6, 3>(jacobians[2]) = -dPositionA;
  }
  if (jacobians[1] != nullptr) {
    // The orientation error is linear in q_A, so its derivative is twice the top three rows of the
    // matrix that forms it. The position error does not depend on q_A.
    jacobianBlock<6, 4>(jacobians[1]) = 2 * wOrientation * leftOfA.topRows<3>();
  }
  if (wantsOrientationB) {
    Eigen::Matrix<double, 3, 4> dPosition;
    // Column k differentiates R(q_B)ᵀ·delta with respect to the k-th stored component of q_B.
    for (int k = 0; k < 4; ++k) dPosition.col(k) = rmT * dRb[k].transpose() * delta;
    // m_q⁻¹⊗conj(q_B)⊗q_A = L(m_q⁻¹)·M(q_A)·C·q_B.
    const Eigen::Matrix4d dProduct =
        leftProductMatrix(mInverse) * rightProductMatrix(orientationA) * conjugationMatrix();
    jacobianBlock<6, 4>(jacobians[3]) =
        wPosition * dPosition + 2 * wOrientation * dProduct.topRows<3>();
  }
}

}  // namespace

bool evaluate(const Residual::AbsolutePositionPrior &block, const double *const *parameters,
              double *residuals, double **jacobians) {
  const ConstVectorMap<3> position(parameters[0]);
  const ConstVectorMap<4> orientation(parameters[1]);
  const Eigen::Matrix3d w = widen<3, 3>(block.sqrtInformation);
  const Eigen::Vector3d offset = widenVector<3>(block.offset);

  const bool wantsOrientation = jacobianWanted(jacobians, 1);
  std::array<Eigen::Matrix3d, 4> dR;
  const Eigen::Matrix3d r =
      wantsOrientation ? rotationAndDerivatives(orientation, dR) : rotation(orientation);
  // Example: with a zero offset the orientation drops out, the orientation Jacobian is zero and
  // the residual is W·(p − position).
  residualVector<3>(residuals) = w * (position + r * offset - vector<3>(block.position));

  // The residual is p plus terms free of p, so its position Jacobian is W itself.
  if (jacobianWanted(jacobians, 0)) jacobianBlock<3, 3>(jacobians[0]) = w;
  if (wantsOrientation) {
    JacobianMap<3, 4> j(jacobians[1]);
    for (int k = 0; k < 4; ++k) j.col(k) = w * dR[k] * offset;
  }
  return true;
}

bool evaluate(const Residual::GravityPrior &block, const double *const *parameters,
              double *residuals, double **jacobians) {
  const ConstVectorMap<4> orientation(parameters[0]);
  Eigen::Matrix<double, 2, 3> projection;
  for (int j = 0; j < 3; ++j) {
    projection(0, j) = block.projection[j];
    projection(1, j) = block.projection[3 + j];
  }
  const Eigen::Vector3d direction = widenVector<3>(block.direction);
  const Eigen::Matrix2d w = widen<2, 2>(block.sqrtInformation);

  const bool wantsOrientation = jacobianWanted(jacobians, 0);
  std::array<Eigen::Matrix3d, 4> dR;
  const Eigen::Matrix3d r =
      wantsOrientation ? rotationAndDerivatives(orientation, dR) : rotation(orientation);
  const Eigen::Matrix<double, 2, 3> wp = w * projection;
  residualVector<2>(residuals) = wp * (r.transpose() * direction);
  if (wantsOrientation) {
    JacobianMap<2, 4> j(jacobians[0]);
    // Only R(q)ᵀ depends on q, so each column reuses the fixed W·P with the transposed derivative.
    for (int k = 0; k < 4; ++k) j.col(k) = wp * (dR[k].transpose() * direction);
  }
  return true;
}

bool evaluate(const Residual::GaugeFixConstraint &block,
              const ProblemAdapter::NoiseParameters &noise, const double *const *parameters,
              double *residuals, double **jacobians) {
  const double x = parameters[0][0], y = parameters[0][1], z = parameters[0][2],
               w = parameters[0][3];
  const double a = block.orientation[0], b = block.orientation[1], c = block.orientation[2],
               d = block.orientation[3];
  const double weight = noise.gaugeWeight;
  // This is the z component of (x, y, z, w)⊗conj(a, b, c, d), scaled by the weight. With q equal
  // to the reference it is a·b − b·a − c·d + d·c = 0.
  residuals[0] = weight * (a * y - b * x - c * w + d * z);
  // The residual is linear in q, so the Jacobian is exactly its four coefficients.
  if (jacobianWanted(jacobians, 0)) {
    jacobians[0][0] = -weight * b;
    jacobians[0][1] = weight * a;
    jacobians[0][2] = weight * d;
    jacobians[0][3] = -weight * c;
  }
  return true;
}

bool evaluate(const Residual::PosePrior &block, const double *const *parameters, double *residuals,
              double **jacobians) {
  const ConstVectorMap<3> position(parameters[0]);
  const ConstVectorMap<4> orientation(parameters[1]);
  const Matrix6d w = widen<6, 6>(block.sqrtInformation);
  const Eigen::Vector4d measuredOrientation = vector<4>(block.orientation);
  const Eigen::Matrix3d rmT = rotation(measuredOrientation).transpose();
  const Eigen::Matrix4d left = leftProductMatrix(conjugate(measuredOrientation));

  Vector6d error;
  // The same error as the pose-graph constraint with B fixed at the identity pose.
  error.head<3>() = rmT * (position - vector<3>(block.position));
  error.tail<3>() = 2 * (left * orientation).head<3>();
  residualVector<6>(residuals) = w * error;

  if (jacobianWanted(jacobians, 0)) jacobianBlock<6, 3>(jacobians[0]) = w.leftCols<3>() * rmT;
  if (jacobianWanted(jacobians, 1)) {
    jacobianBlock<6, 4>(jacobians[1]) = 2 * w.rightCols<3>() * left.topRows<3>();
  }
  return true;
}

bool evaluate(const Residual::PoseGraphConstraint &block, const double *const *parameters,
              double *residuals, double **jacobians) {
  std::array<double *, 4> outputs{};
  if (jacobians != nullptr) outputs = {jacobians[0], jacobians[1], jacobians[2], jacobians[3]};
  Vector6d residual;
  evaluatePoseGraph(vector<3>(block.relativePosition), vector<4>(block.relativeOrientation),
                    widen<6, 6>(block.sqrtInformation), parameters, residual, outputs);
  residualVector<6>(residuals) = residual;
  return true;
}

bool evaluate(const Residual::RobustPoseGraphConstraint &block, const double *const *parameters,
              double *residuals, double **jacobians) {
  const double s = parameters[4][0];
  const double lambda = block.switchOffWeight;

  // Evaluate the plain constraint into 6-row scratch blocks, then weight.
  Eigen::Matrix<double, 6, 3, Eigen::RowMajor> dPositionA, dPositionB;
  Eigen::Matrix<double, 6, 4, Eigen::RowMajor> dOrientationA, dOrientationB;
  std::array<double *, 4> outputs{};
  if (jacobians != nullptr) {
    if (jacobians[0] != nullptr) outputs[0] = dPositionA.data();
    if (jacobians[1] != nullptr) outputs[1] = dOrientationA.data();
    if (jacobians[2] != nullptr) outputs[2] = dPositionB.data();
    if (jacobians[3] != nullptr) outputs[3] = dOrientationB.data();
  }
  Vector6d residual;
  evaluatePoseGraph(vector<3>(block.relativePosition), vector<4>(block.relativeOrientation),
                    widen<6, 6>(block.sqrtInformation), parameters, residual, outputs);

  Eigen::Map<Eigen::Matrix<double, 7, 1>> out(residuals);
  out.head<6>() = s * residual;
  // Example: s = 1 keeps the full constraint and a zero seventh residual; s = 0 removes the
  // constraint and leaves the seventh residual at λ.
  out(6) = (1 - s) * lambda;
  if (jacobians == nullptr) return true;
  if (jacobians[0] != nullptr) {
    JacobianMap<7, 3> j(jacobians[0]);
    j.topRows<6>() = s * dPositionA;
    // The seventh residual does not depend on the pose, so its row is zero in each pose Jacobian.
    j.row(6).setZero();
  }
  if (jacobians[1] != nullptr) {
    JacobianMap<7, 4> j(jacobians[1]);
    j.topRows<6>() = s * dOrientationA;
    j.row(6).setZero();
  }
  if (jacobians[2] != nullptr) {
    JacobianMap<7, 3> j(jacobians[2]);
    j.topRows<6>() = s * dPositionB;
    j.row(6).setZero();
  }
  if (jacobians[3] != nullptr) {
    JacobianMap<7, 4> j(jacobians[3]);
    j.topRows<6>() = s * dOrientationB;
    j.row(6).setZero();
  }
  if (jacobians[4] != nullptr) {
    JacobianMap<7, 1> j(jacobians[4]);
    // The derivative of s·residual with respect to s is the unweighted residual, and that of (1 −
    // s)·λ is −λ.
    j.head<6>() = residual;
    j(6) = -lambda;
  }
  return true;
}

}  // namespace optimization
}  // namespace slam
