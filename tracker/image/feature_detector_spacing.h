#ifndef ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_SPACING_H_
#define ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_SPACING_H_

// Greedy spacing of detected corners: walking the points in the given order,
// a point is kept unless its squared distance to a point kept before it is
// below r² (a point at exactly r is kept; r <= 0 drops nothing), until the
// budget is reached.
//
// A plain walk compares each point with every point kept so far. Here the kept
// points are binned into a uniform grid whose cells are at least r wide, so a
// point is compared only with the kept points of its own and the eight
// neighbouring cells: any kept point two or more cells away lies more than r
// away along one axis and could not have dropped it. The kept set and its
// order are exactly those of the plain walk.

#include <cstddef>
#include <vector>

#include "tracker/camera/track.h"

namespace tracker {

class FeatureSpacing {
 public:
  // Thins `points` in place, keeping the survivors in their original order.
  void thin(std::vector<Feature::Point> &points, int radius, std::size_t budget);

 private:
  // Grid scratch, reused between calls: per cell the last kept point binned
  // there (-1 for none), per kept point the previous one of its cell.
  std::vector<int> cellHeads_;
  std::vector<int> nextInCell_;
  std::vector<int> keptCells_;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_SPACING_H_
