#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_CALIBRATED_ABSOLUTE_POSE_ESTIMATOR_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_CALIBRATED_ABSOLUTE_POSE_ESTIMATOR_H_

// Pose of a calibrated camera from 2-D/3-D matches: the model estimator that
// the sample consensus runs for absolute pose.

#include <Eigen/Core>
#include <vector>

#include "util/sample_consensus/estimator.h"

namespace theia {

// A feature in normalised image coordinates (x/z, y/z of the viewing ray, no
// distortion) matched with a point in world coordinates.
struct FeatureCorrespondence2D3D {
  Eigen::Vector2d feature = Eigen::Vector2d::Zero();
  Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

// Rotation from world into camera coordinates and the camera centre in world
// coordinates: a world point X is seen at rotation * (X - position).
struct CalibratedAbsolutePose {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

class CalibratedAbsolutePoseEstimator
    : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
 public:
  int sampleSize() const override { return 3; }

  // P3P on the three matches; each solution (R, t) becomes the model with
  // rotation R and position -R^T t.
  bool estimateModel(const std::vector<FeatureCorrespondence2D3D> &data,
                     std::vector<CalibratedAbsolutePose> *models) const override;

  // Squared reprojection error in normalised image coordinates.
  double error(const FeatureCorrespondence2D3D &match,
               const CalibratedAbsolutePose &pose) const override;

  // Keeps the matches as coordinate arrays, so that residualsOfRange()
  // scores a pose on a range of them in one pass (see
  // reprojection_residuals.h).
  void prepareData(const std::vector<FeatureCorrespondence2D3D> &data) const override;
  void residualsOfRange(const std::vector<FeatureCorrespondence2D3D> &data,
                        const CalibratedAbsolutePose &pose, std::size_t begin, std::size_t end,
                        double *out) const override;

 private:
  // The prepared matches (of `preparedData_`, `preparedSize_` long), one
  // row each: world point x, y, z and feature u, v, each coordinate
  // contiguous over the matches so that they are scored four at a time.
  mutable Eigen::Matrix<double, Eigen::Dynamic, 5> matches_;
  mutable const void *preparedData_ = nullptr;
  mutable std::size_t preparedSize_ = 0;
};

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_CALIBRATED_ABSOLUTE_POSE_ESTIMATOR_H_
