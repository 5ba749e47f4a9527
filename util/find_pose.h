#ifndef ORVANDEL_UTIL_FIND_POSE_H_
#define ORVANDEL_UTIL_FIND_POSE_H_

// Pose of a calibrated camera from matches between features seen now and
// points known in the world, robust against wrong matches. Up to three
// stages, each able to replace the pose of the one before:
//   1. sample consensus over all matches (pose and inlier matches);
//   2. optionally, least-squares PnP on the inliers, taking the solution whose
//      camera centre is nearest to a prior pose;
//   3. optionally, a rigid alignment of the inliers' world points with the same
//      points measured in the camera frame (stereo or depth), far points left
//      out.
// Poses are 4x4 column-major matrices mapping world into camera coordinates:
// x_camera = R X_world + t.

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/sample_consensus/calibrated_absolute_pose_estimator.h"

namespace util {

// The settings pose finding reads: the engine's shared sample-consensus block
// and the two stage switches. The engine fills it from its parameter record
// (tracker group for the `ransac*` keys, odometry group for the switches).
struct FindPoseParameters {
  int ransacSeed = 4649;
  // Compared with the squared reprojection error in normalised coordinates.
  double ransacErrorThreshold = 0.0001;
  double ransacFailureProbability = 0.0001;
  double ransacMinInlierRatio = 0.1;
  int ransacMinIterations = 50;
  int ransacMaxIterations = 500;
  bool ransacUseMle = true;
  bool findPoseUsePnp = true;
  bool findPoseUse3dAlignment = true;
};

class FindPose {
 public:
  struct Result {
    // World-to-camera pose of the last stage that produced one.
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // Indices (into the matches) of the sample-consensus inliers.
    std::vector<int> inliers;
    bool pnpRefined = false;
    bool alignedIn3d = false;
    // Inverse of the stage-1 pose.
    Eigen::Matrix4f ransacCameraToWorld = Eigen::Matrix4f::Identity();
    // Inverse of the stage-3 pose.
    Eigen::Matrix4f alignedCameraToWorld = Eigen::Matrix4f::Identity();
  };

  // `minInliers` is the minimum number of matches and of inliers. A relaxed
  // inlier ratio assumes 1 % inliers for the first iteration bound instead of
  // `ransacMinInlierRatio`. Construction reseeds the calling thread's
  // sample-consensus generator with `ransacSeed`.
  static std::unique_ptr<FindPose> create(const FindPoseParameters &parameters, unsigned minInliers,
                                          bool relaxedInlierRatio);

  virtual ~FindPose() = default;

  // True when a pose was found; on false `result.pose` (identity or the
  // stage-1 pose) must not be used. `cameraPoints` holds each match's point
  // in the current camera frame (stage 3 only); `prior` is the expected
  // world-to-camera pose (stage 2 only). `samplerType` (0 RANSAC, 1 PROSAC,
  // 3 exhaustive) counts on the first call only. A `cameraPoints` list shorter
  // than the matches is refused with std::out_of_range when stage 3 reads a
  // missing entry.
  virtual bool compute(const std::vector<theia::FeatureCorrespondence2D3D> &matches,
                       const std::vector<Eigen::Vector3d> &cameraPoints,
                       const Eigen::Matrix4d &prior, Result &result, std::uint8_t samplerType) = 0;
};

// Of world-to-camera candidate poses, the index of the one whose camera centre
// is nearest to the prior's, among those that put no world point behind the
// camera (z = 0 passes); ties keep the earlier candidate. -1 when none passes.
int selectPoseCandidate(const std::vector<Eigen::Matrix4d> &candidates,
                        const std::vector<Eigen::Vector3d> &worldPoints,
                        const Eigen::Matrix4d &prior);

// Rigid transform that best maps the first point set onto the second (Kabsch),
// from their cross-covariance H = sum (X - meanX)(Y - meanY)^T and centroids:
// the 4x4 [R, t; 0 0 0 1] with Y ~ R X + t. R is always a proper rotation
// (determinant +1), never a mirror.
Eigen::Matrix4d alignPointSets(const Eigen::Matrix3d &H, const Eigen::Vector3d &meanX,
                               const Eigen::Vector3d &meanY);

}  // namespace util

#endif  // ORVANDEL_UTIL_FIND_POSE_H_
