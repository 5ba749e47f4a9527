#ifndef ORVANDEL_TRACKER_FEATURES_TRACKER_H_
#define ORVANDEL_TRACKER_FEATURES_TRACKER_H_

// The feature tracker's interface and the input the tracker control hands to
// it each frame set.

#include <Eigen/Core>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "tracker/camera/track.h"

namespace odometry {
class DebugObserver;
struct Parameters;
}  // namespace odometry

namespace tracker {

class FrameSet;
struct OverlapRect;

// Predicts feature positions: (points, their track ids, source frame index,
// target frame index, source time selector, target time selector, output).
// A frame index is the frame's camera index (its position in the frame set,
// Frame::getCameraIndex), which names the same camera whichever role list the
// tracker follows. A selector is 1 for the previous frame set's pose and 0 for
// the current one.
// The output gets one position per input point, in input order; where no
// prediction is possible the input position is copied.
using FeaturePredictor = std::function<void(
    const std::vector<Feature::Point> &points, const std::vector<int> &trackIds, int sourceFrame,
    int targetFrame, int sourceTime, int targetTime, std::vector<Feature::Point> &output)>;

// What the tracker control hands to the optical-flow tracker for one step.
struct TrackerInput {
  std::shared_ptr<FrameSet> frameSet;
  const std::vector<OverlapRect> *overlaps = nullptr;
  const FeaturePredictor *predictor = nullptr;
  // Camera poses from the odometry, only when the upright model is in use.
  const std::array<Eigen::Matrix4d, 2> *poses = nullptr;
};

class Tracker {
 public:
  // One step: fills `output` with the surviving tracks.
  virtual void process(const TrackerInput &input, std::vector<Feature> &output) = 0;
  // Drops the track with this id at the start of the next step.
  virtual void removeTrack(int id) = 0;
  virtual void setObserver(odometry::DebugObserver *observer) = 0;
  virtual ~Tracker() = default;

  // The optical-flow tracker; the parameters must outlive it.
  static std::unique_ptr<Tracker> build(const odometry::Parameters &parameters);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_TRACKER_H_
