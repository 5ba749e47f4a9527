#include "odometry/visual_update/track_selection.h"

#include <gtest/gtest.h>

#include "odometry/visual_update/track_window.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

using tracker::Feature;
using tracker::TrackStatus;

// The first outputs of std::mt19937(0), written out so that the expected
// orders below can be followed by hand.
constexpr uint32_t kSeed0[] = {2357136044u, 2546248239u, 3071714933u, 3626093760u,
                               2588848963u, 3684848379u, 2340255427u};

TEST(TrackSelection, GeneratorSequenceIsTheStandardOne) {
  std::mt19937 random(0);
  for (uint32_t expected : kSeed0) EXPECT_EQ(random(), expected);
}

TEST(TrackSelection, ShuffleFollowsTheDraws) {
  // i = 3: 2357136044 mod 4 = 0, swap 3 and 0 -> {3, 1, 2, 0};
  // i = 2: 2546248239 mod 3 = 0, swap 2 and 0 -> {2, 1, 3, 0};
  // i = 1: 3071714933 mod 2 = 1, nothing moves.
  std::vector<uint64_t> items = {0, 1, 2, 3};
  std::mt19937 random(0);
  shuffleInPlace(items.begin(), items.end(), random);
  EXPECT_EQ(items, (std::vector<uint64_t>{2, 1, 3, 0}));
  EXPECT_EQ(random(), kSeed0[3]);  // three draws
  // One item or none: no draw.
  std::vector<uint64_t> one = {5};
  shuffleInPlace(one.begin(), one.end(), random);
  shuffleInPlace(one.begin(), one.begin(), random);
  EXPECT_EQ(random(), kSeed0[4]);
}

TEST(TrackSelection, WeightedOrderFollowsTheDraws) {
  // Draw 1: u = (2357136044 + 2546248239 * 2^32) / 2^64 = 0.5928..., target
  //   = 0.5928 * 6 = 3.557; running sums 1, 3, 6 -> position 2 (item 12).
  //   Swap it last: items {10, 11, 13, 12}, weights {1, 2, 0, 3}, sum 3.
  // Draw 2: u = 0.8443 -> target 2.533; sums 1, 3 -> position 1 (item 11).
  //   Items {10, 13, 11}, weights {1, 0, 2}, sum 1.
  // Draw 3: u = 0.8579 -> target 0.858; sum 1 -> position 0 (item 10).
  //   Items {13, 10}, weights {0, 1}, sum 0.
  // Sum 0: position 0 (item 13) without a draw.
  std::vector<float> weights = {1, 2, 3, 0};
  std::vector<uint64_t> items = {10, 11, 12, 13}, scratch;
  std::mt19937 random(0);
  weightedRandomOrder(weights, items, scratch, random);
  EXPECT_EQ(items, (std::vector<uint64_t>{12, 11, 10, 13}));
  EXPECT_EQ(random(), kSeed0[6]);  // six draws

  std::mt19937 fresh(0);
  EXPECT_DOUBLE_EQ(uniformFromTwoDraws(fresh), 0.59284461651668263);
}

TEST(TrackSelection, AllZeroWeightsTakeTheFrontWithoutDrawing) {
  std::vector<float> weights = {0, 0, 0};
  std::vector<uint64_t> items = {4, 5, 6}, scratch;
  std::mt19937 random(0);
  weightedRandomOrder(weights, items, scratch, random);
  // 4 first, then 6 (swapped into the front), then 5.
  EXPECT_EQ(items, (std::vector<uint64_t>{4, 6, 5}));
  EXPECT_EQ(random(), kSeed0[0]);
}

class TrackScoreTest : public ::testing::Test {
 protected:
  TrackScoreTest() : window(parameters) {
    // Track 1 moved by (3, 4) pixels between the two newest entries and has
    // a stereo point at depth 4 m in the newest one.
    window.addFrame(0, 0.0);
    window.frame(0).observations[1] = observation(100, 200, 0.25);
    window.addFrame(1, 0.1);
    window.frame(0).observations[1] = observation(103, 204, 0.25);
  }

  static TrackObservation observation(double x, double y, double inverseDepth) {
    TrackObservation o;
    o.cameraIndex = 0;
    o.stereoCameraIndex = 1;
    o.views[0].pixel = Eigen::Vector2d(x, y);
    o.inverseDepthPoint = Eigen::Vector3d(0.0, 0.0, inverseDepth);
    return o;
  }

  static Feature feature(int id, bool stereo) {
    Feature f;
    f.id = id;
    f.cameras = {{0, stereo ? 1 : -1}};
    f.status = {{TrackStatus::TRACKED, stereo ? TrackStatus::TRACKED : TrackStatus::FLOW}};
    return f;
  }

  float score(const Feature &f) { return trackScore(window, f, slamTrackIndex, parameters); }

  Parameters parameters;
  TrackWindow window;
  std::unordered_map<int32_t, int32_t> slamTrackIndex;
};

TEST_F(TrackScoreTest, Table) {
  EXPECT_FLOAT_EQ(score(feature(1, true)), 7.0f);           // parallax |3| + |4|
  EXPECT_FLOAT_EQ(score(feature(1, false)), 7.0f * 0.05f);  // mono weight
  parameters.odometry.trackOrdering = parameter_codes::trackOrdering::BASE_SCORE;
  EXPECT_FLOAT_EQ(score(feature(1, true)), 1.0f);
  EXPECT_FLOAT_EQ(score(feature(1, false)), 0.05f);
  parameters.tracker.monoTracksInUpdate = true;
  EXPECT_FLOAT_EQ(score(feature(1, false)), 1.0f);
  parameters.tracker.monoTracksInUpdate = false;
  parameters.odometry.limitStereoDepth = true;
  EXPECT_FLOAT_EQ(score(feature(1, false)), 1.0f);
  parameters.odometry.limitStereoDepth = false;
  slamTrackIndex[1] = 0;
  EXPECT_FLOAT_EQ(score(feature(1, true)), 1.0f);  // the feedback method does not weigh tracks
  parameters.slam.vioFeedbackMethod = parameter_codes::vioFeedbackMethod::TRACK_WEIGHT;
  EXPECT_FLOAT_EQ(score(feature(1, true)), 10.0f);
  EXPECT_FLOAT_EQ(score(feature(1, false)), 0.5f);
  parameters.slam.vioFeedbackMethod = parameter_codes::vioFeedbackMethod::STATE_POINTS;
  EXPECT_FLOAT_EQ(score(feature(1, true)), 10.0f);
  slamTrackIndex.clear();
  parameters.tracker.depthWeightedTrackScore = true;
  EXPECT_FLOAT_EQ(score(feature(1, true)), 1.0f / 4.0f);  // newest depth 4 m
  EXPECT_FLOAT_EQ(score(feature(2, true)), 10.0f);        // no depth: clamped to 0.1
}

TEST_F(TrackScoreTest, UnknownOrderingIsFatal) {
  parameters.odometry.trackOrdering = 7;
  EXPECT_DEATH(score(feature(1, true)), "invalid scoring method");
  // An empty candidate list scores (and draws) nothing.
  std::vector<uint64_t> candidates;
  std::vector<Feature> features;
  std::vector<float> weights;
  std::vector<uint64_t> scratch;
  std::map<int32_t, int32_t> pointSlots;
  std::mt19937 random(0);
  orderCandidates(candidates, features, window, slamTrackIndex, pointSlots, parameters, weights,
                  scratch, random);
  EXPECT_EQ(random(), kSeed0[0]);
}

TEST_F(TrackScoreTest, StatePointsComeFirstInTheirShuffledOrder) {
  parameters.odometry.trackOrdering = parameter_codes::trackOrdering::RANDOM;
  const std::vector<Feature> features = {feature(10, true), feature(11, true), feature(12, true),
                                         feature(13, true)};
  // Shuffled {2, 1, 3, 0} (see ShuffleFollowsTheDraws); positions 1 and 3
  // hold state points and move to the front in that order.
  std::vector<uint64_t> candidates = {0, 1, 2, 3}, scratch;
  std::vector<float> weights;
  const std::map<int32_t, int32_t> pointSlots = {{11, 0}, {13, 1}};
  std::mt19937 random(0);
  orderCandidates(candidates, features, window, slamTrackIndex, pointSlots, parameters, weights,
                  scratch, random);
  EXPECT_EQ(candidates, (std::vector<uint64_t>{1, 3, 2, 0}));
  // Two runs with the same seed give the same order; a candidate outside the
  // feature list is refused.
  std::vector<uint64_t> again = {0, 1, 2, 3};
  std::mt19937 same(0);
  orderCandidates(again, features, window, slamTrackIndex, pointSlots, parameters, weights, scratch,
                  same);
  EXPECT_EQ(again, candidates);
  std::vector<uint64_t> outside = {0, 9};
  EXPECT_THROW(orderCandidates(outside, features, window, slamTrackIndex, pointSlots, parameters,
                               weights, scratch, random),
               std::out_of_range);
}

}  // namespace
}  // namespace odometry
