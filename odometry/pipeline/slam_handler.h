#ifndef ORVANDEL_ODOMETRY_PIPELINE_SLAM_HANDLER_H_
#define ORVANDEL_ODOMETRY_PIPELINE_SLAM_HANDLER_H_

// The mapping hand-over as the odometry sees it. The filter back end owns one
// when mapping is on (`useSlam`) and calls `process` once per processed frame
// set: the hand-over picks key-frame candidates, sends them to the mapping
// side with the pose trail, and applies mapping results back (through the
// visual update and the coordinate transformer). The mapping layer, above the
// odometry, implements it; its factory is handed down by whoever builds the
// engine. With mapping off the back end runs without one.

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "odometry/pipeline/tracker_control.h"
#include "odometry/visual_update/point_feature.h"
#include "odometry/visual_update/slam_result.h"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class EKFVioAdapter;
class ExternalPoseState;
class GnssState;
class PointCloudHandler;
class TrackWindow;
class VisualUpdate;
struct CoordinateTransformer;
struct SessionResources;
struct SyncedSample;

class SlamHandler {
 public:
  // Everything the hand-over reads of one processed frame set.
  struct FrameContext {
    EKF *filter = nullptr;
    TrackWindow *window = nullptr;
    EKFVioAdapter *adapter = nullptr;
    // The back end's feature points of this frame (for the point clouds).
    std::vector<PointFeature> *featurePoints = nullptr;
    ExternalPoseState *externalPoses = nullptr;  // null when off
    GnssState *gnss = nullptr;                   // null when off
    VisualUpdate *visualUpdate = nullptr;
    int statusLabel = 0;  // 2: tracking
    const SyncedSample *sample = nullptr;
    const std::vector<tracker::Frame *> *frames = nullptr;
    const TrackerControl::Output *trackerOutput = nullptr;
    // This frame's pose stays in the trail.
    bool keepFrame = false;
  };

  virtual ~SlamHandler() = default;
  // Returns true when a mapping result was applied during the call;
  // `candidateTaken` tells whether the frame became a key-frame candidate
  // (the back end then keeps the newest window entry at the next frame).
  virtual bool process(const FrameContext &frame, bool &candidateTaken) = 0;
  // The map points of the last applied result, in odometry coordinates.
  virtual const std::vector<SlamMapPoint> &mapPoints() const = 0;
  // track id -> index into mapPoints().
  virtual const std::unordered_map<int32_t, int32_t> &trackToMapPoint() const = 0;
  // The mapping output that outputs carry (empty before the first).
  virtual std::shared_ptr<const SlamResult> latestResult() const = 0;
  // False while the odometry is not yet placed in the map.
  virtual bool isLocalized() const = 0;
  // Reads the debug receiver from the session resources again.
  virtual void connectDebugAPI() = 0;
};

// Builds the hand-over of one back end; it keeps references to all three,
// and may write the transformer's pose and point transforms.
using SlamHandlerFactory = std::function<std::unique_ptr<SlamHandler>(
    SessionResources &, CoordinateTransformer &, PointCloudHandler &)>;

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_SLAM_HANDLER_H_
