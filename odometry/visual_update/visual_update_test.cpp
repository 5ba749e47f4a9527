#include "odometry/visual_update/visual_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/visual_update_test_helpers.h"
#include "tracker/camera/frame_visualization.h"

namespace odometry {
namespace {

using test::TrueTrail;
using tracker::Feature;
using tracker::TrackStatus;

// The visual update only hands the adapter to the debug receiver.
class NoAdapter : public VioAdapter {
 public:
  bool hasPoses() const override { return false; }
  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &) const override { return {}; }
  Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &) const override { return {}; }
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &) const override { return {}; }
  Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &) const override { return {}; }
  bool trackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override {
    return false;
  }
  int poseCount() const override { return 0; }
  Eigen::Vector3d posePosition(int) const override { return {}; }
  Eigen::Vector4d poseOrientation(int) const override { return {}; }
  double poseTime(int) const override { return 0.0; }
  int poseFrameId(int) const override { return 0; }
  int nearestPose(double) const override { return -1; }
};

class CountingSink : public DebugAPI {
 public:
  void addTrackObservations(const VioAdapter &, const std::vector<ObservationRef> &,
                            const std::vector<Eigen::Vector2d> &) override {
    ++observed;
  }
  void addTriangulatedPoint(const Eigen::Vector3f &) override { ++triangulated; }
  void addUsedTrack(const VioAdapter &, const std::vector<ObservationRef> &,
                    const std::vector<Eigen::Vector2d> &) override {
    ++used;
  }
  int observed = 0, triangulated = 0, used = 0;
};

constexpr double kNoiseScale = 500.0 * 500.0;  // the filter's default noise scale

// A real filter on a rendered trail: trail poses known to a millimetre, the
// current position offset from the truth by 6 cm with a prior of 5 cm; a
// window whose every entry observes the scene points in both cameras with
// 0.3 px noise.
class VisualUpdateTest : public ::testing::Test {
 protected:
  VisualUpdateTest() : window(trail.parameters) {
    points = trail.scenePoints(30, 21);
    test::fillWindow(window, trail, points, 0.3, 0.0, 5);
    for (std::size_t id = 0; id < points.size(); ++id) {
      Feature f;
      f.id = static_cast<int>(id);
      f.cameras = {{0, 1}};
      f.status = {{TrackStatus::TRACKED, TrackStatus::TRACKED}};
      f.points[0] = {100.0f + id, 50.0f};
      features.push_back(f);
    }
    const EkfStateLayout &layout = trail.filter->stateLayout();
    Eigen::VectorXd d = Eigen::VectorXd::Constant(trail.filter->stateSize(), 1e-10);
    d.segment<3>(layout.pos).setConstant(0.05 * 0.05);
    d.segment<3>(layout.vel).setConstant(0.1 * 0.1);
    d.segment<4>(layout.ori).setConstant(1e-8);
    for (int i = 0; i < trail.filter->poseCount(); ++i) {
      d.segment<3>(layout.posePositionIndex(i)).setConstant(1e-6);
    }
    if (layout.pointBlockCount > 0) {
      d.tail(3 * layout.pointBlockCount).setConstant(100.0 * 100.0);
    }
    trail.filter->setCovariance(kNoiseScale * d.asDiagonal().toDenseMatrix());
    Eigen::VectorXd mean = trail.filter->mean();
    mean.segment<3>(layout.pos) += offset;
    trail.filter->setMean(mean);
  }

  // Replaces a track's newest observation by one moved by `pixels` in both
  // cameras.
  void moveNewest(int id, double pixels) {
    const TrackObservation &o = *window.find(0, id);
    const Eigen::Vector2d shift =
        Eigen::Vector2d::Constant(pixels / trail.camera(0).getFocalLength());
    window.frame(0).observations[id] = test::stereoObservation(
        trail.rig(), o.views[0].normalized + shift, o.views[1].normalized + shift);
  }

  // The next frame brings new observations: here the old ones become unused
  // again.
  void freshObservations() {
    for (int e = 0; e < window.frameCount(); ++e) {
      for (auto &[id, o] : window.frame(e).observations) o.usedInUpdate = false;
    }
  }

  double positionError() const {
    return (trail.filter->position() - trail.truth[0].position).norm();
  }

  void run(VisualUpdate &update, bool fullUpdate = true, bool trackingGood = false,
           FrameVisualization *visualization = nullptr) {
    candidates.clear();
    for (std::size_t k = 0; k < features.size(); ++k) candidates.push_back(k);
    update.update(*trail.filter, window, adapter, trail.frames.frames(), features, {}, {},
                  featurePoints, fullUpdate, trackingGood, candidates, summary, visualization);
  }

  TrueTrail trail;
  TrackWindow window;
  std::vector<Eigen::Vector3d> points;
  std::vector<Feature> features;
  const Eigen::Vector3d offset = Eigen::Vector3d(0.05, -0.03, 0.02);
  NoAdapter adapter;
  std::vector<uint64_t> candidates;
  std::vector<PointFeature> featurePoints;
  VisualUpdateSummary summary;
};

TEST_F(VisualUpdateTest, PullsTheOffsetFilterBackWithinTheFrameLimits) {
  ASSERT_GE(points.size(), 25u);
  const double before = positionError();
  std::unique_ptr<VisualUpdate> update = VisualUpdate::create(trail.parameters);
  CountingSink sink;
  update->setDebugSink(&sink);
  FrameVisualization visualization;
  run(*update, true, false, &visualization);
  // Five used tracks end the frame (the default limit); the fifth is not
  // listed.
  EXPECT_EQ(summary.used, 5);
  EXPECT_EQ(summary.processed, 5);
  EXPECT_TRUE(summary.rejectedTrackIds.empty());
  EXPECT_EQ(featurePoints.size(), 4u);
  EXPECT_EQ(sink.observed, 5);
  EXPECT_EQ(sink.triangulated, 5);
  EXPECT_EQ(sink.used, 5);
  EXPECT_LT(positionError(), 0.15 * before);
  EXPECT_LT(positionError(), 0.01);
  for (const PointFeature &p : featurePoints) {
    EXPECT_EQ(p.kind, 1);
    EXPECT_LT((p.position - points[p.id]).norm(),
              0.02 * (p.position - trail.truth[0].position).norm());
    EXPECT_EQ(p.pixelX, features[p.id].points[0].x);
  }
  // One drawing record per processed track, with the predictions made
  // before its update: a few pixels off in the offset newest entry, within
  // the noise in the trail.
  ASSERT_EQ(visualization.trackDebugRecords.size(), 5u);
  for (const TrackDebugRecord &r : visualization.trackDebugRecords) {
    EXPECT_TRUE(r.used);
    EXPECT_EQ(r.pairedObservations, 1);
    ASSERT_EQ(r.predictedPrimary.size(), 2 * trail.entries());
    const Eigen::VectorXd difference = r.predictedPrimary - r.observedPrimary;
    EXPECT_LT(difference.head<2>().norm(), 20.0);
    EXPECT_LT(difference.tail(difference.size() - 2).cwiseAbs().maxCoeff(), 2.0);
    EXPECT_GT(r.observedPartner.cwiseAbs().minCoeff(), 0.0);
  }
  // The selected observations were used (selection FRESH): the next frame
  // selects only each track's oldest observation for them.
  for (const PointFeature &p : featurePoints) EXPECT_TRUE(window.find(0, p.id)->usedInUpdate);
}

// `maxVisualUpdates` limits the triangulations of a frame: points held in
// the filter state (tried first) do not count.
TEST_F(VisualUpdateTest, TriangulationLimit) {
  trail.parameters.odometry.maxSuccessfulVisualUpdates = 0;
  trail.parameters.odometry.maxVisualUpdates = 3;
  std::unique_ptr<VisualUpdate> update = VisualUpdate::create(trail.parameters);
  run(*update);
  EXPECT_EQ(summary.processed, 3);
  EXPECT_EQ(summary.used, 3);
  EXPECT_EQ(featurePoints.size(), 2u);
  // With good tracking the first two tracks enter the state; on the next
  // frame they come first, and three triangulations follow them.
  update = VisualUpdate::create(trail.parameters);
  run(*update, true, true);
  ASSERT_EQ(window.pointSlotTracks().size(), 2u);
  freshObservations();
  run(*update, true, true);
  EXPECT_EQ(summary.processed, 5);
  int statePoints = 0;
  for (const PointFeature &p : featurePoints) statePoints += p.kind == 2;
  EXPECT_EQ(statePoints, 2);
}

TEST_F(VisualUpdateTest, OutlierTrackIsRejectedAndSkippedInTheNextFrame) {
  trail.parameters.odometry.maxSuccessfulVisualUpdates = 0;
  trail.parameters.odometry.maxVisualUpdates = 0;
  moveNewest(7, 60.0);
  std::unique_ptr<VisualUpdate> update = VisualUpdate::create(trail.parameters);
  const double before = positionError();
  run(*update);
  EXPECT_EQ(summary.rejectedTrackIds, std::vector<int32_t>{7});
  EXPECT_EQ(summary.processed, static_cast<int>(points.size()));
  EXPECT_EQ(summary.used, static_cast<int>(points.size()) - 1);
  const auto listed = std::find_if(featurePoints.begin(), featurePoints.end(),
                                   [](const PointFeature &p) { return p.id == 7; });
  ASSERT_NE(listed, featurePoints.end());
  EXPECT_EQ(listed->kind, 4);
  EXPECT_LT(positionError(), 0.1 * before);
  // Next frame: the rejected track is not tried (and not newly rejected).
  freshObservations();
  run(*update);
  EXPECT_TRUE(summary.rejectedTrackIds.empty());
  EXPECT_EQ(summary.processed, static_cast<int>(points.size()) - 1);
}

// Each rejection widens the gates of the rest of the frame: with a huge
// growth the second of two outliers passes, without growth both fail.
TEST_F(VisualUpdateTest, GateInflationAfterARejection) {
  trail.parameters.odometry.maxSuccessfulVisualUpdates = 0;
  trail.parameters.odometry.maxVisualUpdates = 0;
  moveNewest(4, 60.0);
  moveNewest(9, 60.0);
  const TrackWindow original = window;
  const Eigen::VectorXd mean = trail.filter->mean();
  const Eigen::MatrixXd covariance = trail.filter->covarianceCopy();
  for (double growth : {1.0, 1e6}) {
    SCOPED_TRACE(growth);
    window = original;
    trail.filter->setMean(mean);
    trail.filter->setCovariance(covariance);
    Parameters parameters = trail.parameters;
    parameters.odometry.visualGateGrowth = growth;
    std::unique_ptr<VisualUpdate> update = VisualUpdate::create(parameters);
    run(*update);
    EXPECT_EQ(summary.rejectedTrackIds.size(), growth == 1.0 ? 2u : 1u);
  }
}

// With the stereo depth limit, tracks whose stereo point is farther than
// the limit are updated as mono tracks; a track whose point cannot be
// formed is not taken for far.
TEST_F(VisualUpdateTest, FarStereoTracksAreUpdatedAsMono) {
  trail.parameters.odometry.maxSuccessfulVisualUpdates = 0;
  trail.parameters.odometry.maxVisualUpdates = 0;
  trail.parameters.odometry.limitStereoDepth = true;
  trail.parameters.odometry.stereoMaxDepth = 0.5;  // every point is farther
  window.frame(0).observations[6].inverseDepthPoint.x() = std::nan("");
  std::unique_ptr<VisualUpdate> update = VisualUpdate::create(trail.parameters);
  FrameVisualization visualization;
  run(*update, true, false, &visualization);
  ASSERT_EQ(visualization.trackDebugRecords.size(), points.size());
  int failed = 0;
  for (const TrackDebugRecord &r : visualization.trackDebugRecords) {
    if (r.status != 0) {
      ++failed;
      EXPECT_EQ(r.pairedObservations, 1);  // kept stereo: its point failed
    } else {
      EXPECT_EQ(r.pairedObservations, 2);
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(summary.rejectedTrackIds, std::vector<int32_t>{6});
  EXPECT_LT(positionError(), 0.01);
}

TEST_F(VisualUpdateTest, NonFiniteTrackNeverReachesTheFilter) {
  trail.parameters.odometry.maxSuccessfulVisualUpdates = 0;
  trail.parameters.odometry.maxVisualUpdates = 0;
  TrackObservation &o = window.frame(0).observations[2];
  o.views[0].normalized.x() = std::nan("");
  o.inverseDepthPoint.x() = std::nan("");
  std::unique_ptr<VisualUpdate> update = VisualUpdate::create(trail.parameters);
  run(*update);
  EXPECT_EQ(summary.rejectedTrackIds, std::vector<int32_t>{2});
  EXPECT_TRUE(trail.filter->mean().allFinite());
  EXPECT_TRUE(trail.filter->covariance().allFinite());
  EXPECT_LT(positionError(), 0.005);
}

// With good tracking, new well observed tracks of camera 0 enter the filter
// state (two point slots here) instead of updating it; from the next frame
// on they are tried first, as state points, also on frames that are not
// update frames (stacked).
TEST_F(VisualUpdateTest, NewTracksEnterTheStateAndAreTriedFirstAfterwards) {
  std::unique_ptr<VisualUpdate> update = VisualUpdate::create(trail.parameters);
  run(*update, true, true);
  const std::vector<int32_t> &slots = window.pointSlotTracks();
  ASSERT_EQ(slots.size(), 2u);
  for (int s = 0; s < 2; ++s) {
    ASSERT_GE(slots[s], 0);
    const double distance = (points[slots[s]] - trail.truth[0].position).norm();
    EXPECT_LT((trail.filter->point(s) - points[slots[s]]).norm(), 0.03 * distance);
  }
  freshObservations();
  run(*update, false, true);
  EXPECT_EQ(summary.processed, 2);
  EXPECT_EQ(summary.used, 2);
  ASSERT_EQ(featurePoints.size(), 2u);
  for (const PointFeature &p : featurePoints) {
    EXPECT_EQ(p.kind, 2);
    EXPECT_TRUE(p.id == slots[0] || p.id == slots[1]);
  }
}

// A random subset of a track's unused observations may round down to none:
// a new track seen once, or a state point whose observations were all used.
// Such a track is skipped; the rest of the frame goes on.
TEST_F(VisualUpdateTest, RandomSubsetWithNothingDrawnSkipsTheTrack) {
  trail.parameters.odometry.maxSuccessfulVisualUpdates = 0;
  trail.parameters.odometry.maxVisualUpdates = 0;
  trail.parameters.odometry.observationSelection =
      parameter_codes::observationSelection::RANDOM_SUBSET;
  const int newTrack = 100;
  window.frame(0).observations[newTrack] = window.frame(0).observations.at(0);
  Feature f = features[0];
  f.id = newTrack;
  features.push_back(f);
  const TrackWindow original = window;
  const Eigen::VectorXd mean = trail.filter->mean();
  const Eigen::MatrixXd covariance = trail.filter->covarianceCopy();
  // Each track lies in all 21 entries: round(ratio x 21) draws must reach
  // `minTrackLength` (4) for it to be measured.
  struct Case {
    double ratio;
    bool measured;
  };
  for (const Case &c :
       {Case{0.1, false}, Case{0.3, true}, Case{0.5, true}, Case{0.75, true}, Case{1.0, true}}) {
    SCOPED_TRACE(c.ratio);
    window = original;
    trail.filter->setMean(mean);
    trail.filter->setCovariance(covariance);
    trail.parameters.odometry.observationSampleRatio = c.ratio;
    std::unique_ptr<VisualUpdate> update = VisualUpdate::create(trail.parameters);
    ASSERT_NO_THROW(run(*update));
    EXPECT_EQ(summary.processed, c.measured ? static_cast<int>(points.size()) : 0);
    if (c.measured) {
      EXPECT_LT(positionError(), 0.01);
    }
    // Next frame: every observation drawn before is used now; tracks with
    // nothing left to draw are skipped.
    ASSERT_NO_THROW(run(*update));
  }
}

TEST(VisualUpdateConstruction, RefusesASampleRatioAboveOne) {
  Parameters parameters;
  parameters.odometry.observationSampleRatio = 1.5;
  try {
    VisualUpdate::create(parameters);
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("observationSampleRatio"), std::string::npos);
  }
}

}  // namespace
}  // namespace odometry
