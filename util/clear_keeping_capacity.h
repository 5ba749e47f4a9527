#ifndef ORVANDEL_UTIL_CLEAR_KEEPING_CAPACITY_H_
#define ORVANDEL_UTIL_CLEAR_KEEPING_CAPACITY_H_

// Empties a flat hash map (absl::flat_hash_map, absl::flat_hash_set) and
// keeps its slot array. The containers' clear() frees the array once it
// holds more than 127 slots, so a map refilled every frame with a few
// hundred entries would grow again from nothing, allocating at every
// doubling. Erasing the entries one by one leaves the array in place: the
// erased slots are reused by later insertions (the table is tidied in place
// when they run out), so refilling to the earlier size allocates nothing.

namespace util {

template <typename FlatHashMap>
void clearKeepingCapacity(FlatHashMap &map) {
  for (auto it = map.begin(); it != map.end();) map.erase(it++);
}

}  // namespace util

#endif  // ORVANDEL_UTIL_CLEAR_KEEPING_CAPACITY_H_
