#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_H_

// The component through which feature tracks correct the Kalman filter. The
// back end owns one for its whole life and, once per frame set after the
// observation intake, calls `update`: the frame's candidate tracks are tried
// in a seeded random order (track_selection.h); each gets a 3-D point (held
// in the filter state, a SLAM map point, or triangulated), a reprojection
// measurement over its selected observations, and the filter's gate; a
// passing track updates the filter (one by one, or stacked), or, when new and
// well observed, moves its point into the filter state. The update stops at
// the per-frame limits.
//
// Every random choice draws from one std::mt19937 seeded with `randomSeed`,
// so a run repeats exactly. Only the back end's thread calls it.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "odometry/visual_update/point_feature.h"
#include "odometry/visual_update/slam_result.h"
#include "odometry/visual_update/vps_match.h"
#include "tracker/camera/track.h"

namespace tracker {
class Frame;
}

namespace odometry {

class DebugAPI;
class EKF;
class TrackWindow;
class VioAdapter;
struct FrameVisualization;
struct Parameters;

// Per-frame counts, read by tracking quality and the tracker control.
struct VisualUpdateSummary {
  int32_t processed = 0;                  // tracks that reached the measurement stage
  int32_t used = 0;                       // tracks applied to the filter or moved into its state
  std::vector<int32_t> rejectedTrackIds;  // newly rejected this frame, in processing order
};

class VisualUpdate {
 public:
  virtual ~VisualUpdate() = default;

  // The debug receiver (null: none); not owned.
  virtual void setDebugSink(DebugAPI *sink) = 0;

  // One frame's update.
  // - frames: the frame set's frames by camera index (not empty).
  // - features: the tracker's features; candidates: positions in it of the
  //   features the intake stored (reordered in place).
  // - slamPoints, slamTrackIndex: the SLAM handler's map points and its track
  //   id -> map point index table.
  // - featurePoints: cleared, then one entry per listed track (primary
  //   camera 0, point available or known), kinds as in PointFeature.
  // - fullUpdate: the back end's update-frame flag; when false only tracks
  //   with a known point are tried, stacked.
  // - trackingGood: tracking quality reports tracking.
  // - adapter is only handed to the debug receiver; visualization (may be
  //   null) receives one TrackDebugRecord per processed track.
  // A candidate outside `features` or an empty frame list throws
  // std::out_of_range.
  virtual void update(EKF &filter, TrackWindow &window, const VioAdapter &adapter,
                      const std::vector<tracker::Frame *> &frames,
                      const std::vector<tracker::Feature> &features,
                      const std::vector<SlamMapPoint> &slamPoints,
                      const std::unordered_map<int32_t, int32_t> &slamTrackIndex,
                      std::vector<PointFeature> &featurePoints, bool fullUpdate, bool trackingGood,
                      std::vector<uint64_t> &candidates, VisualUpdateSummary &summary,
                      FrameVisualization *visualization) = 0;

  // The VPS update of a sample taken at `time` (vps_update.h): returns its
  // VpsUpdateResult.
  virtual int updateVps(EKF &filter, const TrackWindow &window,
                        const std::vector<tracker::Frame *> &frames, double time,
                        const std::vector<VpsMatch> &matches,
                        FrameVisualization *visualization) = 0;

  // Feeds a mapping result back into the filter by `vioFeedbackMethod`
  // (slam_result_fusion.h): `matches` are the result key frames found in the
  // window, in the order of the result's key frames. Nothing happens for a
  // result that is not valid or without matches. The map-point methods draw
  // their order from the component's generator.
  virtual void updateFromSlam(EKF &filter, TrackWindow &window,
                              const std::vector<tracker::Frame *> &frames, const SlamResult &result,
                              const std::vector<SlamKeyFrameMatch> &matches) = 0;

  // The parameters must outlive the component. Throws std::invalid_argument,
  // naming the key, for an `observationSampleRatio` outside [0, 1] (it would
  // ask for more draws than there are observations), and with `useSlam` for a
  // `maxRejectedMapPointUpdates` below 1.
  static std::unique_ptr<VisualUpdate> create(const Parameters &parameters);
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_H_
