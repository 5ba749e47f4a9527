#ifndef ORVANDEL_ODOMETRY_PIPELINE_TRACKER_CONTROL_H_
#define ORVANDEL_ODOMETRY_PIPELINE_TRACKER_CONTROL_H_

// The bridge between a back end and the feature trackers. Once per processed
// frame set the back end calls `apply`: the tracker (the descriptor tracker
// when the frame set's configuration names a descriptor kind, else the
// optical-flow tracker, each built on first use) follows the features with a
// predictor that places each track where the odometry's poses and the track's
// point say it should appear; then the bearing rays of the tracked features
// are compared with those of the last reference view to tell whether the view
// changed, and whether it has stayed the same long enough to count as still.

#include <absl/container/flat_hash_map.h>

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "tracker/features/tracker_output.h"

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugAPI;
class VioAdapter;
struct Parameters;

class TrackerControl {
 public:
  // The tracks of one frame set (the tracker's record) and the view flags.
  struct Output : tracker::TrackerOutput {
    // The view differs from the reference view, or there was nothing to
    // compare it with.
    bool viewChanged = false;
    // No view change for at least `stillFrameSeconds`.
    bool visualStationary = false;
    // Frame-set time minus that of the previous apply; 0 on the first.
    double timeDelta = 0.0;
  };

  virtual ~TrackerControl() = default;

  // Tracks one frame set into `output`. The first frame set fixes the overlap
  // list and the number of frames whose rays are compared. A frame set with a
  // visualisation record gets the overlap list and the features appended.
  virtual void apply(const VioAdapter &adapter, const std::shared_ptr<tracker::FrameSet> &frameSet,
                     Output &output) = 0;
  // The optical-flow tracker drops the track at its next step (nothing when
  // it does not exist yet; the descriptor tracker is not told).
  virtual void removeTrack(int trackId) = 0;
  // Stores the receiver (null: none) and hands it to the trackers, also to
  // those built later.
  virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

  // The parameters must outlive the control.
  static std::unique_ptr<TrackerControl> create(const Parameters &parameters);
};

// The view-change test: true when the view is the same as the reference,
// that is when at least `maxTracks` x `visualStationarityMinFeatureFraction`
// (single precision) tracks are seen in both and at least
// `visualStationarityStillFraction` of them turned by at most
// `visualStationarityAngle` degrees (compared as cosines, in single
// precision). Rays are unit bearings by track id, one map per tracked frame.
// Either side empty: not the same.
using BearingRays = std::vector<absl::flat_hash_map<int, Eigen::Vector3f>>;
bool sameView(const BearingRays &reference, const BearingRays &current,
              const Parameters &parameters);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_TRACKER_CONTROL_H_
