/*
 * Turns a frame's candidate tracks into the order the visual update tries them. orderCandidates
 * scores each candidate with trackScore and hands the scores to weightedRandomOrder as weights, or
 * shuffles uniformly under RANDOM ordering. It then moves the candidates whose track holds a point
 * slot to the front. Every random number is a raw mt19937 output, and uniformFromTwoDraws supplies
 * each weighted draw from two of them.
 */
#include "odometry/visual_update/track_selection.h"

#include <algorithm>
#include <cmath>

#include "odometry/visual_update/track_update.h"
#include "odometry/visual_update/track_window.h"
#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {

double uniformFromTwoDraws(std::mt19937 &random) {
  const double a = static_cast<double>(random());
  const double b = static_cast<double>(random());
  // The first output fills the low 32 bits and the second the high ones, so the seed-0 pair
  // 2357136044, 2546248239 gives 0.5928.
  const double u = (a + b * 4294967296.0) / 18446744073709551616.0;
  // Rounding can reach 1; the draw stays below it.
  return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

float trackScore(const TrackWindow &window, const tracker::Feature &feature,
                 const std::unordered_map<int32_t, int32_t> &slamTrackIndex,
                 const Parameters &parameters) {
  const int method = parameters.slam.vioFeedbackMethod;
  float score = 1.0f;
  if ((method == parameter_codes::vioFeedbackMethod::TRACK_WEIGHT ||
       method == parameter_codes::vioFeedbackMethod::STATE_POINTS) &&
      slamTrackIndex.count(feature.id)) {
    // A track with a SLAM map point starts at ten times the weight of any other.
    score = 10.0f;
  }
  // Under limitStereoDepth single-camera tracks are not down-weighted, both here and in the
  // parallax term.
  const float monoWeight =
      parameters.odometry.limitStereoDepth ? 1.0f : parameters.tracker.monoTrackScoreWeight;
  if (!parameters.tracker.monoTracksInUpdate && tracker::isTracked(feature.status[0]) &&
      !tracker::isTracked(feature.status[1])) {
    score *= monoWeight;
  }
  if (parameters.tracker.depthWeightedTrackScore) {
    // The clamp keeps the division finite: a track with no stereo depth is divided by 0.1, so a
    // base score of 1 becomes 10.
    score /= std::clamp(window.newestStereoDepth(feature.id), 0.1f, 20.0f);
  }
  switch (parameters.odometry.trackOrdering) {
    case parameter_codes::trackOrdering::TRACK_SCORE:
      return score * trackParallax(window, feature.id, monoWeight,
                                   parameters.odometry.observationSelection);
    case parameter_codes::trackOrdering::BASE_SCORE:
      return score;
    default:
      util::fatal("invalid scoring method");
  }
}

void weightedRandomOrder(std::vector<float> &weights, std::vector<uint64_t> &items,
                         std::vector<uint64_t> &scratch, std::mt19937 &random) {
  const std::size_t n = items.size();
  float sum = 0.0f;
  // The total is updated by subtraction after each pick, so float residue can leave it slightly
  // above or below the true remainder.
  for (std::size_t i = 0; i < n; ++i) sum += weights[i];
  scratch.clear();
  // The untaken items are positions 0 .. k - 1; a taken one is swapped to k - 1.
  for (std::size_t k = n; k >= 1; --k) {
    std::size_t j = 0;
    if (sum > 0.0f) {
      const float target = static_cast<float>(uniformFromTwoDraws(random) * sum);
      float c = 0.0f;
      // If rounding keeps every running sum at or below the target, position 0 is taken.
      std::size_t found = k;
      for (std::size_t i = 0; i < k; ++i) {
        c += weights[i];
        if (c > target) {
          found = i;
          break;
        }
      }
      j = found < k ? found : 0;
    }
    scratch.push_back(items[j]);
    sum -= weights[j];
    // Swapping the taken item and its weight to the end keeps the untaken ones in 0 .. k - 2,
    // which the next pass scans.
    std::swap(items[j], items[k - 1]);
    std::swap(weights[j], weights[k - 1]);
  }
  // scratch holds the drawn order; the swap hands it to items and keeps the old buffer as scratch.
  items.swap(scratch);
}

void orderCandidates(std::vector<uint64_t> &candidates,
                     const std::vector<tracker::Feature> &features, const TrackWindow &window,
                     const std::unordered_map<int32_t, int32_t> &slamTrackIndex,
                     const std::map<int32_t, int32_t> &pointSlots, const Parameters &parameters,
                     std::vector<float> &weights, std::vector<uint64_t> &scratch,
                     std::mt19937 &random) {
  if (parameters.odometry.trackOrdering != parameter_codes::trackOrdering::RANDOM) {
    weights.clear();
    for (uint64_t c : candidates) {
      weights.push_back(trackScore(window, checkedAt(features, c), slamTrackIndex, parameters));
    }
    weightedRandomOrder(weights, candidates, scratch, random);
  } else {
    shuffleInPlace(candidates.begin(), candidates.end(), random);
  }
  // Only candidates with a slot are swapped forward, so they keep their relative order, while the
  // others may be permuted.
  std::size_t front = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (pointSlots.count(checkedAt(features, candidates[i]).id)) {
      std::swap(candidates[i], candidates[front++]);
    }
  }
}

}  // namespace odometry
