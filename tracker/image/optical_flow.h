#ifndef ORVANDEL_TRACKER_IMAGE_OPTICAL_FLOW_H_
#define ORVANDEL_TRACKER_IMAGE_OPTICAL_FLOW_H_

// Follows image points from one pyramid to the next with pyramidal
// Lucas-Kanade optical flow and gives each point a track status.

#include <memory>
#include <vector>

#include "tracker/camera/track.h"

namespace odometry {
struct TrackerParameters;
}

namespace tracker {

class ImagePyramid;

class OpticalFlow {
 public:
  virtual ~OpticalFlow() = default;

  // `next` gets one position per previous point (on input the initial guesses
  // when `useInitialFlow` is set) and `statuses` one TrackStatus code each:
  // TRACKED, FLOW (not found) or FLOW_RANGE (found outside the next image).
  // An `iterations` of 1 or more replaces the iteration limit for this call.
  virtual void track(ImagePyramid &previousPyramid, ImagePyramid &nextPyramid,
                     const std::vector<Feature::Point> &previous, std::vector<Feature::Point> &next,
                     std::vector<int> &statuses, bool useInitialFlow, int iterations) = 0;

  // Later flow from `pyramid` (its current contents) will follow some of the
  // same points again: the windows flow samples around them are kept for it
  // until this is called for another pyramid. Saves work only; results are
  // the same bits.
  virtual void keepWindowsOf(const ImagePyramid &pyramid) = 0;

  static std::unique_ptr<OpticalFlow> build(const odometry::TrackerParameters &parameters);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_OPTICAL_FLOW_H_
