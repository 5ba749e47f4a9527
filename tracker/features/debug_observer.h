#ifndef ORVANDEL_TRACKER_FEATURES_DEBUG_OBSERVER_H_
#define ORVANDEL_TRACKER_FEATURES_DEBUG_OBSERVER_H_

// A host's debug hook into the odometry: the back end hands it to its
// components, which may report intermediate results to it. It may be absent,
// and nobody here owns it. The engine holds no implementation; whoever
// connects one supplies it. It lives beside the trackers because they are the
// lowest layer that calls it.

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

#endif  // ORVANDEL_TRACKER_FEATURES_DEBUG_OBSERVER_H_
