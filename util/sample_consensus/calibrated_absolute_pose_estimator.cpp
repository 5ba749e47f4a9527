#include "util/sample_consensus/calibrated_absolute_pose_estimator.h"

#include "util/sample_consensus/reprojection_residuals.h"
#include "util/sample_consensus/three_point_pose.h"

namespace theia {

bool CalibratedAbsolutePoseEstimator::estimateModel(
    const std::vector<FeatureCorrespondence2D3D> &data,
    std::vector<CalibratedAbsolutePose> *models) const {
  models->clear();
  if (data.size() < 3) return false;
  const Eigen::Vector2d features[3] = {data[0].feature, data[1].feature, data[2].feature};
  const Eigen::Vector3d points[3] = {data[0].worldPoint, data[1].worldPoint, data[2].worldPoint};
  Eigen::Matrix3d rotations[kMaxThreePointPoses];
  Eigen::Vector3d translations[kMaxThreePointPoses];
  const int count = threePointPoses(features, points, rotations, translations);
  for (int i = 0; i < count; ++i) {
    CalibratedAbsolutePose pose;
    pose.rotation = rotations[i];
    // x_camera = R X + t = R (X - c) with c = -R^T t.
    pose.position = -rotations[i].transpose() * translations[i];
    models->push_back(pose);
  }
  return count > 0;
}

double CalibratedAbsolutePoseEstimator::error(const FeatureCorrespondence2D3D &match,
                                              const CalibratedAbsolutePose &pose) const {
  const Eigen::Vector3d p = pose.rotation * (match.worldPoint - pose.position);
  const double dx = p.x() / p.z() - match.feature.x();
  const double dy = p.y() / p.z() - match.feature.y();
  return dx * dx + dy * dy;
}

void CalibratedAbsolutePoseEstimator::prepareData(
    const std::vector<FeatureCorrespondence2D3D> &data) const {
  const Eigen::Index n = static_cast<Eigen::Index>(data.size());
  // The rows only grow (to twice the need), so that estimations with
  // varying numbers of matches reuse the memory.
  if (matches_.rows() < n) matches_.resize(2 * n, 5);
  for (Eigen::Index i = 0; i < n; ++i) {
    const FeatureCorrespondence2D3D &match = data[static_cast<std::size_t>(i)];
    matches_.row(i) << match.worldPoint.transpose(), match.feature.transpose();
  }
  preparedData_ = data.data();
  preparedSize_ = data.size();
}

void CalibratedAbsolutePoseEstimator::residualsOfRange(
    const std::vector<FeatureCorrespondence2D3D> &data, const CalibratedAbsolutePose &pose,
    std::size_t begin, std::size_t end, double *out) const {
  // Data that were not prepared are scored one by one.
  if (data.data() != preparedData_ || data.size() != preparedSize_) {
    Estimator::residualsOfRange(data, pose, begin, end, out);
    return;
  }
  const Eigen::Index first = static_cast<Eigen::Index>(begin);
  const Eigen::Index n = static_cast<Eigen::Index>(end - begin);
  // R (X - c) = R X - R c for all points at once.
  const Eigen::Vector3d offset = pose.rotation * pose.position;
  const double *row = matches_.data() + first;
  const Eigen::Index stride = matches_.outerStride();
  reprojectionResiduals(pose.rotation.data(), offset.data(), row, row + stride, row + 2 * stride,
                        row + 3 * stride, row + 4 * stride, n, out);
}

}  // namespace theia
