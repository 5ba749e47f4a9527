/*
 * Validates, repairs and applies a 4x4 rigid transformation to an IcpPoints cloud, with the
 * rotation in the top-left 3x3 block and the translation in the top-right column. compute refuses
 * any matrix that checkParameters rejects, so a caller holding a drifted matrix can pass it
 * through correctParameters first.
 */
#include "slam/registration/rigid_transformation.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <cmath>

#include "slam/registration/icp_errors.h"

namespace slam {

bool RigidTransformation::checkParameters(const Eigen::Matrix4f &parameters) const {
  if (!parameters.allFinite()) return false;
  // Only finiteness and the determinant are tested: a block with determinant 1.0005 passes, one
  // with 0.998 fails.
  const float determinant = parameters.topLeftCorner<3, 3>().determinant();
  return std::abs(1.0f - determinant) <= 0.001f;
}

Eigen::Matrix4f RigidTransformation::correctParameters(const Eigen::Matrix4f &parameters) const {
  Eigen::Matrix4f corrected = parameters;
  // A NaN or infinite entry returns the matrix as it came, and checkParameters will still reject
  // it.
  if (!parameters.topLeftCorner<3, 3>().allFinite()) return corrected;
  const Eigen::JacobiSVD<Eigen::Matrix3f> svd(parameters.topLeftCorner<3, 3>(),
                                              Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3f d = Eigen::Matrix3f::Identity();
  // U V^T is the nearest orthogonal matrix; when it is a reflection, negating the direction of the
  // smallest singular value (last in JacobiSVD's descending order) makes it a proper rotation.
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0f) d(2, 2) = -1.0f;
  corrected.topLeftCorner<3, 3>() = svd.matrixU() * d * svd.matrixV().transpose();
  return corrected;
}

IcpPoints RigidTransformation::compute(const IcpPoints &cloud,
                                       const Eigen::Matrix4f &parameters) const {
  if (!checkParameters(parameters)) {
    throw IcpTransformationError("RigidTransformation: Error, rotation matrix is not orthogonal.");
  }
  const Eigen::Matrix3f rotation = parameters.topLeftCorner<3, 3>();
  const Eigen::Vector3f translation = parameters.topRightCorner<3, 1>();
  IcpPoints moved;
  moved.positions = (rotation * cloud.positions).colwise() + translation;
  moved.hasNormals = cloud.hasNormals;
  // Normals are directions, so they are only rotated and never translated.
  if (cloud.hasNormals) moved.normals = rotation * cloud.normals;
  moved.hasObservationDirections = cloud.hasObservationDirections;
  if (cloud.hasObservationDirections) {
    moved.observationDirections = rotation * cloud.observationDirections;
  }
  return moved;
}

}  // namespace slam
