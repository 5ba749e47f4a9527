#include "util/find_pose.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

#include "util/absolute_pose_estimator.h"
#include "util/sample_consensus/pose_solvers.h"

namespace util {
namespace {

Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &pose) {
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d rotationT = pose.topLeftCorner<3, 3>().transpose();
  inverse.topLeftCorner<3, 3>() = rotationT;
  inverse.topRightCorner<3, 1>() = -rotationT * pose.topRightCorner<3, 1>();
  return inverse;
}

class FindPoseImplementation : public FindPose {
 public:
  FindPoseImplementation(const FindPoseParameters &parameters, unsigned minInliers,
                         bool relaxedInlierRatio)
      : parameters(parameters), minInliers(minInliers) {
    // Making the generator reseeds this thread's engine, so that the same
    // seed repeats the same sampling.
    ransacOptions.rng = std::make_shared<theia::RandomNumberGenerator>(
        static_cast<unsigned>(parameters.ransacSeed));
    ransacOptions.errorThreshold = parameters.ransacErrorThreshold;
    ransacOptions.failureProbability = parameters.ransacFailureProbability;
    ransacOptions.minInlierRatio = relaxedInlierRatio ? 0.01 : parameters.ransacMinInlierRatio;
    ransacOptions.minIterations = parameters.ransacMinIterations;
    ransacOptions.maxIterations = parameters.ransacMaxIterations;
    ransacOptions.useMle = parameters.ransacUseMle;
    ransacOptions.useLocalOptimization = false;
  }

  bool compute(const std::vector<theia::FeatureCorrespondence2D3D> &matches,
               const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior,
               Result &result, std::uint8_t samplerType) override {
    const std::size_t n = matches.size();
    if (n < minInliers) return false;
    reset(result);
    if (n < 3) return false;
    if (!estimator) {
      estimator =
          theia::ReusableCalibratedAbsolutePoseEstimator::create(ransacOptions, samplerType);
    }
    if (!sampleConsensus(matches, result)) return false;
    if (parameters.findPoseUsePnp && result.inliers.size() >= 4 &&
        refineByPnp(matches, prior, result)) {
      return true;
    }
    if (parameters.findPoseUse3dAlignment) return alignIn3d(matches, cameraPoints, result);
    return !parameters.findPoseUsePnp;
  }

 private:
  // Back to identity poses and no inliers, keeping the list's capacity.
  static void reset(Result &result) {
    result.pose.setIdentity();
    result.inliers.clear();
    result.pnpRefined = false;
    result.alignedIn3d = false;
    result.ransacCameraToWorld.setIdentity();
    result.alignedCameraToWorld.setIdentity();
  }

  // Stage 1.
  bool sampleConsensus(const std::vector<theia::FeatureCorrespondence2D3D> &matches,
                       Result &result) {
    if (!estimator->estimate(matches, &ransacPose, &summary)) return false;
    result.inliers = summary.inliers;
    if (result.inliers.size() < minInliers) return false;
    result.pose = Eigen::Matrix4d::Identity();
    result.pose.topLeftCorner<3, 3>() = ransacPose.rotation;
    result.pose.topRightCorner<3, 1>() = -ransacPose.rotation * ransacPose.position;
    result.ransacCameraToWorld = rigidInverse(result.pose).cast<float>();
    return true;
  }

  // Stage 2: least-squares PnP on the inliers, nearest candidate to the prior.
  bool refineByPnp(const std::vector<theia::FeatureCorrespondence2D3D> &matches,
                   const Eigen::Matrix4d &prior, Result &result) {
    inlierFeatures.clear();
    inlierWorldPoints.clear();
    for (int index : result.inliers) {
      inlierFeatures.push_back(matches[index].feature);
      inlierWorldPoints.push_back(matches[index].worldPoint);
    }
    // The solver needs no starting guess, but four uniform draws are taken
    // all the same so that the generator's sequence, shared by every user on
    // this thread, advances as the engine's other components expect.
    for (int i = 0; i < 4; ++i) ransacOptions.rng->randDouble(-1.0, 1.0);
    theia::leastSquaresPnp(inlierFeatures, inlierWorldPoints, &pnpRotations, &pnpTranslations);
    candidates.clear();
    for (std::size_t i = 0; i < pnpRotations.size(); ++i) {
      Eigen::Matrix4d candidate = Eigen::Matrix4d::Identity();
      candidate.topLeftCorner<3, 3>() = pnpRotations[i].toRotationMatrix();
      candidate.topRightCorner<3, 1>() = pnpTranslations[i];
      candidates.push_back(candidate);
    }
    const int chosen = selectPoseCandidate(candidates, inlierWorldPoints, prior);
    if (chosen < 0) return false;
    result.pose = candidates[chosen];
    result.pnpRefined = true;
    return true;
  }

  // Stage 3: Kabsch alignment of the near inliers' world and camera points.
  bool alignIn3d(const std::vector<theia::FeatureCorrespondence2D3D> &matches,
                 const std::vector<Eigen::Vector3d> &cameraPoints, Result &result) {
    // Twice the harmonic mean of the world points' distances from the origin;
    // the harmonic mean leans towards the near points, which stereo and depth
    // measure well.
    // A world point that is not a number counts as infinitely far, as an
    // infinite one does: it adds nothing to the sum, so the threshold stays a
    // number.
    double inverseSum = 0.0;
    for (const auto &match : matches) {
      const double norm = match.worldPoint.norm();
      if (!std::isnan(norm)) inverseSum += 1.0 / std::max(norm, 0.001);
    }
    const double threshold = 2.0 / (inverseSum / static_cast<double>(matches.size()));
    const double thresholdSquared = threshold * threshold;

    nearInliers.clear();
    for (int index : result.inliers) {
      const Eigen::Vector3d &cameraPoint = cameraPoints.at(static_cast<std::size_t>(index));
      // Written so that NaN fails: a point is near only when shown to be.
      const bool near = matches[index].worldPoint.squaredNorm() <= thresholdSquared &&
                        cameraPoint.squaredNorm() <= thresholdSquared;
      if (near) nearInliers.push_back(index);
    }
    // An empty set has no centroid, whatever the minimum says.
    if (nearInliers.size() < minInliers || nearInliers.empty()) return false;

    const double m = static_cast<double>(nearInliers.size());
    Eigen::Vector3d meanWorld = Eigen::Vector3d::Zero(), meanCamera = Eigen::Vector3d::Zero();
    for (int index : nearInliers) {
      meanWorld += matches[index].worldPoint;
      meanCamera += cameraPoints[index];
    }
    meanWorld /= m;
    meanCamera /= m;
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    for (int index : nearInliers) {
      H += (matches[index].worldPoint - meanWorld) * (cameraPoints[index] - meanCamera).transpose();
    }
    result.pose = alignPointSets(H, meanWorld, meanCamera);
    result.alignedIn3d = true;
    result.alignedCameraToWorld = rigidInverse(result.pose).cast<float>();
    return true;
  }

  std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> estimator;
  const FindPoseParameters parameters;
  const unsigned minInliers;
  theia::RansacParameters ransacOptions;
  // Workspace, reused between calls.
  theia::CalibratedAbsolutePose ransacPose;
  theia::RansacSummary summary;
  std::vector<Eigen::Vector2d> inlierFeatures;
  std::vector<Eigen::Vector3d> inlierWorldPoints;
  std::vector<Eigen::Quaterniond> pnpRotations;
  std::vector<Eigen::Vector3d> pnpTranslations;
  std::vector<Eigen::Matrix4d> candidates;
  std::vector<int> nearInliers;
};

}  // namespace

std::unique_ptr<FindPose> FindPose::create(const FindPoseParameters &parameters,
                                           unsigned minInliers, bool relaxedInlierRatio) {
  return std::make_unique<FindPoseImplementation>(parameters, minInliers, relaxedInlierRatio);
}

int selectPoseCandidate(const std::vector<Eigen::Matrix4d> &candidates,
                        const std::vector<Eigen::Vector3d> &worldPoints,
                        const Eigen::Matrix4d &prior) {
  const Eigen::Vector3d priorCentre = prior.inverse().topRightCorner<3, 1>();
  int best = -1;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Eigen::Matrix4d &candidate = candidates[i];
    const Eigen::Matrix3d rotation = candidate.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = candidate.topRightCorner<3, 1>();
    const bool allInFront = std::all_of(worldPoints.begin(), worldPoints.end(), [&](const auto &X) {
      return (rotation * X + translation).z() >= 0.0;
    });
    if (!allInFront) continue;
    const Eigen::Vector3d centre = candidate.inverse().topRightCorner<3, 1>();
    const double distance = (centre - priorCentre).squaredNorm();
    if (best < 0 || distance < bestDistance) {
      best = static_cast<int>(i);
      bestDistance = distance;
    }
  }
  return best;
}

Eigen::Matrix4d alignPointSets(const Eigen::Matrix3d &H, const Eigen::Vector3d &meanX,
                               const Eigen::Vector3d &meanY) {
  // H = U S V^T; R = V U^T maximises trace(R H), which minimises the summed
  // squared distances. When V U^T is a reflection, flipping the direction of
  // the smallest singular value gives the best proper rotation instead.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d &U = svd.matrixU();
  const Eigen::Matrix3d &V = svd.matrixV();
  Eigen::Matrix3d R = V * U.transpose();
  if (R.determinant() < 0.0) {
    R = V * Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal() * U.transpose();
  }
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  transform.topLeftCorner<3, 3>() = R;
  transform.topRightCorner<3, 1>() = meanY - R * meanX;
  return transform;
}

}  // namespace util
