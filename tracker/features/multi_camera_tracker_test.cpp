#include "tracker/features/multi_camera_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "parameters/parameters.h"
#include "tracker/camera/frame_set.h"
#include "tracker/features/rig_sequence_test_helpers.h"
#include "tracker/image/image.h"

namespace tracker {
namespace {

using test::RigRun;

// Four cameras turned 45 degrees apart, 75 degree views: each shares 30
// degrees with its neighbours, and neighbours are 5 cm apart.
testing_support::SequenceOptions fanSequence(int frames, int cameras = 4) {
  testing_support::SequenceOptions options = test::movingSequence(frames, 5);
  options.makeRig = [cameras](const testing_support::CameraRigOptions &rig) {
    return testing_support::makeFanRig(rig, cameras, M_PI / 4, 0.065);
  };
  return options;
}

bool inside(const Feature::Point &p, const OverlapRect &o) {
  return o.x0 <= p.x && p.x < o.x1 && o.y0 <= p.y && p.y < o.y1;
}

// The detection mask of an overlap: corner and size truncated to pixels.
bool masked(const Feature::Point &p, const OverlapRect &o) {
  const int x0 = static_cast<int>(o.x0), y0 = static_cast<int>(o.y0);
  const int x1 = x0 + static_cast<int>(o.x1 - o.x0), y1 = y0 + static_cast<int>(o.y1 - o.y0);
  return x0 <= p.x && p.x < x1 && y0 <= p.y && p.y < y1;
}

// New features of one frame set, straight from the multi-camera tracker.
TEST(MultiCameraTrackerTest, DetectionKeepsOutOfLowerCamerasViewsAndMatchesAcross) {
  odometry::Parameters parameters;
  RigRun run(fanSequence(1));
  auto frameSet = run.makeFrameSet(0, parameters);
  const std::vector<OverlapRect> &overlaps = *run.overlaps;
  ASSERT_FALSE(overlaps.empty());
  for (const OverlapRect &o : overlaps) {
    // Only neighbours overlap, each in a band of a third of the width or more.
    EXPECT_EQ(std::abs(static_cast<int>(o.first) - static_cast<int>(o.second)), 1);
    EXPECT_GT(o.x1 - o.x0, 150.0f);
  }
  const FeaturePredictor predictor = run.truthPredictor();
  TrackerInput input;
  input.frameSet = frameSet;
  input.overlaps = run.overlaps.get();
  input.predictor = &predictor;

  auto tracker = TrackerMulti::build(*frameSet, run.overlaps.get(), parameters);
  std::vector<Feature> candidates;
  tracker->detect(input, {}, candidates, 12, nullptr);

  std::map<int, int> perCamera;
  std::size_t matched = 0, accurate = 0, roughlyRight = 0, inRectangles = 0;
  for (const Feature &f : candidates) {
    const int c = f.cameras[0];
    ++perCamera[c];
    EXPECT_EQ(f.id, -1);
    EXPECT_EQ(f.status[0], TrackStatus::TRACKED);
    bool seenByHigher = false;
    for (const OverlapRect &o : overlaps) {
      // Nothing new where a lower-numbered camera sees the scene.
      if (static_cast<int>(o.second) == c && static_cast<int>(o.first) < c) {
        EXPECT_FALSE(masked(f.points[0], o)) << "camera " << c << " at " << f.points[0].x;
      }
      if (static_cast<int>(o.second) == c && static_cast<int>(o.first) > c) {
        seenByHigher = seenByHigher || inside(f.points[0], o);
      }
    }
    if (c == 3) {
      // The last camera has nobody to match into.
      EXPECT_EQ(f.cameras[1], -1);
      EXPECT_EQ(f.status[1], TrackStatus::NONE);
      continue;
    }
    // Every feature is tried in the next camera; outside the overlap it is
    // out of range there.
    EXPECT_EQ(f.cameras[1], c + 1);
    if (!seenByHigher) {
      EXPECT_EQ(f.status[1], TrackStatus::RANGE);
      continue;
    }
    ++inRectangles;
    if (!isTracked(f.status[1])) continue;
    ++matched;
    Eigen::Vector3d world;
    Eigen::Vector2d truth;
    if (run.unproject(f.points[0], 0, c, world) && run.project(world, 0, f.cameras[1], truth)) {
      const double e = (truth - Eigen::Vector2d(f.points[1].x, f.points[1].y)).norm();
      accurate += e < 1.0;
      roughlyRight += e < 2.0;
    }
  }
  for (int c = 0; c < 4; ++c) EXPECT_GT(perCamera[c], 40) << c;
  // The probed rectangles reach a little past the true overlap, and points
  // near the border of a view turned 45 degrees are seen quite differently.
  EXPECT_GT(matched, inRectangles * 6 / 10);
  // The flow follows a window by translation only, and the two views of a
  // point near their borders are turned 45 degrees against each other: most
  // matches are within a pixel, nearly all within two.
  EXPECT_GT(accurate, matched * 3 / 4) << accurate << " of " << matched;
  EXPECT_GT(roughlyRight, matched * 95 / 100) << roughlyRight << " of " << matched;

  // A fixed seed gives the same random order.
  auto again = TrackerMulti::build(*frameSet, run.overlaps.get(), parameters);
  std::vector<Feature> repeated;
  again->detect(input, {}, repeated, 12, nullptr);
  ASSERT_EQ(repeated.size(), candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    EXPECT_EQ(repeated[k].points[0].x, candidates[k].points[0].x);
    EXPECT_EQ(repeated[k].cameras[0], candidates[k].cameras[0]);
  }
}

// Accuracy of a run: every reported observation against the projection of the
// scene point under the track's first reported position.
struct Accuracy {
  std::size_t first = 0, firstAccurate = 0;
  std::size_t second = 0, secondAccurate = 0, secondRoughlyRight = 0;
};

Accuracy runAndCheck(RigRun &run, const odometry::Parameters &parameters, int frameSets,
                     std::map<std::pair<int, int>, std::size_t> *pairs = nullptr) {
  const FeaturePredictor predictor = run.truthPredictor();
  auto tracker = Tracker::build(parameters);
  std::map<int, Eigen::Vector3d> world;
  std::map<int, int> home;
  Accuracy accuracy;
  for (int i = 0; i < frameSets; ++i) {
    TrackerInput input;
    input.frameSet = run.makeFrameSet(i, parameters);
    input.overlaps = run.overlaps.get();
    input.predictor = &predictor;
    std::vector<Feature> output;
    tracker->process(input, output);
    // Tracks name frames by their position in the frames to track.
    std::vector<Frame *> toTrack;
    input.frameSet->getFramesToTrack(toTrack);
    auto frameOf = [&](int position) { return toTrack.at(position)->getCameraIndex(); };
    if (i < 2) {
      EXPECT_TRUE(output.empty());
    }
    for (const Feature &f : output) {
      EXPECT_TRUE(isTracked(f.status[0]));
      auto found = home.find(f.id);
      if (found == home.end()) {
        Eigen::Vector3d point;
        if (run.unproject(f.points[0], i, frameOf(f.cameras[0]), point)) world[f.id] = point;
        home[f.id] = f.cameras[0];
      } else {
        // A track lives in one camera.
        EXPECT_EQ(found->second, f.cameras[0]);
      }
      if (world.count(f.id) == 0) continue;
      Eigen::Vector2d truth;
      for (int k = 0; k < 2; ++k) {
        if (!isTracked(f.status[k]) || !run.project(world[f.id], i, frameOf(f.cameras[k]), truth)) {
          continue;
        }
        const double e = (truth - Eigen::Vector2d(f.points[k].x, f.points[k].y)).norm();
        (k == 0 ? accuracy.first : accuracy.second) += 1;
        (k == 0 ? accuracy.firstAccurate : accuracy.secondAccurate) += e < 1.0;
        if (k == 1) accuracy.secondRoughlyRight += e < 2.0;
        if (k == 1 && pairs) ++(*pairs)[{f.cameras[0], f.cameras[1]}];
      }
    }
  }
  return accuracy;
}

TEST(MultiCameraTrackerTest, FourCameraRigFollowsTheTruth) {
  odometry::Parameters parameters;
  RigRun run(fanSequence(16));
  std::map<std::pair<int, int>, std::size_t> pairs;
  const Accuracy a = runAndCheck(run, parameters, 16, &pairs);
  ASSERT_GT(a.first, 1000u);
  EXPECT_GT(a.firstAccurate, a.first * 95 / 100) << a.firstAccurate << " of " << a.first;
  ASSERT_GT(a.second, 200u);
  // Across cameras as in the detection test above.
  EXPECT_GT(a.secondAccurate, a.second * 3 / 4) << a.secondAccurate << " of " << a.second;
  EXPECT_GT(a.secondRoughlyRight, a.second * 95 / 100);
  // Second observations only in the next camera of the fan, for every pair.
  for (const auto &[pair, count] : pairs) EXPECT_EQ(pair.second, pair.first + 1);
  for (int c = 0; c < 3; ++c) EXPECT_GT((pairs[{c, c + 1}]), 20u) << c;
}

// A frame set with tracking frames and image frames goes to the multi-camera
// tracker, which reads the tracking frames' own images. Here frames 0 and 1
// fill the image slots, while frames 2 and 3, paired with them, show the
// same views through other cameras (60 instead of 75 degrees); the tracking
// frames are 2 and 3. Tracking the slot images instead would report positions
// in the wrong cameras' pixels.
TEST(MultiCameraTrackerTest, FrameSetsWithTrackingAndImageFramesTrackTheTrackingFrames) {
  odometry::Parameters parameters;
  testing_support::SequenceOptions options = test::movingSequence(12, 7);
  RigRun run(options);
  const std::shared_ptr<const Camera> narrow =
      Camera::build(testing_support::pinholeDefinition(640, 480, 60.0), 640, 480);
  run.frames.push_back({0, narrow, true, 0});
  run.frames.push_back({1, narrow, true, 1});
  auto factory = Image::Factory::build(parameters);
  std::vector<std::unique_ptr<util::Bitmap>> slots;
  run.fillImageSlots = [&](int, FrameSet &frameSet) {
    const auto &rig = run.sequence->rig();
    const std::vector<Eigen::Matrix4d> matrices = {rig.cameras[0].imuToCamera,
                                                   rig.cameras[1].imuToCamera};
    auto images = factory->makeStereoImages(*frameSet.frames[0]->image, *frameSet.frames[1]->image,
                                            rig.cameras[0].camera, rig.cameras[1].camera, matrices);
    frameSet.images[0] = std::move(images.first);
    frameSet.images[1] = std::move(images.second);
  };
  const Accuracy a = runAndCheck(run, parameters, 12);
  const std::vector<std::size_t> trackingFrames = {2, 3}, imageFrames = {0, 1};
  EXPECT_EQ(run.config->getTrackingFrames().frames, trackingFrames);
  EXPECT_EQ(run.config->getImageFrames().frames, imageFrames);
  ASSERT_GT(a.first, 500u);
  EXPECT_GT(a.firstAccurate, a.first * 95 / 100) << a.firstAccurate << " of " << a.first;
  EXPECT_GT(a.second, 100u);
  EXPECT_GT(a.secondAccurate, a.second * 3 / 4) << a.secondAccurate << " of " << a.second;
  EXPECT_GT(a.secondRoughlyRight, a.second * 95 / 100);
}

TEST(MultiCameraTrackerTest, SingleCameraWithoutOverlapsHasNoSecondObservations) {
  odometry::Parameters parameters;
  testing_support::SequenceOptions options = test::movingSequence(6);
  options.stereo = false;
  RigRun run(options);
  const FeaturePredictor predictor = run.truthPredictor();
  auto tracker = Tracker::build(parameters);
  std::size_t reported = 0;
  for (int i = 0; i < 6; ++i) {
    TrackerInput input;
    input.frameSet = run.makeFrameSet(i, parameters);
    input.overlaps = run.overlaps.get();
    input.predictor = &predictor;
    std::vector<Feature> output;
    tracker->process(input, output);
    for (const Feature &f : output) {
      ++reported;
      EXPECT_EQ(f.cameras[0], 0);
      EXPECT_EQ(f.cameras[1], -1);
      EXPECT_EQ(f.status[1], TrackStatus::NONE);
    }
  }
  EXPECT_GT(reported, 300u);
}

TEST(MultiCameraTrackerTest, ShuffleIsFisherYatesFromTheLastElement) {
  std::vector<Feature> list(4);
  for (int k = 0; k < 4; ++k) list[k].id = k;
  std::mt19937 random(7), copy(7);
  shuffleFeatures(list, random);
  // The same draws by hand: element i swaps with (draw mod (i + 1)).
  std::vector<int> expected = {0, 1, 2, 3};
  for (int i = 3; i >= 1; --i) std::swap(expected[i], expected[copy() % (i + 1)]);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(list[k].id, expected[k]);
  std::vector<Feature> one(1);
  shuffleFeatures(one, random);  // fewer than two: untouched, no draw
  EXPECT_EQ(random(), copy());
}

}  // namespace
}  // namespace tracker
