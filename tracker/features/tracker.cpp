/*
 * Builds the public Tracker by forwarding to buildTracker, which constructs the optical-flow
 * tracker.
 */
#include "tracker/features/tracker.h"

#include "tracker/features/tracker_front.h"

namespace tracker {

std::unique_ptr<Tracker> Tracker::build(const odometry::Parameters &parameters) {
  return buildTracker(parameters);
}

}  // namespace tracker
