#include "odometry/pipeline/tracker_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/observation_intake.h"
#include "odometry/visual_update/track_window.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/features/rig_sequence_test_helpers.h"

namespace odometry {
namespace {

// The odometry of a rendered stereo run with the true poses: each frame
// set goes through the tracker control with a filter that holds the true
// current and trail poses, then through the observation intake, as the back
// end drives them.
class TrueOdometry {
 public:
  explicit TrueOdometry(const testing_support::SequenceOptions &options)
      : run(options),
        filter(EKF::create(parameters)),
        window(parameters),
        adapter(EKFVioAdapter::create(*filter, window, parameters)),
        control(TrackerControl::create(parameters)) {
    window.addFrame(0, 0.0);
  }

  // Frame set i, tracked; `beforeIntake` sees the control's output before
  // the window takes the features.
  void step(int i, const std::function<void(const tracker::FrameSet &)> &beforeIntake = {}) {
    std::shared_ptr<tracker::FrameSet> frameSet = run.makeFrameSet(i, parameters);
    frameSet->visualization = std::make_unique<FrameVisualization>();
    window.frame(0).frameId = i;
    window.frame(0).time = frameSet->time;
    setTruePoses(i);
    std::vector<tracker::Frame *> frames;
    frameSet->getFramesToTrack(frames);
    adapter->updateCameraPoses(frames);
    control->apply(*adapter, frameSet, output);
    if (beforeIntake) beforeIntake(*frameSet);
    float focalLength = 0.0f;
    std::vector<uint64_t> accepted;
    addObservations(window, output.features, focalLength, accepted, frames, parameters, nullptr);
    window.addFrame(i + 1, run.sequence->frameTime(i + 1));
  }

  // Current pose and trail pose j at the truth of frame sets i and i - 1 - j.
  void setTruePoses(int i) {
    Eigen::VectorXd mean = filter->mean();
    const EkfStateLayout &layout = filter->stateLayout();
    for (int j = -1; j < filter->poseCount(); ++j) {
      const testing_support::TrajectoryState truth =
          run.sequence->trajectory().at(run.sequence->frameTime(std::max(0, i - 1 - j)));
      mean.segment<3>(layout.posePositionIndex(j)) = truth.position;
      mean.segment<4>(layout.poseOrientationIndex(j)) = truth.filterQuaternion();
    }
    filter->setMean(mean);
  }

  Parameters parameters = [] {
    Parameters p;
    p.tracker.flowVisualization = parameter_codes::flowVisualization::TEMPORAL;
    return p;
  }();
  tracker::test::RigRun run;
  std::unique_ptr<EKF> filter;
  TrackWindow window;
  std::unique_ptr<EKFVioAdapter> adapter;
  std::unique_ptr<TrackerControl> control;
  TrackerControl::Output output;
};

// With the true poses, the predictor places every track whose stereo point
// the window holds where the tracker then finds it.
TEST(TrackerControl, PredictionsWithTruePosesMeetTheTrackedPixels) {
  TrueOdometry odometry(tracker::test::movingSequence(8, 5));
  std::vector<double> errors;
  for (int i = 0; i < 7; ++i) {
    odometry.step(i, [&](const tracker::FrameSet &frameSet) {
      // The drawing record gets the overlap list and the features.
      EXPECT_NE(frameSet.visualization->overlaps, nullptr);
      EXPECT_EQ(frameSet.visualization->features.size(), odometry.output.features.size());
      if (i == 0) return;
      const auto &predicted = frameSet.visualization->predictedPoints;
      ASSERT_FALSE(predicted.empty());
      for (const tracker::Feature &f : odometry.output.features) {
        if (f.status[0] != tracker::TrackStatus::TRACKED || f.cameras[0] != 0) continue;
        const TrackObservation *previous = odometry.window.find(1, f.id);
        if (!previous || !previous->hasStereoDepth) continue;
        const auto it = predicted[0].find(f.id);
        ASSERT_NE(it, predicted[0].end());
        errors.push_back(std::hypot(it->second.x - f.points[0].x, it->second.y - f.points[0].y));
      }
    });
  }
  ASSERT_GT(errors.size(), 300u);
  std::sort(errors.begin(), errors.end());
  EXPECT_LT(errors[errors.size() * 95 / 100], 0.5);
  EXPECT_LT(errors[errors.size() / 2], 0.15);
}

class TrackCounter : public DebugAPI {
 public:
  void onTracks(const std::vector<tracker::Feature> &tracks) override { calls += !tracks.empty(); }
  int calls = 0;
};

// A rig at rest: every frame set changes the view until the tracker reports
// its first tracks (there is nothing to compare with), the next ones see the
// same bearings, and from 0.2 s after the last change on the view counts as
// still.
TEST(TrackerControl, ViewFlagsOfARigAtRest) {
  testing_support::SequenceOptions options;
  options.duration = 0.4;
  TrueOdometry odometry(options);
  odometry.parameters.tracker.forwardFeatures = true;
  TrackCounter counter;
  odometry.control->removeTrack(3);  // before the tracker exists: nothing happens
  odometry.control->connectDebugAPI(&counter);
  const double dt = odometry.run.sequence->frameTime(1);
  int first = -1;  // the first frame set with tracks
  for (int i = 0; i < 10; ++i) {
    odometry.step(i);
    const TrackerControl::Output &out = odometry.output;
    SCOPED_TRACE(i);
    if (first < 0 && !out.features.empty()) first = i;
    EXPECT_EQ(out.viewChanged, first < 0 || i == first);
    EXPECT_EQ(out.visualStationary, first >= 0 && (i - first) * dt >= 0.2f);
    EXPECT_DOUBLE_EQ(out.timeDelta, i == 0 ? 0.0 : dt);
    EXPECT_EQ(out.descriptorSize, 0u);
    EXPECT_TRUE(out.descriptorData.empty());
  }
  ASSERT_GE(first, 0);
  EXPECT_LE(first, 2);
  EXPECT_GT(odometry.output.features.size(), 100u);
  EXPECT_GE(counter.calls, 8);  // the receiver reaches the tracker
}

// Bearings of `count` tracks in camera 0, of which `moved` turned by 0.3
// degrees (beyond the default 0.2).
BearingRays bearings(int count, int moved) {
  BearingRays rays(1);
  for (int id = 0; id < count; ++id) {
    const float angle = id < moved ? 0.3f * static_cast<float>(M_PI) / 180.0f : 0.0f;
    rays[0][id] = Eigen::Vector3f(std::sin(angle), 0.0f, std::cos(angle));
  }
  return rays;
}

TEST(TrackerControl, ViewChangeRule) {
  const Parameters parameters;
  const BearingRays reference = bearings(100, 0);
  // (tracks seen in both, of which moved) -> same view. With the defaults
  // 200 x 0.15 is 30.000002 in single precision, so 31 matches are needed,
  // and 90 % of them must not have moved.
  const struct {
    int matched, moved;
    bool same;
  } table[] = {{30, 0, false},  {31, 0, true},    {31, 3, true}, {31, 4, false},
               {100, 10, true}, {100, 11, false}, {0, 0, false}};
  for (const auto &row : table) {
    EXPECT_EQ(sameView(reference, bearings(row.matched, row.moved), parameters), row.same)
        << row.matched << " " << row.moved;
  }
  EXPECT_FALSE(sameView({}, reference, parameters));
  EXPECT_FALSE(sameView(reference, {}, parameters));
  // Tracks of another camera do not match.
  BearingRays otherCamera(2);
  otherCamera[1] = reference[0];
  EXPECT_FALSE(sameView(reference, otherCamera, parameters));
}

}  // namespace
}  // namespace odometry
