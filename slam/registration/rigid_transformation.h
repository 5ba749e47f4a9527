#ifndef ORVANDEL_SLAM_REGISTRATION_RIGID_TRANSFORMATION_H_
#define ORVANDEL_SLAM_REGISTRATION_RIGID_TRANSFORMATION_H_

// Moving a cloud by a 4x4 rigid transformation: positions are rotated and
// translated, normals and observation directions rotated.

#include <Eigen/Core>

#include "slam/registration/icp_points.h"

namespace slam {

class RigidTransformation {
 public:
  // The rotation block's determinant is 1 within 0.001 (a matrix with a NaN
  // or infinite entry is not valid).
  bool checkParameters(const Eigen::Matrix4f &parameters) const;

  // The nearest proper rotation to the rotation block (by SVD), with the
  // translation and bottom row kept.
  Eigen::Matrix4f correctParameters(const Eigen::Matrix4f &parameters) const;

  // The moved copy. Throws IcpTransformationError when `parameters` is not
  // valid.
  IcpPoints compute(const IcpPoints &cloud, const Eigen::Matrix4f &parameters) const;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_RIGID_TRANSFORMATION_H_
