#include "util/find_pose.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <limits>
#include <stdexcept>

#include "testing/absolute_pose_scene.h"

namespace util {
namespace {

using testing_support::AbsolutePoseScene;
using testing_support::AbsolutePoseSceneOptions;
using testing_support::makeAbsolutePoseScene;

FindPoseParameters stages(bool usePnp, bool use3d) {
  FindPoseParameters parameters;
  parameters.findPoseUsePnp = usePnp;
  parameters.findPoseUse3dAlignment = use3d;
  return parameters;
}

AbsolutePoseScene scene(int count, double wrongFraction, std::uint64_t seed = 1) {
  AbsolutePoseSceneOptions options;
  options.count = count;
  options.wrongFraction = wrongFraction;
  options.seed = seed;
  return makeAbsolutePoseScene(options);
}

double poseError(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) {
  return (a - b).cwiseAbs().maxCoeff();
}

Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &pose) {
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  inverse.topLeftCorner<3, 3>() = pose.topLeftCorner<3, 3>().transpose();
  inverse.topRightCorner<3, 1>() = -inverse.topLeftCorner<3, 3>() * pose.topRightCorner<3, 1>();
  return inverse;
}

FindPose::Result sentinelResult() {
  FindPose::Result result;
  result.pose(0, 3) = 123.0;
  result.inliers = {5};
  result.pnpRefined = true;
  return result;
}

TEST(FindPose, EachStageRecoversTheTruePose) {
  struct Case {
    bool usePnp, use3d;
    bool pnpRefined, alignedIn3d;
  };
  const AbsolutePoseScene s = scene(200, 0.5);
  const Eigen::Matrix4d truth = s.worldToCamera();
  for (const Case &c : {Case{false, false, false, false}, Case{true, false, true, false},
                        Case{true, true, true, false}, Case{false, true, false, true}}) {
    SCOPED_TRACE(testing::Message() << "pnp " << c.usePnp << " 3d " << c.use3d);
    auto finder = FindPose::create(stages(c.usePnp, c.use3d), 10, false);
    FindPose::Result result;
    ASSERT_TRUE(finder->compute(s.matches, s.cameraPoints, truth, result, 0));
    EXPECT_EQ(result.inliers, s.cleanIndices());
    EXPECT_LT(poseError(result.pose, truth), 1e-9);
    EXPECT_EQ(result.pnpRefined, c.pnpRefined);
    EXPECT_EQ(result.alignedIn3d, c.alignedIn3d);
    EXPECT_LT(poseError(result.ransacCameraToWorld.cast<double>(), rigidInverse(truth)), 1e-5);
    if (c.alignedIn3d) {
      EXPECT_LT(poseError(result.alignedCameraToWorld.cast<double>(), rigidInverse(truth)), 1e-5);
    } else {
      EXPECT_EQ(result.alignedCameraToWorld, Eigen::Matrix4f::Identity());
    }
  }
}

TEST(FindPose, TooFewMatchesLeaveOrResetTheResult) {
  const AbsolutePoseScene s = scene(12, 0.0);
  auto finder = FindPose::create(stages(false, false), 13, false);
  FindPose::Result result = sentinelResult();
  EXPECT_FALSE(finder->compute(s.matches, s.cameraPoints, s.worldToCamera(), result, 0));
  EXPECT_EQ(result.pose(0, 3), 123.0);  // untouched below minInliers
  EXPECT_EQ(result.inliers, std::vector<int>{5});

  // Enough for the minimum but too few to sample: reset, then false.
  auto lenient = FindPose::create(stages(false, false), 0, false);
  const std::vector<theia::FeatureCorrespondence2D3D> two(s.matches.begin(), s.matches.begin() + 2);
  EXPECT_FALSE(lenient->compute(two, s.cameraPoints, s.worldToCamera(), result, 0));
  EXPECT_EQ(result.pose, Eigen::Matrix4d::Identity());
  EXPECT_TRUE(result.inliers.empty());
  EXPECT_FALSE(result.pnpRefined);
}

TEST(FindPose, SampleConsensusStageNeedsMinInliers) {
  // 40 matches of which 20 are right: a minimum of 20 passes, 21 fails with
  // the identity pose and the inliers reported.
  const AbsolutePoseScene s = scene(40, 0.5, 3);
  for (unsigned minInliers : {20u, 21u}) {
    auto finder = FindPose::create(stages(false, false), minInliers, false);
    FindPose::Result result;
    const bool found = finder->compute(s.matches, s.cameraPoints, s.worldToCamera(), result, 0);
    EXPECT_EQ(found, minInliers == 20u);
    EXPECT_EQ(result.inliers, s.cleanIndices());
    if (found) {
      EXPECT_LT(poseError(result.pose, s.worldToCamera()), 1e-9);
    } else {
      EXPECT_EQ(result.pose, Eigen::Matrix4d::Identity());
    }
  }
  // Exactly minInliers matches, all consistent, both refinements off.
  const AbsolutePoseScene exact = scene(10, 0.0, 4);
  auto finder = FindPose::create(stages(false, false), 10, false);
  FindPose::Result result;
  EXPECT_TRUE(finder->compute(exact.matches, exact.cameraPoints, exact.worldToCamera(), result, 0));
  EXPECT_LT(poseError(result.pose, exact.worldToCamera()), 1e-9);
}

TEST(FindPose, PnpNeedsFourInliers) {
  const AbsolutePoseScene s = scene(3, 0.0, 5);
  for (bool usePnp : {true, false}) {
    auto finder = FindPose::create(stages(usePnp, false), 3, false);
    FindPose::Result result;
    // Skipped stage 2 with stage 3 off is a failure; with stage 2 off the
    // stage-1 pose is the answer.
    EXPECT_EQ(finder->compute(s.matches, s.cameraPoints, s.worldToCamera(), result, 0), !usePnp);
    EXPECT_FALSE(result.pnpRefined);
    EXPECT_EQ(result.inliers.size(), 3u);
  }
  // Exactly four inliers are enough for the refinement.
  const AbsolutePoseScene four = scene(4, 0.0, 5);
  auto finder = FindPose::create(stages(true, false), 4, false);
  FindPose::Result result;
  EXPECT_TRUE(finder->compute(four.matches, four.cameraPoints, four.worldToCamera(), result, 0));
  EXPECT_TRUE(result.pnpRefined);
  EXPECT_EQ(result.inliers.size(), 4u);
  EXPECT_LT(poseError(result.pose, four.worldToCamera()), 1e-6);
}

TEST(FindPose, AlignmentLeavesOutFarPointsAndNeedsMinInliersNearOnes) {
  const AbsolutePoseScene s = scene(30, 0.0, 6);
  const Eigen::Matrix4d truth = s.worldToCamera();
  for (int far : {20, 21}) {
    // Far camera points are wrong by a large factor: were any of them used,
    // the alignment would be far off.
    std::vector<Eigen::Vector3d> cameraPoints = s.cameraPoints;
    for (int i = 0; i < far; ++i) cameraPoints[i] *= 1000.0;
    auto finder = FindPose::create(stages(false, true), 10, false);
    FindPose::Result result;
    const bool found = finder->compute(s.matches, cameraPoints, truth, result, 0);
    SCOPED_TRACE(far);
    EXPECT_EQ(found, far == 20);
    EXPECT_EQ(result.alignedIn3d, found);
    EXPECT_EQ(result.inliers.size(), 30u);  // the consensus inliers stay as they were
    // Found: the aligned pose; not found: the stage-1 pose is kept.
    EXPECT_LT(poseError(result.pose, truth), 1e-9);
  }
}

// A point that is not a number must fail the distance test of the alignment,
// not pass it because every comparison with NaN is false: a NaN camera point
// is left out, and a NaN world point (never a consensus inlier) does not make
// the distance threshold NaN, which would let the far, badly measured points
// in.
TEST(FindPose, AlignmentLeavesOutPointsThatAreNotNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const AbsolutePoseScene s = scene(30, 0.0, 8);
  const Eigen::Matrix4d truth = s.worldToCamera();
  for (const Eigen::Vector3d &bad :
       {Eigen::Vector3d(nan, 0, 0), Eigen::Vector3d(1, nan, 2), Eigen::Vector3d(0, 0, inf)}) {
    SCOPED_TRACE(bad.transpose());
    std::vector<Eigen::Vector3d> cameraPoints = s.cameraPoints;
    cameraPoints[3] = bad;
    auto finder = FindPose::create(stages(false, true), 10, false);
    FindPose::Result result;
    ASSERT_TRUE(finder->compute(s.matches, cameraPoints, truth, result, 0));
    EXPECT_TRUE(result.alignedIn3d);
    ASSERT_TRUE(result.pose.allFinite());
    EXPECT_LT(poseError(result.pose, truth), 1e-9);
  }

  std::vector<theia::FeatureCorrespondence2D3D> matches = s.matches;
  matches[0].worldPoint = Eigen::Vector3d(nan, 1, 1);
  std::vector<Eigen::Vector3d> cameraPoints = s.cameraPoints;
  for (int i = 1; i <= 5; ++i) cameraPoints[i] *= 1000.0;  // far and wrong
  auto finder = FindPose::create(stages(false, true), 10, false);
  FindPose::Result result;
  ASSERT_TRUE(finder->compute(matches, cameraPoints, truth, result, 0));
  EXPECT_EQ(result.inliers.size(), 29u);
  EXPECT_TRUE(result.alignedIn3d);
  EXPECT_LT(poseError(result.pose, truth), 1e-9);
}

TEST(FindPose, ShortCameraPointListIsRefused) {
  const AbsolutePoseScene s = scene(30, 0.0, 7);
  const std::vector<Eigen::Vector3d> cameraPoints(s.cameraPoints.begin(),
                                                  s.cameraPoints.begin() + 29);
  auto finder = FindPose::create(stages(false, true), 10, false);
  FindPose::Result result;
  EXPECT_THROW(finder->compute(s.matches, cameraPoints, s.worldToCamera(), result, 0),
               std::out_of_range);
}

TEST(FindPose, SameSeedRepeatsAndTheFirstSamplerTypeStays) {
  AbsolutePoseSceneOptions options;
  options.count = 100;
  options.wrongFraction = 0.5;
  options.featureNoise = 3e-4;
  AbsolutePoseScene s = makeAbsolutePoseScene(options);
  const auto run = [&](int seed) {
    FindPoseParameters parameters = stages(true, false);
    parameters.ransacSeed = seed;
    auto finder = FindPose::create(parameters, 10, false);
    FindPose::Result result;
    EXPECT_TRUE(finder->compute(s.matches, s.cameraPoints, s.worldToCamera(), result, 0));
    return result;
  };
  const FindPose::Result a = run(4649), b = run(4649), c = run(1);
  EXPECT_EQ(a.pose, b.pose);
  EXPECT_EQ(a.ransacCameraToWorld, b.ransacCameraToWorld);
  EXPECT_EQ(a.inliers, b.inliers);
  EXPECT_NE(a.ransacCameraToWorld, c.ransacCameraToWorld);

  // PROSAC chosen on the first call: a single sample from the clean matches
  // at the front suffices, also when a later call names another sampler.
  testing_support::putCleanMatchesFirst(&s);
  FindPoseParameters parameters = stages(false, false);
  parameters.ransacMaxIterations = 1;
  auto finder = FindPose::create(parameters, 10, true);
  FindPose::Result result;
  EXPECT_TRUE(finder->compute(s.matches, s.cameraPoints, s.worldToCamera(), result, 1));
  EXPECT_EQ(result.inliers, s.cleanIndices());
  EXPECT_TRUE(finder->compute(s.matches, s.cameraPoints, s.worldToCamera(), result, 0));
  EXPECT_EQ(result.inliers, s.cleanIndices());
}

Eigen::Matrix4d poseAt(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &centre) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = rotation;
  pose.topRightCorner<3, 1>() = -rotation * centre;
  return pose;
}

TEST(SelectPoseCandidate, NearestInFrontOfTheCameraFirstOnTies) {
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  // Looking along +z from centres near the origin; the points lie at z = 5.
  const std::vector<Eigen::Vector3d> points = {{0, 0, 5}, {1, -1, 5}};
  const Eigen::Matrix4d prior = poseAt(I, {0, 0, 0});
  const Eigen::Matrix4d near = poseAt(I, {0.1, 0, 0});
  const Eigen::Matrix4d farther = poseAt(I, {0.5, 0, 0});
  const Eigen::Matrix4d tie = poseAt(I, {0, 0.1, 0});
  // Turned around: nearest to the prior, but the points are behind it.
  const Eigen::Matrix4d behind = poseAt(Eigen::Vector3d(1, -1, -1).asDiagonal(), {0, 0, 0});
  // Exactly on the image plane counts as in front.
  const Eigen::Matrix4d onPlane = poseAt(I, {0.05, 0, 5});

  EXPECT_EQ(selectPoseCandidate({farther, near}, points, prior), 1);
  EXPECT_EQ(selectPoseCandidate({near, tie}, points, prior), 0);
  EXPECT_EQ(selectPoseCandidate({tie, near}, points, prior), 0);
  EXPECT_EQ(selectPoseCandidate({farther, behind}, points, prior), 0);
  EXPECT_EQ(selectPoseCandidate({behind}, points, prior), -1);
  EXPECT_EQ(selectPoseCandidate({}, points, prior), -1);
  EXPECT_EQ(selectPoseCandidate({farther, onPlane}, {{0.1, 0, 5}}, poseAt(I, {0, 0, 5})), 1);
}

TEST(AlignPointSets, ProperRotationAlsoForMirroredSets) {
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  const Eigen::Vector3d translation(0.5, -2.0, 3.0);
  const std::vector<Eigen::Vector3d> points = {{1, 0, 0}, {0, 2, 0},    {0, 0, 3},
                                               {1, 1, 1}, {-2, 1, 0.5}, {0.3, -1, 2}};
  for (bool mirrored : {false, true}) {
    Eigen::Vector3d meanX = Eigen::Vector3d::Zero(), meanY = Eigen::Vector3d::Zero();
    std::vector<Eigen::Vector3d> Y;
    for (const auto &X : points) {
      Eigen::Vector3d y = rotation * X + translation;
      if (mirrored) y.z() = -y.z();
      Y.push_back(y);
      meanX += X;
      meanY += y;
    }
    meanX /= points.size();
    meanY /= points.size();
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < points.size(); ++i)
      H += (points[i] - meanX) * (Y[i] - meanY).transpose();
    const Eigen::Matrix4d T = alignPointSets(H, meanX, meanY);
    const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
    SCOPED_TRACE(mirrored);
    EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
    EXPECT_LT((R.transpose() * R - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_EQ(T.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    if (!mirrored) {
      EXPECT_LT((R - rotation).norm(), 1e-12);
      EXPECT_LT((T.topRightCorner<3, 1>() - translation).norm(), 1e-12);
    } else {
      // Still maps the centroid onto the centroid.
      EXPECT_LT((R * meanX + T.topRightCorner<3, 1>() - meanY).norm(), 1e-12);
    }
  }
}

}  // namespace
}  // namespace util
