/*
 * Checks that the tracker factory returns a tracker from default parameters and that calling
 * removeTrack on it works.
 */
#include "tracker/features/tracker.h"

#include <gtest/gtest.h>

#include "parameters/parameters.h"

namespace tracker {
namespace {

TEST(Track, TrackerFactoryBuildsTheOpticalFlowTracker) {
  const odometry::Parameters parameters;
  std::unique_ptr<Tracker> tracker = Tracker::build(parameters);
  ASSERT_NE(tracker, nullptr);
  tracker->removeTrack(1);  // a live object
}

}  // namespace
}  // namespace tracker
