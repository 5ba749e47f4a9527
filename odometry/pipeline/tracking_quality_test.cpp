#include "odometry/pipeline/tracking_quality.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "parameters/parameters.h"

namespace odometry {
namespace {

using State = TrackingQualityEstimator::State;

// Defaults: 5 tracks wanted per frame, so a frame is good with 4 used of at
// most 7 processed; short window 9 frames, long window 60.
const TrackingQualityEstimator::Counts kGood{5, 5};
const TrackingQualityEstimator::Counts kBad{5, 1};

struct Case {
  const char *name;
  // Verdict of update n (1-based).
  std::function<bool(int)> good;
  int updates;
  // Every state change: (update number, new state).
  std::vector<std::pair<int, State>> changes;
};

int stateOf(const TrackingQualityEstimator &q) {
  if (q.qualityText() == "INIT") return State::INIT;
  if (q.qualityText() == "DEGRADED") return State::DEGRADED;
  if (q.qualityText() == "LOST") return State::LOST;
  return State::TRACKING;
}

TEST(TrackingQuality, VerdictSequences) {
  const std::vector<Case> cases = {
      // The short window must be full: TRACKING on the 9th good update.
      {"start", [](int) { return true; }, 20, {{9, State::TRACKING}}},
      // 30 good, then bad: the long window (over half full) drops below 0.8
      // at 30 / 38, and 2 good updates later is back at 32 / 40.
      {"degrade and recover",
       [](int n) { return n <= 30 || n > 38; },
       45,
       {{9, State::TRACKING}, {38, State::DEGRADED}, {40, State::TRACKING}}},
      // 9 good, then bad: DEGRADED once the long window is over half full
      // (31st update, ratio 9 / 31); LOST when fewer than 3 of the last 60
      // are good (67th).
      {"lose",
       [](int n) { return n <= 9; },
       80,
       {{9, State::TRACKING}, {31, State::DEGRADED}, {67, State::LOST}}},
      // After LOST the short window recovers at once, but the long window
      // holds it LOST until 48 of the last 60 are good (update 67 + 48).
      {"lost needs the long window",
       [](int n) { return n <= 9 || n > 67; },
       120,
       {{9, State::TRACKING}, {31, State::DEGRADED}, {67, State::LOST}, {115, State::TRACKING}}},
  };
  Parameters parameters;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TrackingQualityEstimator> quality =
        TrackingQualityEstimator::create(parameters);
    EXPECT_EQ(quality->statusLabel(), 0);
    std::vector<std::pair<int, State>> changes;
    int state = State::INIT;
    for (int n = 1; n <= c.updates; ++n) {
      quality->update(false, c.good(n) ? kGood : kBad, n / 30.0);
      if (stateOf(*quality) != state) {
        state = stateOf(*quality);
        changes.emplace_back(n, static_cast<State>(state));
      }
    }
    EXPECT_EQ(changes, c.changes);
  }
}

TEST(TrackingQuality, LabelsTextsAndTheGoodRule) {
  Parameters parameters;
  std::unique_ptr<TrackingQualityEstimator> quality = TrackingQualityEstimator::create(parameters);
  EXPECT_EQ(quality->qualityText(), "INIT");
  // A still view is good even without tracks; 4 used of 7 processed is good,
  // 4 of 8 is not (half rejected), 3 used is not.
  for (int n = 1; n <= 9; ++n) quality->update(true, {0, 0}, n * 0.1);
  EXPECT_TRUE(quality->isTracking());
  EXPECT_EQ(quality->statusLabel(), 2);
  EXPECT_EQ(quality->qualityText(), "");
  const std::vector<std::pair<TrackingQualityEstimator::Counts, bool>> rule = {
      {{7, 4}, true}, {{8, 4}, false}, {{3, 3}, false}, {{5, 5}, true}};
  for (const auto &[counts, good] : rule) {
    Parameters p;
    p.odometry.qualityShortWindowSeconds = 0.0f;  // one frame
    p.odometry.qualityLongWindowSeconds = 0.0f;
    std::unique_ptr<TrackingQualityEstimator> q = TrackingQualityEstimator::create(p);
    q->update(false, counts, 0.0);  // the first update never leaves INIT
    q->update(false, counts, 1.0);
    EXPECT_EQ(q->isTracking(), good) << counts.processed << " " << counts.used;
  }
}

TEST(TrackingQuality, WindowLengthsAndRefusedStride) {
  // Without a frame rate 30 frames per second are assumed; a stride of 3
  // makes the short window 3 frames.
  Parameters parameters;
  parameters.odometry.visualUpdateFrameStride = 3;
  std::unique_ptr<TrackingQualityEstimator> quality = TrackingQualityEstimator::create(parameters);
  for (int n = 1; n <= 3; ++n) quality->update(false, kGood, n * 0.1);
  EXPECT_TRUE(quality->isTracking());
  parameters.odometry.visualUpdateFrameStride = 0;
  try {
    TrackingQualityEstimator::create(parameters);
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("visualUpdateFrameStride"), std::string::npos);
  }
}

}  // namespace
}  // namespace odometry
