#ifndef ORVANDEL_UTIL_TIMING_HOLDERS_H_
#define ORVANDEL_UTIL_TIMING_HOLDERS_H_

#include <memory>

#include "util/timing_statistics.h"

namespace util {

// The process-wide timing statistics, one slot per feeder. Every slot is empty
// at start-up; the replay fills all of them when profiling is on, while no
// other thread runs. A feeder records only while its slot holds statistics.
enum class TimingSlot { VioFunctions, VioTotal, Slam, Reconstruction, AutoExposure };

constexpr TimingSlot kTimingSlots[] = {TimingSlot::VioFunctions, TimingSlot::VioTotal,
                                       TimingSlot::Slam, TimingSlot::Reconstruction,
                                       TimingSlot::AutoExposure};

// The name of the statistics a slot holds: "VIO functions", "VIO total",
// "SLAM", "Reconstruction" or "Auto exposure".
const char *timingSlotName(TimingSlot slot);

// The statistics in the slot, or null when it is empty.
TimingStatistics *timingStatistics(TimingSlot slot);

// Replaces the slot's statistics (null empties it); the previous ones are
// destroyed. Not synchronised with feeders: call only before they start.
void setTimingStatistics(TimingSlot slot, std::unique_ptr<TimingStatistics> statistics);

}  // namespace util

#endif  // ORVANDEL_UTIL_TIMING_HOLDERS_H_
