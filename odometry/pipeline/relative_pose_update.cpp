/*
 * Builds a seven-row relative pose measurement between a stored trail pose and the current pose,
 * then fuses it into the EKF. relativePoseMeasurement predicts the displacement seen from the
 * reference pose and a quaternion residual, with a 7x14 Jacobian over both poses.
 * updateRelativePose places that Jacobian into the filter's state columns and calls the isotropic
 * update. The orientation rows use a matrix D fixed by the measured rotation, so they stay linear
 * in both quaternions.
 */
#include "odometry/pipeline/relative_pose_update.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_state_layout.h"
#include "util/transform.h"

namespace odometry {
namespace {

// D with D·q = δ ⊗ q (Hamilton product, quaternions stored w, x, y, z). With
// R~(a ⊗ b) = R~(a)·R~(b), R~(D·q) = R~(δ)·R~(q).
Eigen::Matrix4d leftProductMatrix(const Eigen::Quaterniond &delta) {
  const double w = delta.w(), x = delta.x(), y = delta.y(), z = delta.z();
  Eigen::Matrix4d d;
  d << w, -x, -y, -z,  //
      x, w, -z, y,     //
      y, z, w, -x,     //
      z, -y, x, w;
  return d;
}

}  // namespace

RelativePoseMeasurement relativePoseMeasurement(const Eigen::Vector3d &referencePosition,
                                                const Eigen::Vector4d &referenceOrientation,
                                                const Eigen::Vector3d &position,
                                                const Eigen::Vector4d &orientation,
                                                const Eigen::Matrix4d &motion) {
  RelativePoseMeasurement m;
  // Rows 0-2 never touch the q_c columns 10-13, and rows 3-6 never touch either position, so those
  // blocks must start at zero.
  m.jacobian.setZero();
  std::array<Eigen::Matrix3d, 4> dR;
  const Eigen::Matrix3d R = util::rotationMatrixWithDerivatives(referenceOrientation, dR);
  const Eigen::Vector3d displacement = position - referencePosition;
  m.predicted.head<3>() = R * displacement;
  m.jacobian.block<3, 3>(0, 0) = -R;
  // dR[k] is the derivative of R with respect to quaternion component k, so column 3+k is the
  // displacement passed through it.
  for (int k = 0; k < 4; ++k) m.jacobian.block<3, 1>(0, 3 + k) = dR[k] * displacement;
  m.jacobian.block<3, 3>(0, 7) = R;

  // R~(q_c) = ΔRᵀ·R~(q_r): q_c = δ ⊗ q_r with R~(δ) = ΔRᵀ.
  const Eigen::Quaterniond delta(Eigen::Matrix3d(motion.topLeftCorner<3, 3>().transpose()));
  Eigen::Matrix4d D = leftProductMatrix(delta.normalized());
  // Without this flip, agreeing rotations whose quaternions lie on opposite hemispheres would give
  // a residual near 2·q_c rather than zero.
  if ((D * referenceOrientation).dot(orientation) < 0.0) D = -D;
  m.predicted.tail<4>() = orientation - D * referenceOrientation;
  m.jacobian.block<4, 4>(3, 3) = -D;
  m.jacobian.block<4, 4>(3, 10).setIdentity();

  m.measured.head<3>() = motion.topRightCorner<3, 1>();
  // The orientation rows are already a residual, so their target is zero.
  m.measured.tail<4>().setZero();
  return m;
}

void updateRelativePose(EKF &filter, int referencePose, const Eigen::Matrix4d &motion,
                        double variance) {
  const RelativePoseMeasurement m = relativePoseMeasurement(
      filter.posePosition(referencePose), filter.poseOrientation(referencePose), filter.position(),
      filter.orientation(), motion);
  const EkfStateLayout &layout = filter.stateLayout();
  const std::array<int, 4> columns = {
      layout.posePositionIndex(referencePose), layout.poseOrientationIndex(referencePose),
      layout.posePositionIndex(-1), layout.poseOrientationIndex(-1)};
  const std::array<int, 4> widths = {3, 4, 3, 4};
  int stateColumns = 0;
  // H is only as wide as the block that ends furthest into the state needs.
  for (int b = 0; b < 4; ++b) stateColumns = std::max(stateColumns, columns[b] + widths[b]);
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(7, stateColumns);
  for (int b = 0, source = 0; b < 4; source += widths[b], ++b) {
    // source steps through the Jacobian's columns 0, 3, 7 and 10 in step with the four state
    // blocks.
    H.middleCols(columns[b], widths[b]) += m.jacobian.middleCols(source, widths[b]);
  }
  // The per-row variance is passed as its square root, so 1e-6 becomes 1e-3.
  filter.updateIsotropic(H, m.predicted, m.measured, std::sqrt(variance));
}

}  // namespace odometry
