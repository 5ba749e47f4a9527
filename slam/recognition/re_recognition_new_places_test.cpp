// Re-recognition along rendered EuRoC motion that never comes back: no key
// frame may be taken for an earlier one.

#include <gtest/gtest.h>

#include "slam/recognition/recognition_test_helpers.h"

namespace slam {
namespace {

using recognition_test::RecognitionStep;
using recognition_test::RenderedKeyFrames;

TEST(ReRecognitionNewPlaces, NoCandidateOverAWholeSequence) {
  odometry::Parameters parameters;
  // 30 s of MH_04_difficult from 30 s: 37 m through the hall, never within
  // 4 m of an earlier position (at least 5 s before) with a similar view.
  RenderedKeyFrames frames("MH_04_difficult", 30.0, 30.0, 0.75, parameters);
  const std::vector<RecognitionStep> steps =
      recognition_test::recognizeAlongSequence(frames, parameters, 10.0, false);
  ASSERT_GE(steps.size(), 35u);
  for (const RecognitionStep &step : steps) {
    EXPECT_FALSE(step.recognised) << step;
    EXPECT_EQ(step.matchedKeyFrame, -1) << step;
  }
}

}  // namespace
}  // namespace slam
