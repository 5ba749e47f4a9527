#ifndef ORVANDEL_TESTING_ABSOLUTE_POSE_SCENE_H_
#define ORVANDEL_TESTING_ABSOLUTE_POSE_SCENE_H_

// Synthetic 2-D/3-D matches for absolute-pose tests: random world points in
// front of a camera with a known pose, projected to normalised image
// coordinates, optionally perturbed, and a chosen share of them replaced by
// wrong matches.

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "util/sample_consensus/calibrated_absolute_pose_estimator.h"

namespace testing_support {

struct AbsolutePoseScene {
  Eigen::Matrix3d rotation;  // world to camera
  Eigen::Vector3d position;  // camera centre in world coordinates
  std::vector<theia::FeatureCorrespondence2D3D> matches;
  // Each match's point in camera coordinates (the true point, also for the
  // wrong matches).
  std::vector<Eigen::Vector3d> cameraPoints;
  std::vector<bool> wrong;  // true for the replaced matches

  // World-to-camera 4x4 matrix [R, -R c; 0 0 0 1].
  Eigen::Matrix4d worldToCamera() const;
  // Indices of the unchanged matches, ascending.
  std::vector<int> cleanIndices() const;
};

struct AbsolutePoseSceneOptions {
  int count = 100;
  // Share of matches whose world point is replaced by an unrelated point
  // (reprojection error of at least 0.05 in normalised units).
  double wrongFraction = 0.0;
  // Standard deviation of the noise added to the features.
  double featureNoise = 0.0;
  double minDepth = 2.0;
  double maxDepth = 10.0;
  std::uint64_t seed = 1;
};

AbsolutePoseScene makeAbsolutePoseScene(const AbsolutePoseSceneOptions &options);

// Reorders the matches (and their companions) so that the unchanged ones come
// first, keeping the order within each group.
void putCleanMatchesFirst(AbsolutePoseScene *scene);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_ABSOLUTE_POSE_SCENE_H_
