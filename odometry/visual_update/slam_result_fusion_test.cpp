#include "odometry/visual_update/slam_result_fusion.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/visual_update.h"
#include "odometry/visual_update/visual_update_test_helpers.h"
#include "util/filter_pose.h"

namespace odometry {
namespace {

namespace method = parameter_codes::vioFeedbackMethod;
using test::TrueTrail;

constexpr double kFilterNoiseScale = 500.0 * 500.0;  // the filter's default noise scale

// Window entries whose frames the mapping result's key frames are, newest
// first (the order of a result's key frames).
constexpr int kMatchedEntries[] = {2, 6, 10};

class PoseTargetSink : public DebugAPI {
 public:
  void clearSlamPoseTargets() override { targets.clear(); }
  void addSlamPoseTarget(const Eigen::Matrix4f &pose) override { targets.push_back(pose); }
  std::vector<Eigen::Matrix4f> targets;
};

// A real filter on a rendered trail and a mapping result made from the true
// poses and scene points: the map agrees with the truth, the filter's whole
// state is displaced from it by `offset` (the odometry has drifted), with
// trail poses uncertain by 5 cm.
class SlamResultFusionTest : public ::testing::Test {
 protected:
  SlamResultFusionTest() : window(trail.parameters) {
    trail.parameters.slam.useSlam = true;
    points = trail.scenePoints(24, 7);
    for (int e = trail.entries() - 1; e >= 0; --e) window.addFrame(1000 - e, -e / 30.0);

    for (std::size_t k = 0; k < std::size(kMatchedEntries); ++k) {
      const int e = kMatchedEntries[k];
      SlamKeyFrame keyFrame;
      keyFrame.frameId = window.frameId(e);
      keyFrame.worldToCamera = trail.worldToCamera(e, 0);
      result.keyFrames.push_back(keyFrame);
      matches.push_back({e, static_cast<int64_t>(k), keyFrame.frameId});
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      SlamMapPoint point;
      point.id = static_cast<int32_t>(i + 1);
      point.position = points[i];
      for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
        Eigen::Vector2d z;
        EXPECT_TRUE(trail.observe(points[i], kMatchedEntries[k], 0, z));
        std::vector<Eigen::Vector2f> &keyPoints = result.keyFrames[k].keyPoints;
        point.observations.push_back({k, keyPoints.size()});
        keyPoints.push_back(z.cast<float>());
      }
      result.mapPoints.push_back(point);
    }
    result.valid = true;

    EKF &filter = *trail.filter;
    const EkfStateLayout &layout = filter.stateLayout();
    Eigen::VectorXd d = Eigen::VectorXd::Constant(filter.stateSize(), 1e-10);
    d.segment<3>(layout.pos).setConstant(0.05 * 0.05);
    d.segment<3>(layout.vel).setConstant(0.1 * 0.1);
    d.segment<4>(layout.ori).setConstant(1e-8);
    for (int i = 0; i < filter.poseCount(); ++i) {
      d.segment<3>(layout.posePositionIndex(i)).setConstant(0.05 * 0.05);
      d.segment<4>(layout.poseOrientationIndex(i)).setConstant(1e-8);
    }
    if (layout.pointBlockCount > 0) d.tail(3 * layout.pointBlockCount).setConstant(1e4);
    filter.setCovariance(kFilterNoiseScale * d.asDiagonal().toDenseMatrix());
    displace(offset);
  }

  // Moves every position of the filter state by v.
  void displace(const Eigen::Vector3d &v, int onlyPose = -2) {
    EKF &filter = *trail.filter;
    const EkfStateLayout &layout = filter.stateLayout();
    Eigen::VectorXd mean = filter.mean();
    if (onlyPose == -2) mean.segment<3>(layout.pos) += v;
    for (int i = 0; i < filter.poseCount(); ++i) {
      if (onlyPose == -2 || onlyPose == i) mean.segment<3>(layout.posePositionIndex(i)) += v;
    }
    filter.setMean(mean);
  }

  // Position error of the trail pose of window entry e.
  double entryError(int e) const {
    return (trail.filter->posePosition(e - 1) - trail.truth[e].position).norm();
  }
  double matchedError() const {
    double sum = 0.0;
    for (int e : kMatchedEntries) sum += entryError(e);
    return sum / std::size(kMatchedEntries);
  }
  // Relative position of two entries' trail poses, against the truth.
  double relativeError(int a, int b) const {
    const EKF &f = *trail.filter;
    return ((f.posePosition(a - 1) - f.posePosition(b - 1)) -
            (trail.truth[a].position - trail.truth[b].position))
        .norm();
  }

  std::unique_ptr<SlamResultFusion> fusion(int code) {
    trail.parameters.slam.vioFeedbackMethod = code;
    return std::make_unique<SlamResultFusion>(trail.parameters);
  }
  void apply(int code, DebugAPI *debug = nullptr) {
    fusion(code)->update(*trail.filter, window, trail.frames.frames(), result, matches, random,
                         debug);
  }

  TrueTrail trail;
  TrackWindow window;
  std::vector<Eigen::Vector3d> points;
  SlamResult result;
  std::vector<SlamKeyFrameMatch> matches;
  std::mt19937 random{5};
  const Eigen::Vector3d offset = Eigen::Vector3d(0.04, -0.03, 0.02);
};

TEST_F(SlamResultFusionTest, EachMethodOnARealFilter) {
  ASSERT_GE(points.size(), 20u);
  struct Case {
    int code;
    bool icpEnabled;
    bool icpSucceeded;
    // What the method does: 0 nothing, 1 pulls the matched trail poses to
    // the map, 2 corrects their relative motion only.
    int effect;
  } cases[] = {
      {method::NONE, false, false, 0},
      {method::PROJECTED_POINTS, false, false, 1},
      {method::OBSERVED_POINTS, false, false, 1},
      {method::TRACK_WEIGHT, false, false, 0},  // acts in the track update instead
      {method::POSE_TRAIL, false, false, 2},
      {method::ICP_POSE_TRAIL, false, true, 0},  // ICP is off
      {method::ICP_POSE_TRAIL, true, false, 0},  // the step's ICP failed
      {method::ICP_POSE_TRAIL, true, true, 2},
      {7, false, false, 0},
  };
  // The relative motion between the matched poses is wrong by 3 cm too.
  displace(Eigen::Vector3d(0.0, 0.03, 0.0), kMatchedEntries[2] - 1);
  const Eigen::VectorXd start = trail.filter->mean();
  const Eigen::MatrixXd startCovariance = trail.filter->covariance();
  const double absoluteBefore = matchedError();
  const double relativeBefore = relativeError(kMatchedEntries[0], kMatchedEntries[2]);
  for (const Case &c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.code) + (c.icpEnabled ? " icp" : "") +
                 (c.icpSucceeded ? " icp result" : ""));
    trail.filter->setMean(start);
    trail.filter->setCovariance(startCovariance);
    trail.parameters.slam.icpEnabled = c.icpEnabled;
    result.icpSucceeded = c.icpSucceeded;
    apply(c.code);
    if (c.effect == 0) {
      EXPECT_EQ(trail.filter->mean(), start);
      continue;
    }
    EXPECT_TRUE(trail.filter->mean().allFinite());
    const double relativeAfter = relativeError(kMatchedEntries[0], kMatchedEntries[2]);
    if (c.effect == 1) {
      // Map points weigh as map points (8 px here against the trail's 5 cm
      // at a few metres): most of the way, not all of it, in one result.
      EXPECT_LT(matchedError(), 0.3 * absoluteBefore);
      EXPECT_LT(relativeAfter, 0.1 * relativeBefore);
    } else {
      // The newest matched pose stays the filter's (mode 6 uses the two
      // newest key frames, mode 5 all three).
      EXPECT_LT(relativeError(kMatchedEntries[0], kMatchedEntries[1]), 0.005);
      if (c.code == method::POSE_TRAIL) {
        EXPECT_LT(relativeAfter, 0.2 * relativeBefore);
      }
      EXPECT_GT(matchedError(), 0.5 * absoluteBefore);
    }
  }
}

TEST_F(SlamResultFusionTest, PoseTargetsReachTheDebugReceiverOldestKeyFrameFirst) {
  // Relative targets: the oldest matched key frame L is anchored at the
  // filter's own pose A; key frame k is placed by the map's motion from L,
  // K_k L^-1 A. The receiver gets the camera-to-world poses.
  const int anchorEntry = kMatchedEntries[2];
  const Eigen::Matrix4d A = util::worldToCameraMatrix(
      trail.filter->posePosition(anchorEntry - 1), trail.filter->poseOrientation(anchorEntry - 1),
      trail.rig().cameras[0].imuToCamera);
  const Eigen::Matrix4d L = result.keyFrames[2].worldToCamera;
  const Eigen::Matrix4d expected[] = {
      A.inverse(),
      (result.keyFrames[1].worldToCamera * L.inverse() * A).inverse(),
      (result.keyFrames[0].worldToCamera * L.inverse() * A).inverse(),
  };
  PoseTargetSink sink;
  apply(method::POSE_TRAIL, &sink);
  ASSERT_EQ(sink.targets.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT((sink.targets[k].cast<double>() - expected[k]).cwiseAbs().maxCoeff(), 1e-5) << k;
  }
}

TEST_F(SlamResultFusionTest, MapPointsOfLiveTracksSeedTheFilterPointBlocks) {
  for (std::size_t i = 0; i < result.mapPoints.size(); ++i) {
    result.mapPoints[i].trackId = static_cast<int32_t>(i < 3 ? 100 + i : -1);
  }
  apply(method::STATE_POINTS);
  // Two point blocks: the first two tracks take them, the third finds none.
  const std::vector<int32_t> &slots = window.pointSlotTracks();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], 100);
  EXPECT_EQ(slots[1], 101);
  EXPECT_EQ(trail.filter->point(0), points[0]);
  EXPECT_EQ(trail.filter->point(1), points[1]);

  // A later result moves the tracks' points in their blocks; no track holds
  // two.
  result.mapPoints[1].position += Eigen::Vector3d(0.0, 0.0, 0.5);
  apply(method::STATE_POINTS);
  EXPECT_EQ(window.pointSlotTracks(), slots);
  EXPECT_EQ(trail.filter->point(1), result.mapPoints[1].position);
}

// With nothing to apply, the map-point methods move the whole state so that
// the first matched trail pose takes the key frame's position and heading.
TEST_F(SlamResultFusionTest, NothingToApplyReanchorsTheFilterToTheFirstMatch) {
  struct Case {
    const char *name;
    int code;
    std::function<void(SlamResult &)> prepare;
  } cases[] = {
      {"observed points all carried by live tracks", method::OBSERVED_POINTS,
       [](SlamResult &r) {
         for (SlamMapPoint &p : r.mapPoints) p.trackId = 7;
       }},
      // Observations only in key frames that are not matched: skipped, not
      // counted as applied.
      {"observed points seen only by unmatched key frames", method::OBSERVED_POINTS,
       [](SlamResult &r) {
         r.keyFrames.push_back(r.keyFrames[0]);
         for (SlamMapPoint &p : r.mapPoints) {
           for (SlamMapPointObservation &o : p.observations) o.keyFrameIndex = 3;
         }
       }},
      {"projected points behind the first key frame", method::PROJECTED_POINTS,
       [](SlamResult &r) {
         const Eigen::Matrix4d cameraToWorld = r.keyFrames[0].worldToCamera.inverse();
         for (SlamMapPoint &p : r.mapPoints) {
           p.position = (cameraToWorld * Eigen::Vector4d(0.1, 0.0, -2.0, 1.0)).head<3>();
         }
       }},
  };
  const Eigen::VectorXd start = trail.filter->mean();
  const SlamResult original = result;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    trail.filter->setMean(start);
    result = original;
    c.prepare(result);
    EXPECT_EQ(fusion(c.code)->updateFromMapPoints(*trail.filter, trail.frames.frames(), result,
                                                  matches, random),
              0);
    trail.filter->setMean(start);
    apply(c.code);
    const int first = kMatchedEntries[0];
    EXPECT_LT(entryError(first), 1e-9);
    // Heading from the map, roll and pitch kept: here both agree with the
    // truth, as the filter was only displaced.
    const Eigen::Vector4d q = trail.filter->poseOrientation(first - 1);
    const Eigen::Vector4d t = trail.truth[first].filterQuaternion();
    EXPECT_GT(std::abs(q.normalized().dot(t)), 1.0 - 1e-9);
    EXPECT_TRUE(trail.filter->mean().allFinite());
  }
}

TEST_F(SlamResultFusionTest, MapPointsBehindTheFirstKeyFrameOrUnseenAreSkippedNotRejected) {
  // With a limit of one rejection: had the skipped point counted, the good
  // points after it would not be applied.
  trail.parameters.slam.maxRejectedMapPointUpdates = 1;
  const Eigen::Matrix4d cameraToWorld = result.keyFrames[0].worldToCamera.inverse();
  // Method 1: a point behind the first key frame has no observation there.
  SlamMapPoint behind = result.mapPoints[0];
  behind.position = (cameraToWorld * Eigen::Vector4d(0.1, 0.0, -2.0, 1.0)).head<3>();
  // Method 2: a point that no matched key frame observes.
  SlamMapPoint unseen = result.mapPoints[1];
  unseen.observations.clear();
  const Eigen::VectorXd start = trail.filter->mean();
  const Eigen::MatrixXd startCovariance = trail.filter->covariance();
  const SlamResult original = result;
  for (const auto &[code, skipped] :
       {std::pair<int, SlamMapPoint>{method::PROJECTED_POINTS, behind},
        std::pair<int, SlamMapPoint>{method::OBSERVED_POINTS, unseen}}) {
    SCOPED_TRACE(code);
    trail.filter->setMean(start);
    trail.filter->setCovariance(startCovariance);
    result = original;
    result.mapPoints.insert(result.mapPoints.begin(), skipped);
    const int applied = fusion(code)->updateFromMapPoints(*trail.filter, trail.frames.frames(),
                                                          result, matches, random);
    EXPECT_EQ(applied, static_cast<int>(points.size()));
    EXPECT_TRUE(trail.filter->mean().allFinite());
  }
}

TEST_F(SlamResultFusionTest, MapPointUpdatesStopAfterTheRejectionLimit) {
  // Every other map point is 40 cm too high: its key points, seen where the
  // point really is, fail the gate.
  for (std::size_t i = 0; i < result.mapPoints.size(); i += 2) {
    result.mapPoints[i].position += Eigen::Vector3d(0.0, 0.0, 0.4);
  }
  const int good = static_cast<int>(result.mapPoints.size() / 2);
  const Eigen::VectorXd start = trail.filter->mean();
  const Eigen::MatrixXd startCovariance = trail.filter->covariance();
  struct Case {
    int limit;
    bool allGoodApplied;
  } cases[] = {{100, true}, {1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    trail.filter->setMean(start);
    trail.filter->setCovariance(startCovariance);
    trail.parameters.slam.maxRejectedMapPointUpdates = c.limit;
    const int applied =
        fusion(method::OBSERVED_POINTS)
            ->updateFromMapPoints(*trail.filter, trail.frames.frames(), result, matches, random);
    if (c.allGoodApplied) {
      EXPECT_EQ(applied, good);
    } else {
      EXPECT_LT(applied, good);
    }
  }
}

TEST_F(SlamResultFusionTest, InvalidResultOrNoMatchChangesNothing) {
  const Eigen::VectorXd start = trail.filter->mean();
  for (int code : {method::PROJECTED_POINTS, method::OBSERVED_POINTS, method::STATE_POINTS,
                   method::POSE_TRAIL}) {
    result.valid = false;
    apply(code);
    result.valid = true;
    const std::vector<SlamKeyFrameMatch> all = matches;
    matches.clear();
    apply(code);
    matches = all;
    EXPECT_EQ(trail.filter->mean(), start) << code;
  }
}

TEST_F(SlamResultFusionTest, IndexErrorsOfTheResultThrow) {
  result.mapPoints[0].observations[0].keyPointIndex = 1000;
  EXPECT_THROW(apply(method::OBSERVED_POINTS), std::out_of_range);
  matches[0].keyFrameIndex = 9;
  EXPECT_THROW(apply(method::PROJECTED_POINTS), std::out_of_range);
}

TEST(SlamResultFusionConstruction, RefusesARejectionLimitBelowOneWithMapping) {
  Parameters parameters;
  parameters.slam.maxRejectedMapPointUpdates = 0;
  EXPECT_NO_THROW(VisualUpdate::create(parameters));
  parameters.slam.useSlam = true;
  try {
    VisualUpdate::create(parameters);
    FAIL() << "no exception";
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("maxRejectedMapPointUpdates"), std::string::npos);
  }
}

}  // namespace
}  // namespace odometry
