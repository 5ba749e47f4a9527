#ifndef ORVANDEL_TRACKER_CAMERA_SHUFFLE_H_
#define ORVANDEL_TRACKER_CAMERA_SHUFFLE_H_

// The trackers' one shuffle, written out rather than std::shuffle so that a
// seed gives the same order with every standard library: Fisher-Yates from the
// last element down to the second, swapping element i with element (next
// 32-bit output mod (i + 1)).

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

namespace tracker {

template <typename T>
void shuffleInPlace(std::vector<T> &list, std::mt19937 &random) {
  for (std::size_t i = list.size(); i-- > 1;) {
    const std::size_t j = static_cast<std::size_t>(random()) % (i + 1);
    using std::swap;
    swap(list[i], list[j]);
  }
}

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_SHUFFLE_H_
