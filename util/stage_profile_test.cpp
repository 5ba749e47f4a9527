/*
 * Tests where burned thread CPU time is booked inside nested markers, that markers book nothing
 * without an installed profile or on another thread, and that each stage has a name.
 */
#include "util/stage_profile.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace util {
namespace {

// Spends at least `seconds` of the calling thread's CPU time.
void burn(double seconds) {
  const double end = threadCpuSeconds() + seconds;
  volatile double sink = 0.0;
  // Reading the clock only once per 1000 additions keeps its cost low; the overshoot past end is
  // what the tests' upper bounds allow for.
  while (threadCpuSeconds() < end) {
    for (int i = 0; i < 1000; ++i) sink = sink + 1e-9 * i;
  }
}

double total(const StageProfile &profile) {
  const auto &all = profile.allSeconds();
  return std::accumulate(all.begin(), all.end(), 0.0);
}

TEST(StageProfileTest, InnerStagesTakeTheirTimeOutOfTheOuterOnes) {
  StageProfile profile;
  installStageProfile(&profile);
  const double start = threadCpuSeconds();
  {
    const ScopedStage tracking(Stage::OpticalFlow);
    burn(0.02);
    {
      const ScopedStage pyramid(Stage::ImagePreparation);
      burn(0.03);
    }
    burn(0.02);
  }
  burn(0.01);
  // No stage switch follows the last burn, so without this flush its 0.01 s would never reach
  // Other.
  profile.flush();
  const double elapsed = threadCpuSeconds() - start;
  installStageProfile(nullptr);

  // The inner 0.03 s burn goes only to ImagePreparation, while OpticalFlow gets 0.02 + 0.02 = 0.04
  // s; each upper bound leaves 0.01 s for burn overshoot and marker cost.
  EXPECT_GE(profile.seconds(Stage::ImagePreparation), 0.03);
  EXPECT_LT(profile.seconds(Stage::ImagePreparation), 0.04);
  EXPECT_GE(profile.seconds(Stage::OpticalFlow), 0.04);
  EXPECT_LT(profile.seconds(Stage::OpticalFlow), 0.05);
  EXPECT_GE(profile.seconds(Stage::Other), 0.01);
  EXPECT_EQ(profile.seconds(Stage::Detection), 0.0);
  // Every moment is booked once: the stages add up to the elapsed time.
  EXPECT_NEAR(total(profile), elapsed, 1e-3);
}

TEST(StageProfileTest, MarkersRecordNothingWithoutAProfileOrOnOtherThreads) {
  StageProfile profile;
  {
    const ScopedStage stage(Stage::Ransac);
    burn(0.005);
  }
  installStageProfile(&profile);
  std::thread other([] {
    // installed is thread_local, so the new thread starts with no profile even though the main
    // thread has one.
    EXPECT_EQ(installedStageProfile(), nullptr);
    const ScopedStage stage(Stage::Ransac);
    burn(0.005);
  });
  other.join();
  installStageProfile(nullptr);
  profile.flush();
  EXPECT_EQ(profile.seconds(Stage::Ransac), 0.0);
}

TEST(StageProfileTest, EveryStageHasAName) {
  for (std::size_t k = 0; k < kStageCount; ++k) {
    EXPECT_STRNE(stageName(static_cast<Stage>(k)), "?");
  }
}

}  // namespace
}  // namespace util
