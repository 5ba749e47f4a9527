#ifndef ORVANDEL_TRACKER_CAMERA_DEBUG_OBSERVER_H_
#define ORVANDEL_TRACKER_CAMERA_DEBUG_OBSERVER_H_

// The part of a host's debug receiver that the feature trackers call. The
// odometry's receiver (odometry::DebugAPI) extends it, so the tracker control
// hands the one receiver to the trackers as well. It may be absent, and
// nobody here owns it. The engine holds no implementation; whoever connects
// one supplies it. It sits with the track records, below the trackers and the
// odometry, because both see it.

#include <vector>

#include "tracker/camera/track.h"

namespace odometry {

class DebugObserver {
 public:
  virtual ~DebugObserver() = default;

  // All tracks seen in one frame set, whatever their statuses. Called on the
  // odometry thread from inside a tracker's step.
  virtual void onTracks(const std::vector<tracker::Feature> &tracks) = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_TRACKER_CAMERA_DEBUG_OBSERVER_H_
