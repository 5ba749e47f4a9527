#include "odometry/visual_update/track_measurement.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "odometry/filter/ekf_state_layout.h"
#include "odometry/visual_update/inverse_depth_triangulation.h"
#include "odometry/visual_update/visual_update_test_helpers.h"
#include "odometry/visual_update/visual_update_workspace.h"
#include "testing/finite_difference.h"

namespace odometry {
namespace {

using Eigen::MatrixXd;
using Eigen::Vector2d;
using Eigen::Vector3d;
using Eigen::VectorXd;
using test::GatheredTrack;

// How a case forms the track's point.
enum class PointSource { kInverseDepth, kRayIntersection, kStereoFusion, kStatePoint, kFixed };

const char *name(PointSource source) {
  switch (source) {
    case PointSource::kInverseDepth:
      return "inverse depth";
    case PointSource::kRayIntersection:
      return "ray intersection";
    case PointSource::kStereoFusion:
      return "stereo fusion";
    case PointSource::kStatePoint:
      return "state point";
    case PointSource::kFixed:
      return "fixed point";
  }
  return "";
}

// Noisy tracks of room points along the true trail, held by a real filter
// whose state has the time shift and two point blocks.
class TrackMeasurementTest : public ::testing::Test {
 protected:
  explicit TrackMeasurementTest(bool firstCameraAtImu = false)
      : trail(3, firstCameraAtImu), window(trail.parameters), workspace(trail.parameters.odometry) {
    points = trail.scenePoints(2, 13);
    test::fillWindow(window, trail, points, 0.5, 0.05, 6);
    // Point block 0 holds a point near the first track's.
    VectorXd mean = trail.filter->mean();
    mean.segment<3>(trail.filter->pointIndex(0)) = points[0] + Vector3d(0.01, -0.02, 0.015);
    trail.filter->setMean(mean);
  }

  // The track's point from `source`, with the filter as it stands and the
  // observations moved by the time shift's change ds.
  TrackUpdateStatus formPoint(PointSource source, const GatheredTrack &gathered, double ds,
                              std::vector<TrailCameraPose> &poses, TriangulatedPoint &point) {
    computeCameraPoses(*trail.filter, trail.frames.frames(), gathered.refs, poses);
    std::vector<Vector2d> shifted = gathered.observations;
    for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] += ds * gathered.velocities[i];
    TrackUpdateInput input = gathered.input(true, true);
    input.cameraPoses = &poses;
    input.observations = &shifted;
    switch (source) {
      case PointSource::kInverseDepth:
        return triangulateInverseDepth(workspace, input, point, nullptr);
      case PointSource::kRayIntersection:
        return input.intersectRays(point);
      case PointSource::kStereoFusion:
        attachStereoPoints(gathered, shifted, poses);
        return workspace.fuseStereoPoints(input, point, nullptr);
      case PointSource::kStatePoint:
        point.position = trail.filter->point(0);
        return TrackUpdateStatus::POINT_KNOWN;
      case PointSource::kFixed:
        point.position = points[1];
        return TrackUpdateStatus::POINT_KNOWN;
    }
    return TrackUpdateStatus::POINT_KNOWN;
  }

  // The stereo point of each frame from its (moved) views; the fusion's
  // weights, the stereo covariances, stay those of the unmoved views.
  void attachStereoPoints(const GatheredTrack &gathered, const std::vector<Vector2d> &z,
                          std::vector<TrailCameraPose> &poses) const {
    const std::size_t frames = gathered.refs.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
      Eigen::Matrix3d unused;
      poses[i].hasStereoPoint =
          triangulateStereo(z[i], z[i + frames], test::stereoTransform(trail.rig()),
                            poses[i].stereoPoint, &unused, &poses[i].stereoPointJacobian);
      poses[i].stereoPointCovariance = gathered.cameraPoses[i].stereoPointCovariance;
    }
  }

  int predict(PointSource source, const GatheredTrack &gathered,
              const std::vector<TrailCameraPose> &poses, const TriangulatedPoint &point,
              bool compact, MatrixXd &H, VectorXd &h) const {
    return predictTrackMeasurement(measurementInput(source, gathered, poses, point, compact), H, h,
                                   trail.filter->stateLayout());
  }

  TrackMeasurementInput measurementInput(PointSource source, const GatheredTrack &gathered,
                                         const std::vector<TrailCameraPose> &poses,
                                         const TriangulatedPoint &point, bool compact) const {
    TrackMeasurementInput input;
    input.point = &point;
    input.velocities = &gathered.velocities;
    input.cameraPoses = &poses;
    input.observationRefs = &gathered.refs;
    input.stateSize = trail.filter->stateSize();
    input.pairedObservations = gathered.paired;
    input.compact = compact;
    input.pointIndex = source == PointSource::kStatePoint ? trail.filter->pointIndex(0) : -1;
    input.withTimeShift = true;
    return input;
  }

  // H against central differences of the whole chain over every entry of
  // the filter state: the camera poses, the point formed from them, its
  // prediction, and the observations' move z + s v with the time shift s
  // (the prediction minus that move is what the residual z - h sees). A
  // point that does not depend on the trail is measured without the time
  // shift.
  void expectJacobianMatchesFiniteDifferences(PointSource source, int32_t id, bool stereo) {
    SCOPED_TRACE(testing::Message() << name(source) << ", stereo " << stereo);
    const bool dependsOnTrail = source != PointSource::kStatePoint && source != PointSource::kFixed;
    const GatheredTrack gathered =
        test::gatherTrack(window, *trail.filter, trail.frames.frames(), id, stereo);
    const VectorXd x0 = trail.filter->mean();
    const int shift = trail.filter->stateLayout().sft;
    VectorXd stackedVelocities(2 * gathered.velocities.size());
    for (std::size_t i = 0; i < gathered.velocities.size(); ++i) {
      stackedVelocities.segment<2>(2 * i) = gathered.velocities[i];
    }
    auto measure = [&](const VectorXd &x, MatrixXd *H) {
      trail.filter->setMean(x);
      const double ds = x(shift) - x0(shift);
      std::vector<TrailCameraPose> poses;
      TriangulatedPoint point;
      const TrackUpdateStatus status = formPoint(source, gathered, ds, poses, point);
      EXPECT_TRUE(status == TrackUpdateStatus::POINT_AVAILABLE ||
                  status == TrackUpdateStatus::POINT_KNOWN);
      MatrixXd jacobian;
      VectorXd h;
      EXPECT_EQ(predict(source, gathered, poses, point, false, jacobian, h), 0);
      if (H != nullptr) *H = jacobian;
      return dependsOnTrail ? VectorXd(h - ds * stackedVelocities) : h;
    };
    MatrixXd H;
    measure(x0, &H);
    expectFactorsFormTheJacobian(source, gathered, H);
    const MatrixXd numeric = testing_support::numericJacobian(
        [&](const VectorXd &x) { return measure(x, nullptr); }, x0);
    trail.filter->setMean(x0);
    ASSERT_EQ(H.cols(), trail.filter->stateSize());
    EXPECT_LT(test::relativeDifference(H, numeric), 1e-6);
    // The track touches the time shift exactly when its point depends on the
    // trail, and the current pose through entry 0.
    EXPECT_EQ(H.col(shift).isZero(0.0), !dependsOnTrail);
    EXPECT_FALSE(H.middleCols<3>(0).isZero(1e-6));  // entry 0: the current pose
  }

  // The factored Jacobian multiplies out to H (checked against finite
  // differences), with the point's part kept apart exactly when the point
  // depends on the state, and leaves the prediction as it was.
  void expectFactorsFormTheJacobian(PointSource source, const GatheredTrack &gathered,
                                    const MatrixXd &H) {
    std::vector<TrailCameraPose> poses;
    TriangulatedPoint point;
    formPoint(source, gathered, 0.0, poses, point);
    MatrixXd dense;
    VectorXd h, hFactored;
    ASSERT_EQ(predict(source, gathered, poses, point, false, dense, h), 0);
    FactoredJacobian factored;
    ASSERT_EQ(predictTrackMeasurement(measurementInput(source, gathered, poses, point, false),
                                      factored, hFactored, trail.filter->stateLayout()),
              0);
    EXPECT_EQ(hFactored, h);
    EXPECT_EQ(factored.hasRemainder(), source != PointSource::kFixed);
    MatrixXd multiplied;
    factored.toDense(multiplied);
    EXPECT_LT(test::relativeDifference(multiplied, H), 1e-12);
    // Each observation's direct terms: its pose (7) and the time shift.
    for (Eigen::Index i = 0; i < factored.rows(); ++i) {
      EXPECT_LE((factored.direct.row(i).array() != 0.0).count(), 8);
    }
  }

  test::TrueTrail trail;
  TrackWindow window;
  VisualUpdateWorkspace workspace;
  std::vector<Vector3d> points;
};

TEST_F(TrackMeasurementTest, JacobianMatchesFiniteDifferencesOverTheWholeState) {
  // The inverse-depth point carries the camera centres' lever arms, so the
  // whole chain is exact on the skewed rig.
  expectJacobianMatchesFiniteDifferences(PointSource::kInverseDepth, 0, false);
  expectJacobianMatchesFiniteDifferences(PointSource::kInverseDepth, 1, true);
  // Points that do not depend on the trail: only the direct pose blocks,
  // and the point's own block for a state point.
  expectJacobianMatchesFiniteDifferences(PointSource::kStatePoint, 0, true);
  expectJacobianMatchesFiniteDifferences(PointSource::kFixed, 1, false);
}

// The ray intersection and the stereo fusion hold a camera centre fixed when
// its orientation moves. With the first camera's centre at the IMU that
// lever arm is zero, and their chains are exact as well.
class TrackMeasurementCenteredRig : public TrackMeasurementTest {
 protected:
  TrackMeasurementCenteredRig() : TrackMeasurementTest(true) {}
};

TEST_F(TrackMeasurementCenteredRig, JacobianMatchesFiniteDifferencesOverTheWholeState) {
  expectJacobianMatchesFiniteDifferences(PointSource::kRayIntersection, 0, false);
  expectJacobianMatchesFiniteDifferences(PointSource::kStereoFusion, 1, true);
}

TEST_F(TrackMeasurementTest, CompactFormIsTheLeadingColumnsOfTheFullForm) {
  const EkfStateLayout &layout = trail.filter->stateLayout();
  const int oldestPose = trail.entries() - 2;
  for (const PointSource source : {PointSource::kInverseDepth, PointSource::kStatePoint}) {
    SCOPED_TRACE(name(source));
    const GatheredTrack gathered =
        test::gatherTrack(window, *trail.filter, trail.frames.frames(), 0, true);
    std::vector<TrailCameraPose> poses;
    TriangulatedPoint point;
    formPoint(source, gathered, 0.0, poses, point);
    MatrixXd full, compact;
    VectorXd hFull, hCompact;
    ASSERT_EQ(predict(source, gathered, poses, point, false, full, hFull), 0);
    ASSERT_EQ(predict(source, gathered, poses, point, true, compact, hCompact), 0);
    // As wide as the oldest trail pose the track was seen from, or up to
    // the end of the point's own block.
    const int width = source == PointSource::kStatePoint
                          ? trail.filter->pointIndex(0) + 3
                          : layout.poseOrientationIndex(oldestPose) + 4;
    ASSERT_EQ(compact.cols(), width);
    EXPECT_EQ(hCompact, hFull);
    EXPECT_EQ(compact, full.leftCols(width));
    EXPECT_TRUE(full.rightCols(full.cols() - width).isZero(0.0));
  }
}

TEST_F(TrackMeasurementTest, TimeShiftColumnOnlyWhenAskedAndForTrailPoints) {
  const GatheredTrack gathered =
      test::gatherTrack(window, *trail.filter, trail.frames.frames(), 0, false);
  std::vector<TrailCameraPose> poses;
  TriangulatedPoint point;
  ASSERT_EQ(formPoint(PointSource::kInverseDepth, gathered, 0.0, poses, point),
            TrackUpdateStatus::POINT_AVAILABLE);
  TrackMeasurementInput input;
  input.point = &point;
  input.velocities = &gathered.velocities;
  input.cameraPoses = &poses;
  input.observationRefs = &gathered.refs;
  input.stateSize = trail.filter->stateSize();
  MatrixXd H;
  VectorXd h;
  const int shift = trail.filter->stateLayout().sft;
  ASSERT_EQ(predictTrackMeasurement(input, H, h, trail.filter->stateLayout()), 0);
  EXPECT_TRUE(H.col(shift).isZero(0.0));
  // A point whose triangulation failed has no Jacobians: only the direct
  // pose blocks, and no time-shift entry even when asked.
  input.withTimeShift = true;
  const MatrixXd withJacobians = H;
  point.positionJacobians.clear();
  point.orientationJacobians.clear();
  ASSERT_EQ(predictTrackMeasurement(input, H, h, trail.filter->stateLayout()), 0);
  EXPECT_TRUE(H.col(shift).isZero(0.0));
  EXPECT_FALSE(H.isApprox(withJacobians));
  // Jacobian lists shorter than the refs; a state too narrow for the track.
  point.positionJacobians.resize(1);
  point.orientationJacobians.resize(1);
  EXPECT_THROW(predictTrackMeasurement(input, H, h, trail.filter->stateLayout()),
               std::out_of_range);
  point.positionJacobians.clear();
  point.orientationJacobians.clear();
  input.stateSize = 40;
  EXPECT_THROW(predictTrackMeasurement(input, H, h, trail.filter->stateLayout()),
               std::out_of_range);
}

// Two axis-aligned cameras on the current pose and trail pose 0 of a filter
// layout; the point decides the outcome.
TEST(TrackMeasurementResults, DepthAndFinitenessTests) {
  Parameters parameters;
  const EkfStateLayout layout(parameters);
  const Eigen::Vector4d identity(1, 0, 0, 0);
  const std::vector<TrailCameraPose> cameras = {
      makeTrailCameraPose(Vector3d(0, 0, 0), identity, Eigen::Matrix4d::Identity()),
      makeTrailCameraPose(Vector3d(0, 0, 1), identity, Eigen::Matrix4d::Identity())};
  const std::vector<ObservationRef> refs = {{0, 0}, {1, 0}};
  std::vector<Vector2d> velocities(2, Vector2d(0.1, 0.1));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    Vector3d point;
    bool infiniteJacobian;
    bool nanVelocity;
    bool fixed;  // a point that does not depend on the state
    int expected;
  };
  // In this order: the factors, shared by the cases, hold the infinite
  // derivative when the fixed point, which has none, is predicted.
  const Case cases[] = {
      {"in front of both", Vector3d(0.1, 0.2, 3.0), false, false, false, kMeasurementAvailable},
      {"in the second camera's image plane", Vector3d(0.1, 0.2, 1.0), false, false, false,
       kPointInCameraPlane},
      {"behind the second camera", Vector3d(0.1, 0.2, 0.5), false, false, false,
       kPointBehindCamera},
      {"NaN depth", Vector3d(0.1, 0.2, nan), false, false, false, kPointBehindCamera},
      {"infinite point derivative", Vector3d(0.1, 0.2, 3.0), true, false, false,
       kMeasurementNotFinite},
      {"fixed point after it", Vector3d(0.1, 0.2, 3.0), false, false, true, kMeasurementAvailable},
      {"NaN velocity", Vector3d(0.1, 0.2, 3.0), false, true, false, kMeasurementNotFinite},
      {"infinitely far", Vector3d(0.1, 0.2, inf), false, false, false, kMeasurementNotFinite},
  };
  FactoredJacobian factors;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TriangulatedPoint point;
    point.position = c.point;
    if (!c.fixed) {
      point.positionJacobians.assign(2, Eigen::Matrix3d::Identity());
      point.orientationJacobians.assign(2, Eigen::Matrix<double, 3, 4>::Zero());
    }
    if (c.infiniteJacobian) point.positionJacobians[1](0, 0) = inf;
    velocities[1].x() = c.nanVelocity ? nan : 0.1;
    TrackMeasurementInput input;
    input.point = &point;
    input.velocities = &velocities;
    input.cameraPoses = &cameras;
    input.observationRefs = &refs;
    input.stateSize = static_cast<int32_t>(layout.size());
    input.withTimeShift = true;
    MatrixXd H;
    VectorXd h;
    EXPECT_EQ(predictTrackMeasurement(input, H, h, layout), c.expected);
    EXPECT_EQ(predictTrackMeasurement(input, factors, h, layout), c.expected);
  }
}

TEST(TrackMeasurementResults, CameraPoseOfAnUnknownCameraIsOutOfRange) {
  test::TrueTrail trail;
  std::vector<TrailCameraPose> poses;
  EXPECT_THROW(computeCameraPoses(*trail.filter, trail.frames.frames(), {{0, 0}, {1, 2}}, poses),
               std::out_of_range);
  Vector3d center;
  Eigen::Matrix3d rotation;
  EXPECT_THROW(computeCameraPose(*trail.filter, trail.frames.frames(), {0, -1}, center, rotation),
               std::out_of_range);
  // The single pose agrees with the full record.
  computeCameraPoses(*trail.filter, trail.frames.frames(), {{3, 1}}, poses);
  computeCameraPose(*trail.filter, trail.frames.frames(), {3, 1}, center, rotation);
  EXPECT_LT((center - poses[0].center).norm(), 1e-12);
  EXPECT_LT((rotation - poses[0].worldToCamera).norm(), 1e-12);
  // And both agree with the scene kit's truth: entry 3 is trail pose 2.
  const Eigen::Matrix4d truth = trail.worldToCamera(3, 1);
  EXPECT_LT((rotation - truth.topLeftCorner<3, 3>()).norm(), 1e-9);
  EXPECT_LT((rotation * center + truth.block<3, 1>(0, 3)).norm(), 1e-9);
}

}  // namespace
}  // namespace odometry
