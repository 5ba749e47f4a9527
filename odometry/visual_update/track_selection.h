#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_SELECTION_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_SELECTION_H_

// The order in which the visual update tries a frame's candidate tracks. The
// per-frame limits stop the update early, so the order decides which tracks
// reach the filter: tracks whose point is held in the filter state first,
// the others in a random order weighted by a score (how far the track moved
// in the image, with single-camera tracks down-weighted).
//
// Every draw is written out (not std::shuffle or a distribution), so that a
// seed gives the same order with every standard library; weights are floats.

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tracker/camera/track.h"

namespace odometry {

class TrackWindow;
struct Parameters;

// Uniform shuffle: for i from n - 1 down to 1, swap element i with element
// (next 32-bit output mod (i + 1)).
template <typename Iterator>
void shuffleInPlace(Iterator first, Iterator last, std::mt19937 &random) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  for (std::size_t i = n; i-- > 1;) {
    const std::size_t j = static_cast<std::size_t>(random()) % (i + 1);
    using std::swap;
    swap(first[i], first[j]);
  }
}

// A uniform double in [0, 1) from two 32-bit outputs a, b:
// (a + b 2^32) / 2^64, the draw of std::generate_canonical<double, 53>.
double uniformFromTwoDraws(std::mt19937 &random);

// The selection weight of a candidate track (single precision): 10 for a
// track carrying a SLAM map point under the feedback methods that weigh
// tracks or keep state points, else 1; times `monoTrackScoreWeight` for a
// single-camera track (unless `monoTracksInUpdate`, or 1 with
// `limitStereoDepth`); divided by its newest stereo depth clamped to
// [0.1, 20] with `depthWeightedTrackScore`; then, with `trackOrdering`
// TRACK_SCORE, times its image motion (trackParallax). An ordering code
// other than TRACK_SCORE and BASE_SCORE is the fatal error "invalid scoring
// method".
float trackScore(const TrackWindow &window, const tracker::Feature &feature,
                 const std::unordered_map<int32_t, int32_t> &slamTrackIndex,
                 const Parameters &parameters);

// Reorders `items` by weighted sampling without replacement (one uniform
// draw per item while the remaining weight is positive). `weights` (same
// length) are consumed; `scratch` is working storage.
void weightedRandomOrder(std::vector<float> &weights, std::vector<uint64_t> &items,
                         std::vector<uint64_t> &scratch, std::mt19937 &random);

// The frame's candidates (positions in `features`) in the order the update
// tries them: weighted random by trackScore (or a uniform shuffle with
// `trackOrdering` RANDOM), then every candidate whose track holds a filter
// point slot (a key of `pointSlots`) moved to the front in its relative
// order. An empty list draws nothing. A position outside `features` throws
// std::out_of_range.
void orderCandidates(std::vector<uint64_t> &candidates,
                     const std::vector<tracker::Feature> &features, const TrackWindow &window,
                     const std::unordered_map<int32_t, int32_t> &slamTrackIndex,
                     const std::map<int32_t, int32_t> &pointSlots, const Parameters &parameters,
                     std::vector<float> &weights, std::vector<uint64_t> &scratch,
                     std::mt19937 &random);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_SELECTION_H_
