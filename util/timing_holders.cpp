/*
 * Keeps one owned TimingStatistics per TimingSlot in a file-local array indexed by the enum's
 * value, and gives each slot a display name; every accessor goes through indexOf, which checks the
 * index first.
 */
#include "util/timing_holders.h"

#include <array>
#include <utility>

#include "util/logging.h"

namespace util {
namespace {

// Sized from kTimingSlots, so the holders and names arrays grow only when a slot is listed there.
constexpr std::size_t kSlotCount = sizeof(kTimingSlots) / sizeof(kTimingSlots[0]);

// Released at process exit.
std::array<std::unique_ptr<TimingStatistics>, kSlotCount> holders;

std::size_t indexOf(TimingSlot slot) {
  const auto index = static_cast<std::size_t>(slot);
  ORVANDEL_CHECK(index < kSlotCount);
  return index;
}

}  // namespace

const char *timingSlotName(TimingSlot slot) {
  constexpr std::array<const char *, kSlotCount> names = {"VIO functions", "VIO total", "SLAM",
                                                          "Reconstruction", "Auto exposure"};
  return names[indexOf(slot)];
}

TimingStatistics *timingStatistics(TimingSlot slot) { return holders[indexOf(slot)].get(); }

void setTimingStatistics(TimingSlot slot, std::unique_ptr<TimingStatistics> statistics) {
  holders[indexOf(slot)] = std::move(statistics);
}

}  // namespace util
