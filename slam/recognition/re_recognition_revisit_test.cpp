// Re-recognition along rendered EuRoC motion that comes back to where it was
// about 20 s before.

#include <gtest/gtest.h>

#include "slam/recognition/recognition_test_helpers.h"

namespace slam {
namespace {

using recognition_test::RecognitionStep;
using recognition_test::RenderedKeyFrames;

TEST(ReRecognitionRevisit, RevisitIsRecognisedAndNewPlacesAreNot) {
  odometry::Parameters parameters;
  // 26 s of V1_01_easy from 95 s: the camera passes a spot at about 98.5 s
  // and returns to within 0.4 m and 3 degrees of it about 20 s later. The
  // map drifts from 12 s on (sequence time), so the return is seen at a
  // map pose about 0.15 m and 1.3 degrees off.
  RenderedKeyFrames frames("V1_01_easy", 95.0, 26.0, 0.75, parameters);
  const double driftStart = 12.0;

  // The revisit, by the truth: the key frame nearest in pose to one at
  // least 15 s older.
  int revisit = -1;
  double nearest = 1e9;
  for (int k = 0; k < frames.count(); ++k) {
    const util::SE3 pose = util::SE3::fromMatrix(frames.pose(k));
    for (int j = 0; j < k && frames.time(k) - frames.time(j) >= 15.0; ++j) {
      const util::SE3 old = util::SE3::fromMatrix(frames.pose(j));
      const double score =
          recognition_test::distance(pose, old) + recognition_test::angleDegrees(pose, old) / 30.0;
      if (score < nearest) {
        nearest = score;
        revisit = k;
      }
    }
  }
  ASSERT_GE(revisit, 0);
  ASSERT_LT(nearest, 0.6);

  const std::vector<RecognitionStep> steps =
      recognition_test::recognizeAlongSequence(frames, parameters, driftStart);
  const RecognitionStep &back = steps.at(std::size_t(revisit));
  EXPECT_TRUE(back.recognised) << back;
  EXPECT_LE(back.matchedTime, back.time - 15.0) << back;
  EXPECT_LT(back.positionError, 0.05) << back;
  EXPECT_LT(back.angleError, 1.0) << back;

  for (const RecognitionStep &step : steps) {
    if (step.recognised) {
      // Whatever is recognised was seen before, and matched point to point.
      EXPECT_GE(step.mostSharedPoints, 50) << step;
      EXPECT_GE(step.correctMatchFraction, 0.8) << step;
      EXPECT_LE(step.matchedTime, step.time - parameters.slam.loopCandidateMinAge) << step;
    }
    // Key frames that share (almost) nothing with old ones, like those of
    // the first 5 s, are never taken for old ones.
    if (step.mostSharedPoints < 20) {
      EXPECT_FALSE(step.recognised) << step;
    }
  }
}

}  // namespace
}  // namespace slam
