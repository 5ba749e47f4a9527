// The queries that walk one track through the track window.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/trail_camera_pose.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

constexpr int kFresh = parameter_codes::observationSelection::FRESH;
constexpr int kAll = parameter_codes::observationSelection::ALL;
constexpr int kRandom = parameter_codes::observationSelection::RANDOM_SUBSET;
constexpr int32_t kTrack = 7;

// A stereo observation (cameras 0 and 1) whose pixels encode the entry.
TrackObservation stereoObservation(int entry) {
  TrackObservation o;
  o.cameraIndex = 0;
  o.stereoCameraIndex = 1;
  o.views[0].pixel = Eigen::Vector2d(10.0 * entry, 1.0 * entry);
  o.views[1].pixel = Eigen::Vector2d(10.0 * entry - 5.0, 1.0 * entry);
  o.views[0].normalized = Eigen::Vector2d(0.1 * entry, 0.01);
  o.views[1].normalized = Eigen::Vector2d(0.1 * entry - 0.05, 0.01);
  o.views[0].velocity = Eigen::Vector2d(entry, 0.0);
  o.views[1].velocity = Eigen::Vector2d(entry, 1.0);
  o.inverseDepthPoint = Eigen::Vector3d(0.1, 0.2, 0.25 + 0.01 * entry);
  o.inverseDepthJacobian.setConstant(entry);
  o.inverseDepthCovariance.setConstant(2.0 * entry);
  o.hasStereoDepth = true;
  return o;
}

std::vector<int32_t> frameIndices(const std::vector<ObservationRef> &refs) {
  std::vector<int32_t> out;
  for (const ObservationRef &r : refs) out.push_back(r.frameIndex);
  return out;
}

class TrackWindowQueries : public ::testing::Test {
 protected:
  // A window of `entries` entries; the track is observed in `present`.
  void build(int entries, const std::vector<int> &present) {
    window = std::make_unique<TrackWindow>(parameters);
    for (int e = entries - 1; e >= 0; --e) window->addFrame(100 - e, -e);
    for (const int e : present) window->frame(e).observations[kTrack] = stereoObservation(e);
  }

  TrackObservation &observation(int entry) { return window->frame(entry).observations[kTrack]; }

  int select(int mode, bool stereo, std::vector<ObservationRef> &refs, uint64_t &count,
             unsigned seed = 0) {
    std::mt19937 rng(seed);
    return window->selectObservationRefs(kTrack, refs, mode, rng, stereo, count);
  }

  Parameters parameters;
  std::unique_ptr<TrackWindow> window;
};

TEST_F(TrackWindowQueries, ScanStopsAtAGapUnlessTracksMaySkipFrames) {
  std::vector<ObservationRef> refs;
  uint64_t count = 0;
  build(5, {0, 1, 3});
  EXPECT_EQ(window->oldestObservationIndex(kTrack), 3u);
  EXPECT_EQ(window->oldestObservationIndex(99), 5u);
  EXPECT_EQ(select(kAll, false, refs, count), 2);
  EXPECT_EQ(frameIndices(refs), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(count, 2u);

  parameters.tracker.monoTracksInUpdate = true;
  build(5, {0, 1, 3});
  EXPECT_EQ(window->oldestObservationIndex(kTrack), 3u);
  EXPECT_EQ(select(kAll, false, refs, count), 2);
  EXPECT_EQ(frameIndices(refs), (std::vector<int32_t>{0, 1, 3}));
}

TEST_F(TrackWindowQueries, FreshSelectionKeepsTheOldestObservation) {
  std::vector<ObservationRef> refs;
  uint64_t count = 0;
  build(4, {0, 1, 2, 3});
  observation(1).usedInUpdate = true;
  EXPECT_EQ(select(kFresh, false, refs, count), 2);
  EXPECT_EQ(frameIndices(refs), (std::vector<int32_t>{0, 2, 3}));
  for (int e = 0; e < 4; ++e) observation(e).usedInUpdate = true;
  select(kFresh, false, refs, count);
  EXPECT_EQ(frameIndices(refs), (std::vector<int32_t>{3}));
  EXPECT_EQ(count, 1u);
}

TEST_F(TrackWindowQueries, RandomSubsetDrawsWithTheGivenGenerator) {
  // Four (or five) unused candidates and the default fraction: three draws
  // of (generator output mod remaining candidates); entry 0 replaces the
  // first drawn element when missing, then the selection is sorted.
  struct Case {
    unsigned seed;
    int entries;
    std::vector<int> used;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      // Outputs 2357136044, 2546248239, 3071714933: positions 0, 0, 1 of the
      // shrinking list [0 1 2 3] -> [3 1 2] -> [2 1] draw 0, 3, 1.
      {0, 4, {}, {0, 1, 3}},
      // Outputs 327741615, 976413892, 3349725721: draws 3, 1, 2; entry 0
      // replaces the 3.
      {7, 4, {}, {0, 1, 2}},
      // Candidates [0 2 3 4] (entry 1 used): draws 0, 4, 2.
      {0, 5, {1}, {0, 2, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seed);
    std::vector<int> present;
    for (int e = 0; e < c.entries; ++e) present.push_back(e);
    build(c.entries, present);
    for (const int e : c.used) observation(e).usedInUpdate = true;
    std::vector<ObservationRef> refs;
    uint64_t count = 0;
    std::mt19937 rng(c.seed);
    EXPECT_EQ(window->selectObservationRefs(kTrack, refs, kRandom, rng, false, count), 2);
    EXPECT_EQ(frameIndices(refs), c.expected);
    EXPECT_EQ(count, 3u);
    // Exactly three draws were taken.
    std::mt19937 reference(c.seed);
    reference.discard(3);
    EXPECT_EQ(rng(), reference());
  }
}

TEST_F(TrackWindowQueries, StereoLayouts) {
  std::vector<ObservationRef> refs;
  uint64_t count = 0;
  build(3, {0, 1, 2});
  // Every frame twice: primary camera, then partner, in the same order.
  EXPECT_EQ(select(kAll, true, refs, count), 1);
  EXPECT_EQ(frameIndices(refs), (std::vector<int32_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(refs[0].cameraIndex, 0);
  EXPECT_EQ(refs[3].cameraIndex, 1);
  EXPECT_EQ(count, 3u);
  // One frame without its partner: primary camera only.
  observation(1).stereoCameraIndex = -1;
  EXPECT_EQ(select(kAll, true, refs, count), 2);
  EXPECT_EQ(frameIndices(refs), (std::vector<int32_t>{0, 1, 2}));
  // Multi-camera tracks: per-view refs, counting the frames seen by both.
  parameters.tracker.monoTracksInUpdate = true;
  build(3, {0, 1, 2});
  observation(1).stereoCameraIndex = -1;
  observation(2).cameraIndex = 3;
  EXPECT_EQ(select(kAll, true, refs, count), 0);
  ASSERT_EQ(refs.size(), 5u);
  EXPECT_EQ(frameIndices(refs), (std::vector<int32_t>{0, 1, 2, 0, 2}));
  EXPECT_EQ(refs[2].cameraIndex, 3);
  EXPECT_EQ(refs[4].cameraIndex, 1);
  EXPECT_EQ(count, 2u);
}

TEST_F(TrackWindowQueries, AnEmptySelectionSelectsNothing) {
  std::vector<ObservationRef> refs = {{5, 5}};
  uint64_t count = 9;
  build(3, {1, 2});  // missing from entry 0: the scan stops at once
  EXPECT_EQ(select(kAll, false, refs, count), 2);
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(count, 0u);

  // A new track has one unused observation: a sample ratio below one half
  // rounds its draws down to none, from one half on it gets its one draw.
  struct Case {
    double ratio;
    std::size_t selected;
  };
  for (const Case &c :
       {Case{0.1, 0}, Case{0.3, 0}, Case{0.49, 0}, Case{0.5, 1}, Case{0.75, 1}, Case{1.0, 1}}) {
    SCOPED_TRACE(c.ratio);
    parameters.odometry.observationSampleRatio = c.ratio;
    build(3, {0});
    for (bool stereo : {false, true}) {
      refs.assign(3, ObservationRef{});
      select(kRandom, stereo, refs, count);
      EXPECT_EQ(count, c.selected);
      EXPECT_EQ(refs.size(), c.selected * (stereo ? 2 : 1));
    }
  }
}

TEST_F(TrackWindowQueries, GatherObservationsAndStereoPoints) {
  build(3, {0, 1, 2});
  std::vector<ObservationRef> refs;
  uint64_t count = 0;
  select(kAll, true, refs, count);
  std::vector<Eigen::Vector2d> normalized, velocities;
  util::GrowOnlyVector z;
  window->gatherObservations(kTrack, refs, normalized, velocities, z);
  ASSERT_EQ(z.size(), 12);
  EXPECT_EQ(z.segment<2>(2), observation(1).views[0].normalized);  // primary
  EXPECT_EQ(z.segment<2>(8), observation(1).views[1].normalized);  // partner
  EXPECT_EQ(velocities[4], observation(1).views[1].velocity);
  EXPECT_EQ(normalized[5], observation(2).views[1].normalized);

  std::vector<TrailCameraPose> poses(refs.size());
  EXPECT_TRUE(window->gatherStereoPoints(kTrack, {}, poses));
  observation(1).hasStereoDepth = false;
  EXPECT_FALSE(window->gatherStereoPoints(kTrack, refs, poses));
  EXPECT_TRUE(poses[0].hasStereoPoint);
  EXPECT_FALSE(poses[1].hasStereoPoint);
  EXPECT_EQ(poses[2].stereoPoint, observation(2).inverseDepthPoint);
  EXPECT_EQ(poses[2].stereoPointJacobian, observation(2).inverseDepthJacobian);
  EXPECT_EQ(poses[5].stereoPointCovariance, observation(2).inverseDepthCovariance);
  poses.resize(2);
  EXPECT_THROW(window->gatherStereoPoints(kTrack, refs, poses), std::out_of_range);
}

TEST_F(TrackWindowQueries, SetTrackUsed) {
  build(4, {0, 1, 2, 3});
  const std::vector<ObservationRef> refs = {{1, 0}, {3, 0}};
  window->setTrackUsed(kTrack, refs, kAll);
  for (int e = 0; e < 4; ++e) EXPECT_FALSE(observation(e).usedInUpdate);
  window->setTrackUsed(kTrack, refs, kRandom);
  EXPECT_TRUE(observation(1).usedInUpdate && observation(3).usedInUpdate);
  EXPECT_FALSE(observation(0).usedInUpdate || observation(2).usedInUpdate);
  window->setTrackUsed(kTrack, refs, kFresh);
  for (int e = 0; e < 4; ++e) EXPECT_TRUE(observation(e).usedInUpdate);
}

TEST_F(TrackWindowQueries, DepthLookups) {
  build(4, {1, 2, 3});
  EXPECT_EQ(window->newestStereoDepth(kTrack), -1.0f);  // not in entry 0
  std::size_t index = 9;
  int32_t camera = -1;
  Eigen::Vector3d point;
  // A missing entry 0 is skipped; entry 1 has depth.
  ASSERT_TRUE(window->findObservationWithDepth(kTrack, index, camera, point, 0, 0));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(camera, 0);
  EXPECT_LT((point - Eigen::Vector3d(0.1, 0.2, 1.0) / 0.26).norm(), 1e-12);
  // Without depth in entries 1 and 2 the search goes on to 3, but a missing
  // entry 1 ends it.
  observation(1).inverseDepthPoint.z() = 0.0;
  observation(2).inverseDepthPoint.z() = -0.1;
  ASSERT_TRUE(window->findObservationWithDepth(kTrack, index, camera, point, 0, 0));
  EXPECT_EQ(index, 3u);
  EXPECT_FALSE(window->findObservationWithDepth(kTrack, index, camera, point, 0, 3));
  window->frame(1).observations.erase(kTrack);
  EXPECT_FALSE(window->findObservationWithDepth(kTrack, index, camera, point, 0, 0));
  EXPECT_EQ(index, 1u);

  build(2, {0});
  EXPECT_FLOAT_EQ(window->newestStereoDepth(kTrack), 4.0f);
  observation(0).inverseDepthPoint.z() = 0.0;  // mono
  EXPECT_EQ(window->newestStereoDepth(kTrack), -1.0f);
}

TEST_F(TrackWindowQueries, RecentFirstAndLastObservations) {
  build(4, {1, 2, 3});
  Eigen::Vector2f pixel;
  std::size_t index = 0;
  int32_t camera = -1;
  ASSERT_TRUE(window->findRecentObservation(kTrack, pixel, index, camera));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(pixel, Eigen::Vector2f(10.0f, 1.0f));
  observation(1).cameraIndex = -1;
  EXPECT_FALSE(window->findRecentObservation(kTrack, pixel, index, camera));
  EXPECT_EQ(index, 1u);

  std::size_t first = 0, last = 0;
  Eigen::Vector2d firstZ, lastZ;
  ASSERT_TRUE(window->findFirstAndLastObservation(kTrack, first, last, camera, firstZ, lastZ));
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(last, 3u);
  EXPECT_EQ(lastZ, observation(3).views[0].normalized);
  build(3, {0});
  EXPECT_FALSE(window->findFirstAndLastObservation(kTrack, first, last, camera, firstZ, lastZ));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 0u);
  build(1, {0});
  EXPECT_FALSE(window->findFirstAndLastObservation(kTrack, first, last, camera, firstZ, lastZ));
}

TEST_F(TrackWindowQueries, TrackParallax) {
  build(4, {0});
  EXPECT_EQ(trackParallax(*window, kTrack, 0.05f, kAll), 0.0f);
  build(4, {0, 1, 2, 3});
  // Entries 0 and 1: |10| + |1| pixels.
  EXPECT_EQ(trackParallax(*window, kTrack, 0.05f, kAll), 11.0f);
  // Used observations are not counted but still serve as the predecessor:
  // entry 2 is compared with entry 1.
  observation(0).usedInUpdate = true;
  observation(1).usedInUpdate = true;
  EXPECT_EQ(trackParallax(*window, kTrack, 0.05f, kFresh), 11.0f);
  // Mode 2: the rounded share of the observations counted until the walk
  // stopped there, round(0.75 * 1) = 1.
  EXPECT_EQ(trackParallax(*window, kTrack, 0.05f, kRandom), 1.0f);
  // Without a used predecessor it counts on: all four unused, the walk stops
  // at entry 1 with two counted, round(1.5) = 2.
  for (int e = 0; e < 4; ++e) observation(e).usedInUpdate = false;
  EXPECT_EQ(trackParallax(*window, kTrack, 0.05f, kRandom), 2.0f);
  // A single-camera observation of a multi-camera track weighs monoWeight.
  parameters.tracker.monoTracksInUpdate = true;
  build(2, {0, 1});
  observation(1).stereoCameraIndex = -1;
  EXPECT_FLOAT_EQ(trackParallax(*window, kTrack, 0.5f, kAll), 5.5f);
}

TEST_F(TrackWindowQueries, CollectTrackTrails) {
  build(3, {0, 1, 2});
  window->frame(1).observations[8] = stereoObservation(5);
  std::map<int, TrackTrail> trails = {{99, TrackTrail()}};
  window->collectTrackTrails(trails);
  ASSERT_EQ(trails.size(), 2u);
  EXPECT_TRUE(trails[kTrack].alive);
  EXPECT_FALSE(trails[8].alive);
  ASSERT_EQ(trails[kTrack].pixels.size(), 3u);
  EXPECT_EQ(trails[kTrack].pixels[0], Eigen::Vector2d(0.0, 0.0));
  EXPECT_EQ(trails[kTrack].pixels[2], Eigen::Vector2d(20.0, 2.0));
}

TEST(RoundedCount, RoundsHalfAwayFromZero) {
  EXPECT_EQ(roundedCount(0.75, 4), 3u);
  EXPECT_EQ(roundedCount(0.75, 2), 2u);  // 1.5
  EXPECT_EQ(roundedCount(0.25, 2), 1u);  // 0.5
  EXPECT_EQ(roundedCount(0.75, 1), 1u);
  EXPECT_EQ(roundedCount(0.0, 9), 0u);
  EXPECT_EQ(roundedCount(-0.5, 3), 0u);
}

}  // namespace
}  // namespace odometry
