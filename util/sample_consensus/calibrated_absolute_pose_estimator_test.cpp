/*
 * Tests the calibrated absolute pose estimator on synthetic matches made from a known pose.
 * matchesOf places points in front of the camera and carries them into the world through the
 * inverse of the pose. The first test checks that the one-pass residuals of prepared matches equal
 * error() for each match, for a sub-range, and for data that were never prepared. The second runs
 * Ransac with the MLE cost on matches where every third feature is shifted. It expects exactly the
 * shifted ones to be rejected and the pose to be recovered.
 */
#include "util/sample_consensus/calibrated_absolute_pose_estimator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>

#include "util/sample_consensus/sample_consensus_estimator.h"

namespace theia {
namespace {

// Camera-frame points get x and y in [-1, 1) and depth in [2, 4), so every point lies in front of
// the camera. The world point solves rotation * (X - position) = camera as X = R^T * camera +
// position.
std::vector<FeatureCorrespondence2D3D> matchesOf(const CalibratedAbsolutePose &pose, int count,
                                                 std::mt19937 &random) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<FeatureCorrespondence2D3D> matches;
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3d camera(unit(random), unit(random), 3.0 + unit(random));
    FeatureCorrespondence2D3D match;
    match.feature = camera.hnormalized();
    match.worldPoint = pose.rotation.transpose() * camera + pose.position;
    matches.push_back(match);
  }
  return matches;
}

// The one-pass residuals of prepared matches equal the per-match residuals,
// also after a larger estimation, for a range of the matches and for matches
// that were not prepared.
TEST(CalibratedAbsolutePoseEstimator, OnePassResidualsMatchThePerMatchResiduals) {
  std::mt19937 random(17);
  CalibratedAbsolutePose truth;
  truth.rotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  truth.position = Eigen::Vector3d(0.5, -1.0, 2.0);
  std::vector<FeatureCorrespondence2D3D> matches = matchesOf(truth, 80, random);
  // Matches 0, 5, 10 and so on get an x shift of 0.01, so the true pose has nonzero residuals on
  // them too.
  for (std::size_t i = 0; i < matches.size(); i += 5) matches[i].feature.x() += 0.01;
  CalibratedAbsolutePose moved = truth;
  moved.position += Eigen::Vector3d(0.1, 0.0, -0.05);

  CalibratedAbsolutePoseEstimator estimator;
  // Preparing all 80 matches first grows the matrix to 160 rows. Preparing 50 afterwards keeps
  // those rows, so the one-pass residuals must read the columns with a stride of 160 rather than
  // 50.
  estimator.prepareData(matches);
  const std::vector<FeatureCorrespondence2D3D> data(matches.begin(), matches.begin() + 50);
  estimator.prepareData(data);
  std::vector<double> residuals;
  for (const CalibratedAbsolutePose &pose : {truth, moved}) {
    estimator.residuals(data, pose, &residuals);
    ASSERT_EQ(residuals.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      const double expected = estimator.error(data[i], pose);
      // The floor of 1e-6 keeps a small absolute slack where the expected residual is exactly
      // zero.
      EXPECT_NEAR(residuals[i], expected, 1e-12 * std::max(1e-6, expected)) << i;
    }
    double range[20];
    // Matches 13 to 32 are written to range[0..19], so range[i] must equal residuals[13 + i]
    // exactly.
    estimator.residualsOfRange(data, pose, 13, 33, range);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(range[i], residuals[13 + i]) << i;
  }
  // This vector has a different data pointer from the prepared one, so residualsOfRange falls back
  // to error() for each match; hence the exact equality.
  const std::vector<FeatureCorrespondence2D3D> other(matches.begin() + 20, matches.end());
  estimator.residuals(other, truth, &residuals);
  ASSERT_EQ(residuals.size(), other.size());
  for (std::size_t i = 0; i < other.size(); ++i) {
    EXPECT_EQ(residuals[i], estimator.error(other[i], truth));
  }
}

// The sample consensus with the three-point solver finds the pose and its
// inliers among gross outliers.
TEST(CalibratedAbsolutePoseEstimator, SampleConsensusFindsThePose) {
  std::mt19937 random(23);
  CalibratedAbsolutePose truth;
  truth.rotation =
      Eigen::AngleAxisd(-0.7, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
  truth.position = Eigen::Vector3d(-1.0, 0.3, 0.8);
  std::vector<FeatureCorrespondence2D3D> matches = matchesOf(truth, 200, random);
  std::vector<bool> outlier(matches.size(), false);
  // Matches 0, 3, ..., 198 are shifted. Since their true residual is zero, each gets a squared
  // error of 0.05^2 + 0.04^2 = 0.0041, far above the threshold.
  for (std::size_t i = 0; i < matches.size(); i += 3) {
    matches[i].feature += Eigen::Vector2d(0.05, -0.04);
    outlier[i] = true;
  }
  RansacParameters parameters;
  parameters.rng = std::make_shared<RandomNumberGenerator>(4649u);
  // The threshold applies to the squared error, so 1e-4 allows a distance of 0.01 in normalised
  // coordinates.
  parameters.errorThreshold = 1e-4;
  parameters.failureProbability = 1e-4;
  parameters.minInlierRatio = 0.1;
  parameters.minIterations = 50;
  parameters.maxIterations = 500;
  parameters.useMle = true;
  CalibratedAbsolutePoseEstimator estimator;
  Ransac<CalibratedAbsolutePoseEstimator> ransac(parameters, estimator);
  ASSERT_TRUE(ransac.initialize());
  CalibratedAbsolutePose pose;
  RansacSummary summary;
  ASSERT_TRUE(ransac.estimate(matches, &pose, &summary));
  std::vector<bool> inlier(matches.size(), false);
  for (int i : summary.inliers) inlier[i] = true;
  // Each match must be an inlier exactly when it was not shifted.
  for (std::size_t i = 0; i < matches.size(); ++i) EXPECT_NE(inlier[i], outlier[i]) << i;
  EXPECT_LT((pose.rotation - truth.rotation).norm(), 1e-8);
  EXPECT_LT((pose.position - truth.position).norm(), 1e-8);
  EXPECT_EQ(summary.numIterations, 50);  // the confidence bound is reached at once
}

}  // namespace
}  // namespace theia
