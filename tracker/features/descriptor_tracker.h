#ifndef ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACKER_H_
#define ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACKER_H_

// Follows key points that arrive with binary descriptors (ORB or FREAK) from
// frame set to frame set, instead of the optical-flow tracker: nothing is
// detected here; tracks continue by matching descriptors near the positions
// the odometry predicts, are paired across overlapping cameras, checked by
// RANSAC and culled to a budget spread over the image.

#include <memory>
#include <vector>

#include "tracker/camera/frame_set_config.h"
#include "tracker/features/tracker.h"
#include "tracker/features/tracker_output.h"

namespace odometry {
class DebugObserver;
struct FrameVisualization;
struct Parameters;
}  // namespace odometry

namespace tracker {

class Frame;

class DescriptorTracker {
 public:
  virtual ~DescriptorTracker() = default;

  // One step. `frames` are the frame set's frames to track (the descriptor
  // frames); a frame's position in the list is a track's camera. `predictor`
  // may be empty (no prediction: positions stay where they were). `time` is
  // not used. `output` is cleared and filled; `visualization` may be null.
  virtual void process(const std::vector<Frame *> &frames, const FeaturePredictor &predictor,
                       double time, int frameNumber, TrackerOutput &output,
                       odometry::FrameVisualization *visualization) = 0;

  virtual void setObserver(odometry::DebugObserver *observer) = 0;

  // Kind ORB or FREAK; any other stops the process with "Unknown
  // FrameDescriptorKind.". The overlap list (may be null) is copied; the
  // parameters must outlive the tracker.
  static std::unique_ptr<DescriptorTracker> build(FrameDescriptorKind kind,
                                                  const std::vector<OverlapRect> *overlaps,
                                                  const odometry::Parameters &parameters);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACKER_H_
