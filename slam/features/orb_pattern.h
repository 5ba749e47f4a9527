#ifndef ORVANDEL_SLAM_FEATURES_ORB_PATTERN_H_
#define ORVANDEL_SLAM_FEATURES_ORB_PATTERN_H_

#include <array>
#include <cstdint>

namespace slam {

// Point pairs of the rotated binary test: bit k of a descriptor compares the
// blurred intensity at (x1, y1) with that at (x2, y2), both offsets from the
// key point rotated by its angle.
extern const std::array<std::array<std::int8_t, 4>, 256> kOrbBitPattern31;

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_ORB_PATTERN_H_
