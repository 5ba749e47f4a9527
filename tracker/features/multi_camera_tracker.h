#ifndef ORVANDEL_TRACKER_FEATURES_MULTI_CAMERA_TRACKER_H_
#define ORVANDEL_TRACKER_FEATURES_MULTI_CAMERA_TRACKER_H_

// Optical-flow tracking for frame sets that carry tracking frames: any number
// of cameras, some of whose images overlap. Each track lives in one camera
// (its first observation) and is followed there over time; each frame set it
// is matched into one overlapping camera (its second observation). The tracker
// works on the frames themselves: it builds their pyramids, runs the optical
// flow and owns one feature detector per camera, whose mask keeps new features
// out of the part of the image that a lower-numbered camera also sees.

#include <memory>
#include <random>
#include <vector>

#include "tracker/features/tracker.h"

namespace odometry {
struct Parameters;
struct FrameVisualization;
}  // namespace odometry

namespace tracker {

class FrameSet;

class TrackerMulti {
 public:
  // The frames to track of `first` fix the layout (count and set-up sizes)
  // for the tracker's life. `overlaps` (may be null: no overlaps) is copied:
  // entries (i, j, rectangle in frame j's pixels that frame i also sees).
  static std::unique_ptr<TrackerMulti> build(const FrameSet &first,
                                             const std::vector<OverlapRect> *overlaps,
                                             const odometry::Parameters &parameters);
  virtual ~TrackerMulti() = default;

  // Rewrites the observations of every entry of `current` (a copy of
  // `previous`, same order): the first by temporal flow in its own camera, the
  // second by matching into an overlapping camera. Adds or removes nothing.
  virtual void track(const TrackerInput &input, const FrameSet &previousFrameSet,
                     const std::vector<Feature> &previous, std::vector<Feature> &current,
                     odometry::FrameVisualization *visualization) = 0;

  // Empties `candidates` and fills it with the new corners of every camera,
  // each matched into an overlapping camera where possible, in random order.
  virtual void detect(const TrackerInput &input, const std::vector<Feature> &previous,
                      std::vector<Feature> &candidates, int spacing,
                      odometry::FrameVisualization *visualization) = 0;
};

// Shuffles the list in place with the trackers' shuffle (tracker/camera/shuffle.h).
void shuffleFeatures(std::vector<Feature> &features, std::mt19937 &random);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_MULTI_CAMERA_TRACKER_H_
