#ifndef ORVANDEL_ODOMETRY_PIPELINE_RELATIVE_POSE_UPDATE_H_
#define ORVANDEL_ODOMETRY_PIPELINE_RELATIVE_POSE_UPDATE_H_

// A measured motion between an earlier filter pose r and the current pose c,
// fused as what it is: a constraint on the two poses relative to each other.
//
// With the filter's conventions (R~(q) maps world into the body frame, the
// body-to-world pose is T = [R~(q)ᵀ | p]) the motion is the body-to-body
// transform T_r⁻¹·T_c = [R~(q_r)·R~(q_c)ᵀ | R~(q_r)·(p_c − p_r)]. The update
// compares
//   - the translation R~(q_r)·(p_c − p_r), the displacement seen from pose r;
//   - the orientation residual q_c − D·q_r, zero when R~(q_c) = ΔRᵀ·R~(q_r)
//     (D is the 4x4 matrix of left quaternion multiplication by the rotation
//     ΔRᵀ, so the residual is linear in both quaternions).
// Both are unchanged when the two poses move together rigidly in the world:
// the update leaves the absolute position, heading and tilt to the rest of
// the filter (gravity, earlier measurements) and keeps their uncertainty,
// where pinning the current pose absolutely would also pin whatever tilt the
// filter had when pose r was taken.

#include <Eigen/Core>

namespace odometry {

class EKF;

struct RelativePoseMeasurement {
  // [R~(q_r)·(p_c − p_r); q_c − D·q_r] at the given poses.
  Eigen::Matrix<double, 7, 1> predicted;
  // Measured counterpart: [motion translation; 0].
  Eigen::Matrix<double, 7, 1> measured;
  // ∂predicted / ∂(p_r, q_r, p_c, q_c), columns in that order.
  Eigen::Matrix<double, 7, 14> jacobian;
};

// `motion` is the 4x4 body-to-body transform T_r⁻¹·T_c that was measured.
// The sign of D is chosen so that D·q_r lies on the side of q_c (both
// quaternion signs stand for the same rotation).
RelativePoseMeasurement relativePoseMeasurement(const Eigen::Vector3d &referencePosition,
                                                const Eigen::Vector4d &referenceOrientation,
                                                const Eigen::Vector3d &position,
                                                const Eigen::Vector4d &orientation,
                                                const Eigen::Matrix4d &motion);

// Updates the filter with the motion from trail pose `referencePose` (>= 0)
// to the current pose, with the given variance (per component, true units)
// on each of the seven rows.
void updateRelativePose(EKF &filter, int referencePose, const Eigen::Matrix4d &motion,
                        double variance);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_RELATIVE_POSE_UPDATE_H_
