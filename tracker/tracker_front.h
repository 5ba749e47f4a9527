#ifndef ORVANDEL_TRACKER_TRACKER_FRONT_H_
#define ORVANDEL_TRACKER_TRACKER_FRONT_H_

// The optical-flow feature tracker as the odometry sees it: once per frame
// set it moves every live track into the new frames, rejects bad
// observations (range, masks, RANSAC), thins the track list, reports the
// survivors and starts new tracks for the next frame set.

#include <memory>

#include "tracker/track.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

// The parameters must outlive the tracker.
std::unique_ptr<Tracker> buildTracker(const odometry::Parameters &parameters);

// Feature spacing in pixels for the spacing exponent e: max(2, int(round(1.3^e
// x min(width, height) x spacingFactor))).
int featureSpacing(double exponent, int width, int height, double spacingFactor);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_TRACKER_FRONT_H_
