/*
 * Tests TimingStatistics in plain and detailed mode, its frame counting, its locking under four
 * concurrent feeders, and the process-wide slots of timing_holders.
 */
#include "util/timing_statistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/timing_holders.h"

namespace util {
namespace {

using Series = std::vector<double>;

TEST(TimingStatisticsTest, PlainModeKeepsLastAndTotalsOnly) {
  TimingStatistics statistics("plain", false);
  for (double value : {2.0, 3.0, 5.0}) statistics.addTime("A", value);
  const auto data = statistics.snapshot();
  EXPECT_EQ(data.last.at("A"), 5.0);
  EXPECT_EQ(data.totals.at("A").first, 10.0);
  // The pair holds the sum 2 + 3 + 5 = 10 and the count 3; plain mode fills neither samples nor
  // perFrame.
  EXPECT_EQ(data.totals.at("A").second, 3.0);
  EXPECT_TRUE(data.samples.empty());
  EXPECT_TRUE(data.perFrame.empty());
  EXPECT_EQ(statistics.name(), "plain");
}

TEST(TimingStatisticsTest, DetailedModeKeepsSamplesAndPerFrameSums) {
  TimingStatistics statistics("detailed", true);
  statistics.addTime("A", 2);
  statistics.addTime("A", 3);
  statistics.nextFrame();
  statistics.addTime("A", 4);
  statistics.addTime("B", 1);
  const auto data = statistics.snapshot();
  EXPECT_EQ(data.samples.at("A"), (Series{2, 3, 4}));
  EXPECT_EQ(data.samples.at("B"), (Series{1}));
  // A sums 2 + 3 = 5 in frame 0 and 4 in frame 1; B first appears in frame 1, so its series has
  // one entry.
  EXPECT_EQ(data.perFrame.at("A"), (Series{5, 4}));
  EXPECT_EQ(data.perFrame.at("B"), (Series{1}));
  EXPECT_EQ(data.frames, 1.0);
}

TEST(TimingStatisticsTest, FramesAloneAreNoData) {
  TimingStatistics statistics("frames", true);
  for (int i = 0; i < 3; ++i) statistics.nextFrame();
  EXPECT_FALSE(statistics.hasData());
  const auto data = statistics.snapshot();
  EXPECT_EQ(data.frames, 3.0);
  // nextFrame only extends series that exist, so with no label yet there is nothing to extend.
  EXPECT_TRUE(data.perFrame.empty());
  statistics.addTime("A", 1);
  EXPECT_TRUE(statistics.hasData());
}

TEST(TimingStatisticsTest, ConcurrentFeedersLoseNothing) {
  TimingStatistics statistics("threads", true);
  std::vector<std::thread> feeders;
  for (int t = 0; t < 4; ++t) {
    feeders.emplace_back([&statistics, t] {
      for (int i = 0; i < 500; ++i) {
        // Threads 1 and 3 feed "odd" and threads 0 and 2 feed "even", 500 values each, so each
        // label gets 1000.
        statistics.addTime(t % 2 ? "odd" : "even", 1.0);
        // Only thread 0 advances frames, giving exactly 500.
        if (t == 0) statistics.nextFrame();
      }
    });
  }
  for (auto &feeder : feeders) feeder.join();
  const auto data = statistics.snapshot();
  EXPECT_EQ(data.totals.at("odd").second, 1000.0);
  EXPECT_EQ(data.samples.at("even").size(), 1000u);
  EXPECT_EQ(data.frames, 500.0);
}

TEST(TimingHoldersTest, SlotsStartEmptyAndHoldWhatTheyAreGiven) {
  const std::vector<std::string> names = {"VIO functions", "VIO total", "SLAM", "Reconstruction",
                                          "Auto exposure"};
  std::size_t i = 0;
  for (TimingSlot slot : kTimingSlots) {
    // Relies on no earlier test in the process having filled a slot, since the holders are
    // process-wide.
    EXPECT_EQ(timingStatistics(slot), nullptr);
    EXPECT_EQ(timingSlotName(slot), names[i++]);
  }
  for (TimingSlot slot : kTimingSlots) {
    setTimingStatistics(slot, std::make_unique<TimingStatistics>(timingSlotName(slot), false));
  }
  timingStatistics(TimingSlot::Slam)->addTime("match", 1.5);
  EXPECT_TRUE(timingStatistics(TimingSlot::Slam)->hasData());
  EXPECT_FALSE(timingStatistics(TimingSlot::VioTotal)->hasData());
  EXPECT_EQ(timingStatistics(TimingSlot::AutoExposure)->name(), "Auto exposure");
  // Empties every slot again so later tests in the same process see the start-up state.
  for (TimingSlot slot : kTimingSlots) setTimingStatistics(slot, nullptr);
  EXPECT_EQ(timingStatistics(TimingSlot::Slam), nullptr);
}

}  // namespace
}  // namespace util
