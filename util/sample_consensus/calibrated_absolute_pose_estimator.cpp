#include "util/sample_consensus/calibrated_absolute_pose_estimator.h"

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
  // The columns only grow (to twice the need), so that estimations with
  // varying numbers of matches reuse the memory.
  if (points_.cols() < n) {
    points_.resize(3, 2 * n);
    features_.resize(2, 2 * n);
    cameraPoints_.resize(3, 2 * n);
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    points_.col(i) = data[static_cast<std::size_t>(i)].worldPoint;
    features_.col(i) = data[static_cast<std::size_t>(i)].feature;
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
  const auto points = points_.middleCols(first, n);
  const auto features = features_.middleCols(first, n);
  auto cameraPoints = cameraPoints_.leftCols(n);
  // R (X - c) = R X - R c for all points at once.
  const Eigen::Vector3d offset = pose.rotation * pose.position;
  cameraPoints.noalias() = pose.rotation * points;
  cameraPoints.colwise() -= offset;
  const auto inverseDepth = cameraPoints.row(2).array().inverse();
  Eigen::Map<Eigen::Array<double, 1, Eigen::Dynamic>> residuals(out, n);
  residuals = (cameraPoints.row(0).array() * inverseDepth - features.row(0).array()).square() +
              (cameraPoints.row(1).array() * inverseDepth - features.row(1).array()).square();
}

}  // namespace theia
