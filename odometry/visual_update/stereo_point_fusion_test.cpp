// Stereo-point fusion, the workspace's triangulation of tracks seen by both
// cameras of a stereo pair.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>

#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/visual_update_test_helpers.h"
#include "odometry/visual_update/visual_update_workspace.h"
#include "testing/finite_difference.h"
#include "util/filter_pose.h"

namespace odometry {
namespace {

using Eigen::Vector2d;
using Eigen::Vector3d;
using test::GatheredTrack;

class StereoPointFusion : public ::testing::Test {
 protected:
  StereoPointFusion() : window(trail.parameters), workspace(trail.parameters.odometry) {
    points = trail.scenePoints(3, 9);
    test::fillWindow(window, trail, points, 0.5, 0.05, 4);
  }

  GatheredTrack track(int32_t id) {
    GatheredTrack gathered =
        test::gatherTrack(window, *trail.filter, trail.frames.frames(), id, true);
    EXPECT_EQ(gathered.paired, 1);
    EXPECT_TRUE(gathered.allStereo);
    return gathered;
  }

  test::TrueTrail trail;
  TrackWindow window;
  VisualUpdateWorkspace workspace;
  std::vector<Vector3d> points;
};

// The derivatives with respect to each pair's pose (its centre held fixed
// when the orientation moves) and the time shift, which moves both views of
// every frame and so each stereo point, against central differences. The
// fusion weighs each frame by its stereo covariance taken as given, so the
// differences move the stereo points and keep their covariances.
TEST_F(StereoPointFusion, JacobiansMatchFiniteDifferences) {
  const Eigen::Matrix4d secondToFirst = test::stereoTransform(trail.rig());
  for (int32_t id = 0; id < 2; ++id) {
    SCOPED_TRACE(id);
    const GatheredTrack gathered = track(id);
    const std::size_t frames = gathered.refs.size() / 2;
    const std::vector<test::CameraMount> mounts =
        test::mountsOf(*trail.filter, trail.frames.frames(), gathered.refs);
    auto solve = [&](const Eigen::VectorXd &x, TriangulatedPoint &point) {
      std::vector<TrailCameraPose> poses = test::posesAt(x, mounts, false);
      const double s = x(x.size() - 1);
      for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t j = i + frames;
        const Vector2d z0 = gathered.observations[i] + s * gathered.velocities[i];
        const Vector2d z1 = gathered.observations[j] + s * gathered.velocities[j];
        TrailCameraPose &pose = poses[i];
        Eigen::Matrix3d covarianceAtShift;
        pose.hasStereoPoint = triangulateStereo(z0, z1, secondToFirst, pose.stereoPoint,
                                                &covarianceAtShift, &pose.stereoPointJacobian);
        pose.stereoPointCovariance = gathered.cameraPoses[i].stereoPointCovariance;
      }
      TrackUpdateInput input = gathered.input(false, false);
      input.cameraPoses = &poses;
      return workspace.fuseStereoPoints(input, point, nullptr);
    };
    const Eigen::VectorXd x0 = test::flatten(mounts);
    TriangulatedPoint point;
    ASSERT_EQ(solve(x0, point), TrackUpdateStatus::POINT_AVAILABLE);
    EXPECT_LT((point.position - points[id]).norm(), 0.05);
    const Eigen::MatrixXd analytic = test::stackedJacobian(point);
    const Eigen::MatrixXd numeric = testing_support::numericJacobian(
        [&](const Eigen::VectorXd &x) {
          TriangulatedPoint p;
          solve(x, p);
          return Eigen::VectorXd(p.position);
        },
        x0);
    EXPECT_LT(test::relativeDifference(analytic, numeric), 1e-6);
    // Only the primary-camera entry of each frame carries the frame's share.
    for (std::size_t j = frames; j < gathered.refs.size(); ++j) {
      EXPECT_TRUE(point.positionJacobians[j].isZero(0.0));
    }
  }
}

TEST_F(StereoPointFusion, TimeShiftDerivativeFollowsTheParameter) {
  GatheredTrack gathered = track(2);
  TriangulatedPoint point;
  ASSERT_EQ(workspace.fuseStereoPoints(gathered.input(false, false), point, nullptr),
            TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_FALSE(point.timeShiftJacobian.isZero(1e-9));
  Parameters parameters = trail.parameters;
  parameters.odometry.estimateTimeShift = false;
  VisualUpdateWorkspace withoutShift(parameters.odometry);
  ASSERT_EQ(withoutShift.fuseStereoPoints(gathered.input(true, true), point, nullptr),
            TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_TRUE(point.timeShiftJacobian.isZero(0.0));
}

// Hand-made stereo points of one world point X seen from three frames.
class StereoFusionCases : public ::testing::Test {
 protected:
  StereoFusionCases() : workspace(parameters.odometry) {
    const Eigen::Vector4d q = Eigen::Vector4d(0.95, 0.1, 0.2, -0.1).normalized();
    for (int f = 0; f < 3; ++f) {
      frames.push_back(
          makeTrailCameraPose(Vector3d(0.3 * f, 0.05 * f, 0), q, Eigen::Matrix4d::Identity()));
    }
  }

  // The camera of `frame` with its stereo point of X; covariance grows with
  // the frame so that the frames weigh differently.
  TrailCameraPose stereoCamera(int frame, const Vector3d &X) const {
    TrailCameraPose camera = frames[frame];
    Eigen::Matrix3d unused;
    camera.hasStereoPoint = true;
    camera.stereoPoint =
        util::inverseDepthProjection(camera.worldToCamera * (X - camera.center), unused);
    camera.stereoPointCovariance = (1.0 + frame) * 1e-4 * Eigen::Matrix3d::Identity();
    camera.stereoPointJacobian.setIdentity();
    return camera;
  }

  TrackUpdateStatus fuse(const std::vector<ObservationRef> &refs,
                         const std::vector<TrailCameraPose> &cameras, TriangulatedPoint &point,
                         DebugAPI *sink = nullptr) {
    velocities.assign(cameras.size(), Vector2d(0.01, -0.02));
    TrackUpdateInput input;
    input.observationRefs = refs;
    input.velocities = &velocities;
    input.cameraPoses = &cameras;
    return workspace.fuseStereoPoints(input, point, sink);
  }

  Parameters parameters;
  VisualUpdateWorkspace workspace;
  std::vector<TrailCameraPose> frames;
  std::vector<Vector2d> velocities;
  const Vector3d X = Vector3d(0.4, -0.2, 3.0);
};

TEST_F(StereoFusionCases, ConsistentStereoPointsFuseToTheirPoint) {
  // Frame 1 is seen three times: only its first two observations pair.
  const std::vector<ObservationRef> refs = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {1, 1}, {2, 0}};
  std::vector<TrailCameraPose> cameras = {stereoCamera(0, X), stereoCamera(1, X), frames[0],
                                          frames[1],          stereoCamera(1, X), frames[2]};
  TriangulatedPoint point;
  ASSERT_EQ(fuse(refs, cameras, point), TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_LT((point.position - X).norm(), 1e-12);
  ASSERT_EQ(point.positionJacobians.size(), refs.size());
  EXPECT_EQ(workspace.stereoPairs.size(), 2u);
  // Entries that are not the first of a pair (the partners, the third
  // observation of frame 1, the unpaired frame 2) carry nothing.
  for (const std::size_t j : {2u, 3u, 4u, 5u}) {
    EXPECT_TRUE(point.positionJacobians[j].isZero(0.0));
    EXPECT_TRUE(point.orientationJacobians[j].isZero(0.0));
  }
  EXPECT_FALSE(point.positionJacobians[1].isZero(1e-9));
}

TEST_F(StereoFusionCases, OneUsablePairGivesItsOwnWorldPoint) {
  // Pair 0 has no stereo point: the reference stays its camera, and its
  // entry holds only the reference pose's direct terms and what comes
  // through pair 1.
  const Vector3d W = X + Vector3d(0.01, 0.0, -0.02);
  const std::vector<ObservationRef> refs = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  std::vector<TrailCameraPose> cameras = {frames[0], stereoCamera(1, W), frames[0], frames[1]};
  TriangulatedPoint point;
  ASSERT_EQ(fuse(refs, cameras, point), TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_LT((point.position - W).norm(), 1e-12);
  // X = c0 + R0^T g(x) with x = h(W): moving the reference position moves
  // the point through c0 and back through h, which cancel.
  EXPECT_LT(point.positionJacobians[0].norm(), 1e-9);
  EXPECT_LT((point.positionJacobians[1] - Eigen::Matrix3d::Identity()).norm(), 1e-9);
}

// A stereo observation kept as one observation with depth
// (`stereoAsDepthObservation`) is a frame seen once that carries its stereo
// point: it fuses as a pair of its own, with the same point and derivatives
// as the frame seen by both cameras (the partner's view adds no row here).
TEST_F(StereoFusionCases, ObservationsWithDepthAreFramesOfTheirOwn) {
  const Vector3d W = X + Vector3d(0.01, 0.0, -0.02);
  TriangulatedPoint paired, single;
  ASSERT_EQ(fuse({{0, 0}, {1, 0}, {0, 1}, {1, 1}},
                 {stereoCamera(0, X), stereoCamera(1, W), frames[0], frames[1]}, paired),
            TrackUpdateStatus::POINT_AVAILABLE);
  ASSERT_EQ(fuse({{0, 0}, {1, 0}}, {stereoCamera(0, X), stereoCamera(1, W)}, single),
            TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_EQ(workspace.stereoPairs.size(), 2u);
  EXPECT_LT((single.position - paired.position).norm(), 1e-12);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_LT((single.positionJacobians[j] - paired.positionJacobians[j]).norm(), 1e-9);
    EXPECT_LT((single.orientationJacobians[j] - paired.orientationJacobians[j]).norm(), 1e-9);
  }
  // The time shift moves both views of a pair by its own velocity; with the
  // same velocity for every view the two agree.
  EXPECT_LT((single.timeShiftJacobian - paired.timeShiftJacobian).norm(), 1e-9);
}

// Pairs are found by table for small window entries and by search for any
// others: both give the same pairs, in the same order, and so the same bits.
TEST_F(StereoFusionCases, AnyWindowEntriesPairAlike) {
  // Frame 1 is seen three times, frame 2 once with its own stereo point,
  // frame 3 once without; the pairs come in the order of the frames' first
  // observations.
  const std::vector<ObservationRef> refs = {{2, 0}, {1, 0}, {0, 0}, {3, 0}, {0, 1}, {1, 1}, {1, 1}};
  const std::vector<TrailCameraPose> cameras = {
      stereoCamera(2, X), stereoCamera(1, X), stereoCamera(0, X), frames[2],
      frames[0],          frames[1],          stereoCamera(1, X)};
  TriangulatedPoint small, large;
  ASSERT_EQ(fuse(refs, cameras, small), TrackUpdateStatus::POINT_AVAILABLE);
  const std::vector<std::pair<int64_t, int64_t>> pairs = workspace.stereoPairs;
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 5}, {2, 4}}));
  std::vector<ObservationRef> shifted = refs;
  for (ObservationRef &ref : shifted) ref.frameIndex += 1 << 20;
  ASSERT_EQ(fuse(shifted, cameras, large), TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_EQ(workspace.stereoPairs, pairs);
  EXPECT_EQ(test::stackedJacobian(small), test::stackedJacobian(large));
  EXPECT_EQ(small.position, large.position);
  EXPECT_EQ(small.timeShiftJacobian, large.timeShiftJacobian);
  // A table left by an earlier call pairs a new track afresh.
  ASSERT_EQ(fuse(refs, cameras, large), TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_EQ(workspace.stereoPairs, pairs);
}

TEST_F(StereoFusionCases, FailureStatuses) {
  TriangulatedPoint point;
  // No frame is observed twice and none carries a stereo point of its own:
  // nothing to fuse.
  EXPECT_EQ(fuse({{0, 0}, {1, 0}}, {frames[0], frames[1]}, point),
            TrackUpdateStatus::ILL_CONDITIONED);
  // Pairs without stereo points, or stereo points at the camera centre.
  TrailCameraPose atCenter = stereoCamera(0, frames[0].center + Vector3d(0, 0, 1e-3));
  EXPECT_EQ(
      fuse({{0, 0}, {0, 1}, {1, 0}, {1, 1}}, {atCenter, frames[0], frames[1], frames[1]}, point),
      TrackUpdateStatus::ILL_CONDITIONED);
  // A negligible covariance gives no information either.
  TrailCameraPose noCovariance = stereoCamera(0, X);
  noCovariance.stereoPointCovariance.setZero();
  EXPECT_EQ(fuse({{0, 0}, {0, 1}}, {noCovariance, frames[0]}, point),
            TrackUpdateStatus::ILL_CONDITIONED);
  // A NaN stereo point never becomes a point.
  TrailCameraPose nan = stereoCamera(0, X);
  nan.stereoPoint.x() = std::nan("");
  EXPECT_EQ(fuse({{0, 0}, {0, 1}}, {nan, frames[0]}, point), TrackUpdateStatus::ILL_CONDITIONED);
  // A NaN depth in a listed camera fails the depth test too.
  TrailCameraPose nanPartner = frames[0];
  nanPartner.center.y() = std::nan("");
  EXPECT_EQ(fuse({{0, 0}, {0, 1}}, {stereoCamera(0, X), nanPartner}, point),
            TrackUpdateStatus::BEHIND_CAMERA);
  // A point behind one of the listed cameras.
  TrailCameraPose back = stereoCamera(0, X);
  back.stereoPoint = Vector3d(0.1, 0.1, -0.25);
  EXPECT_EQ(fuse({{0, 0}, {0, 1}}, {back, frames[0]}, point), TrackUpdateStatus::BEHIND_CAMERA);
}

TEST_F(StereoFusionCases, ReportsEachFramePointAndTheResult) {
  class Sink : public DebugAPI {
   public:
    void addTriangulationEstimate(const Eigen::Vector3f &) override { ++estimates; }
    void addTriangulatedPoint(const Eigen::Vector3f &) override { ++points; }
    int estimates = 0, points = 0;
  } sink;
  TriangulatedPoint point;
  ASSERT_EQ(fuse({{0, 0}, {0, 1}, {2, 0}, {2, 1}},
                 {stereoCamera(0, X), frames[0], stereoCamera(2, X), frames[2]}, point, &sink),
            TrackUpdateStatus::POINT_AVAILABLE);
  EXPECT_EQ(sink.estimates, 2);
  EXPECT_EQ(sink.points, 1);
}

}  // namespace
}  // namespace odometry
