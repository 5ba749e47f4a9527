#include "replay/replay_pacer.h"

#include <gtest/gtest.h>

namespace replay {
namespace {

// Frames given as (recording time, wall time seen); the pacer starts at
// recording time 100 and wall time 1000.
TEST(ReplayPacerTest, Decisions) {
  struct Step {
    double time, now;
    double delay;
    bool wait;
  };
  struct Case {
    const char *name;
    double speed;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"on time at speed 1", 1.0, {{100.5, 1000.1, 0.4, true}, {101.0, 1001.2, 0.0, false}}},
      {"twice as fast", 2.0, {{101.0, 1000.0, 0.5, true}}},
      {"unlimited", -1.0, {{150.0, 1000.0, 0.0, false}}},
      {"a 5 s gap is cut out at speed 1",
       1.0,
       {{105.0, 1000.0, 5.0, false}, {105.1, 1000.0, 0.1, true}, {105.2, 1000.05, 0.15, true}}},
      // The gap is cut out in recording time: the frame after it is due
      // 0.05 s (0.1 s of recording at speed 2) later, not when the rest of
      // the gap would have passed.
      {"a 5 s gap is cut out at speed 2",
       2.0,
       {{105.0, 1000.0, 2.5, false}, {105.1, 1000.0, 0.05, true}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReplayPacer pacer(100.0, 1000.0, c.speed);
    for (const Step &step : c.steps) {
      const ReplayPacer::Decision decision = pacer.decide(step.time, step.now);
      EXPECT_NEAR(decision.delay, step.delay, 1e-9) << step.time;
      EXPECT_EQ(decision.wait, step.wait) << step.time;
    }
  }
}

}  // namespace
}  // namespace replay
