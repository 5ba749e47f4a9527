#ifndef ORVANDEL_TRACKER_FEATURES_TRACKER_FRONT_H_
#define ORVANDEL_TRACKER_FEATURES_TRACKER_FRONT_H_

// The optical-flow feature tracker as the odometry sees it: once per frame
// set it moves every live track into the new frames, rejects bad
// observations (range, masks, RANSAC), thins the track list, reports the
// survivors and starts new tracks for the next frame set.

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/features/tracker.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

// The parameters must outlive the tracker.
std::unique_ptr<Tracker> buildTracker(const odometry::Parameters &parameters);

// Feature spacing in pixels for the spacing exponent e: max(2, int(round(1.3^e
// x min(width, height) x spacingFactor))).
int featureSpacing(double exponent, int width, int height, double spacingFactor);

// Two tracks whose first points are `key` square pixels apart.
struct DuplicatePair {
  double key;
  std::size_t j, k;
};

// A tracked track's first point and frames, and its index in the track list.
struct DuplicateCandidate {
  float x, y;
  int camera0, camera1;
  std::size_t index;
};

// Work lists of cullNearDuplicates, kept by the caller so that their storage
// is reused.
struct DuplicateCullWork {
  std::vector<DuplicatePair> pairs;
  std::vector<DuplicateCandidate> candidates;
};

// Thins out tracks that follow the same image point. Of every pair of tracks
// with tracked first observations in the same first frame (and the same second
// frame, where both have one) whose first points are at most max(2, spacing^2
// / 16) square pixels apart, nearest pairs first, one is culled: the one with
// fewer tracked observations, else the younger, else the later in the list.
// A culled track gets CULLED in its first status and in its second unless
// that is NONE; pairs with an already culled track are passed over.
void cullNearDuplicates(std::vector<Feature> &tracks, int spacing, DuplicateCullWork &work);

// A mask rectangle in pixels of the first frame to track, bounds included.
struct MaskRectangle {
  double x0, y0, x1, y1;
};

// The rectangles of the `featureMaskRectangles` values: each complete group
// (x0, y0, x1, y1) of image fractions gives (int(x0 w), int(y0 h), int(x1 w),
// int(y1 h)); a trailing incomplete group is ignored.
std::vector<MaskRectangle> maskRectangles(const std::vector<double> &fractions, int width,
                                          int height);

// Every feature with an observation in frame 0 whose pixel (its coordinates
// truncated) lies in a rectangle gets MASKED in both statuses, whatever they
// were.
void applyFeatureMasks(std::vector<Feature> &features,
                       const std::vector<MaskRectangle> &rectangles);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_TRACKER_FRONT_H_
