#include "wrappers/oak/src/auto_exposure_control.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orvandel {
namespace daiPlugin {
namespace {

AutoExposureOutput result(int change, int brightness, int minExposure, int maxExposure, int minIso,
                          int maxIso, double time = 0.0) {
  AutoExposureOutput output{};
  output.brightnessChange = change;
  output.brightness = static_cast<std::uint8_t>(brightness);
  output.minExposure = minExposure;
  output.maxExposure = maxExposure;
  output.minIso = minIso;
  output.maxIso = maxIso;
  output.time = time;
  return output;
}

struct ExposureCase {
  const char *name;
  ExposureSetting frame;
  AutoExposureOutput result;
  ExposureSetting expected;
};

TEST(AutoExposureControl, NextExposureOfEachCase) {
  const ExposureSetting frame{10000, 400};
  const ExposureCase cases[] = {
      // Raising the brightness from 50 to 100 needs 10000 us * 393.09 * 2 of
      // exposure times (sensitivity - offset): at the sensitivity limit 1600
      // that is 4934 us.
      {"brighter", frame, result(50, 50, 100, 20000, 100, 1600), {4934, 1600}},
      {"darker", frame, result(-25, 50, 100, 20000, 100, 1600), {1234, 1600}},
      {"crossed exposure bounds take the upper one",
       frame,
       result(50, 50, 300, 200, 100, 1600),
       {200, 1600}},
      // Even the longest exposure needs more than the sensitivity limit.
      {"too dark for the bounds", frame, result(200, 50, 100, 2000, 100, 1600), {2000, 1600}},
      // The shortest exposure already needs less than the lower limit.
      {"bright enough at the shortest exposure",
       frame,
       result(0, 50, 8000, 20000, 1000, 1600),
       {8000, 1000}},
      // A change below black aims at black instead of wrapping to a huge target.
      {"negative target", frame, result(-120, 50, 100, 20000, 100, 1600), {100, 100}},
      // A black frame: the guard keeps the division finite, the target is out of reach.
      {"black frame", frame, result(30, 0, 100, 20000, 100, 1600), {20000, 1600}},
      {"negative bounds give 0", frame, result(-120, 50, -5, -1, -10, -2), {0, 0}},
      // exposure * 255 passes 2^32 above 16.8 s; the search's first probe,
      // 16843010 us, is where an integer product would wrap to 254.
      {"very long exposure bounds",
       {8000, 800},
       result(0, 255, 100, 33685920, 100, 1600),
       {3982, 1600}},
  };
  for (const ExposureCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ExposureSetting next = nextExposure(c.frame, c.result);
    EXPECT_EQ(next.exposureMicroseconds, c.expected.exposureMicroseconds);
    EXPECT_EQ(next.sensitivity, c.expected.sensitivity);
  }
}

TEST(AutoExposureControl, HistoryFindsExactTimesAndForgetsOlderOnes) {
  ExposureHistory history;
  for (int i = 0; i < 11; ++i) {
    history.record({static_cast<std::uint32_t>(100 + i), 800}, 1.0 + 0.1 * i);
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(history.find(1.0).has_value());  // the 11th record dropped the first
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel SDK: WARN: Could not get exposure time and gain for image with "
            "timestamp=1.000000\n");

  const std::optional<ExposureSetting> second = history.find(1.0 + 0.1 * 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exposureMicroseconds, 101u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(history.find(1.0 + 0.1 * 1).has_value()) << "found twice";
  testing::internal::GetCapturedStderr();

  // Between two records: the older ones go, the later one stays for its own result.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(history.find(1.45).has_value());
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  const std::optional<ExposureSetting> later = history.find(1.0 + 0.1 * 5);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->exposureMicroseconds, 105u);
}

TEST(AutoExposureControl, AResultForARecordedFrameGivesTheNextSetting) {
  ExposureHistory history;
  history.record({10000, 400}, 2.5);
  const std::optional<ExposureSetting> next =
      nextExposure(history, result(50, 50, 100, 20000, 100, 1600, 2.5));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->exposureMicroseconds, 4934u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(nextExposure(history, result(50, 50, 100, 20000, 100, 1600, 2.5)).has_value());
  testing::internal::GetCapturedStderr();
}

TEST(AutoExposureControl, HistoryServesTheWorkerAndTheCallbackAtOnce) {
  ExposureHistory history;
  constexpr int kFrames = 20000;
  std::thread worker([&] {
    for (int i = 0; i < kFrames; ++i) history.record({1000, 800}, i);
  });
  testing::internal::CaptureStderr();
  for (int i = 0; i < kFrames - 100; i += 100) history.find(i);
  worker.join();
  // Whatever the interleaving, the last 10 records are left.
  int left = 0;
  for (int i = kFrames - 20; i < kFrames; ++i) left += history.find(i).has_value();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(left, static_cast<int>(ExposureHistory::kCapacity));
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
