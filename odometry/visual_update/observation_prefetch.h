#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_OBSERVATION_PREFETCH_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_OBSERVATION_PREFETCH_H_

// Prefetches for walks over a window entry's observation map. The slots of
// a flat map lie in one array in the order of iteration, each several cache
// lines long, and a walk that reads one or two lines of each slot waits on
// every load unless it asks for the slots ahead of it. A second iterator
// stepped ahead would scan the control bytes a second time, so the address
// is formed from the slot's own: as an integer, since it is only a hint and
// may lie past the array, which a prefetch never faults on.

#include <cstddef>
#include <cstdint>

#include "odometry/visual_update/track_window.h"

namespace odometry {

// How many slots ahead a walk asks for: about eight occupied slots at the
// maps' usual load. (Twice as far measured no better.)
constexpr std::size_t kObservationPrefetchSlots = 12;

using ObservationSlot = TrackWindow::Observations::value_type;

// Asks for the cache line `offset` bytes into the slot `slotsAhead` after
// `entry`.
inline void prefetchObservationSlot(const ObservationSlot &entry, std::size_t slotsAhead,
                                    std::ptrdiff_t offset = 0) {
  const std::uintptr_t ahead =
      reinterpret_cast<std::uintptr_t>(&entry) + slotsAhead * sizeof(entry) + offset;
  __builtin_prefetch(reinterpret_cast<const void *>(ahead));
}

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_OBSERVATION_PREFETCH_H_
