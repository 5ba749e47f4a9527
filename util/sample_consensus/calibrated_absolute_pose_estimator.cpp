#include "util/sample_consensus/calibrated_absolute_pose_estimator.h"

#include "util/sample_consensus/pose_solvers.h"

namespace theia {

bool CalibratedAbsolutePoseEstimator::estimateModel(
    const std::vector<FeatureCorrespondence2D3D> &data,
    std::vector<CalibratedAbsolutePose> *models) const {
  models->clear();
  if (data.size() < 3) return false;
  const Eigen::Vector2d features[3] = {data[0].feature, data[1].feature, data[2].feature};
  const Eigen::Vector3d points[3] = {data[0].worldPoint, data[1].worldPoint, data[2].worldPoint};
  if (!poseFromThreePoints(features, points, &rotations_, &translations_)) return false;
  for (std::size_t i = 0; i < rotations_.size(); ++i) {
    CalibratedAbsolutePose pose;
    pose.rotation = rotations_[i];
    // x_camera = R X + t = R (X - c) with c = -R^T t.
    pose.position = -rotations_[i].transpose() * translations_[i];
    models->push_back(pose);
  }
  return true;
}

double CalibratedAbsolutePoseEstimator::error(const FeatureCorrespondence2D3D &match,
                                              const CalibratedAbsolutePose &pose) const {
  const Eigen::Vector3d p = pose.rotation * (match.worldPoint - pose.position);
  const double dx = p.x() / p.z() - match.feature.x();
  const double dy = p.y() / p.z() - match.feature.y();
  return dx * dx + dy * dy;
}

}  // namespace theia
