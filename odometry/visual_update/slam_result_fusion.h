#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_SLAM_RESULT_FUSION_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_SLAM_RESULT_FUSION_H_

// Feeds a mapping result back into the filter (`vioFeedbackMethod`), for the
// result key frames whose frames are still in the track window (the
// matches). Internal to the visual update, which owns one and lends it its
// random generator; see VisualUpdate::updateFromSlam.
//
// Methods (parameter_codes::vioFeedbackMethod):
// - PROJECTED_POINTS (1): each map point, projected into every matched key
//   frame by the key frame's map pose, becomes a synthetic observation of the
//   point from the matched trail cameras. The map point is fixed, so the
//   key-frame poses act on the trail poses through these observations.
// - OBSERVED_POINTS (2): the same with the key frames' own key-point
//   observations of the map points that no live track carries (those are
//   used by the feature-track update).
// - STATE_POINTS (4): the map points of live tracks become the tracks'
//   filter point blocks.
// - POSE_TRAIL (5), ICP_POSE_TRAIL (6): the matched trail poses are moved
//   towards the key-frame poses in one stacked pose update; by default only
//   the relative motion between the key frames acts (the newest matched key
//   frame is anchored at the filter's own pose). 6 only after an ICP-refined
//   step, with the first two key frames.
// - Any other code: nothing.
//
// A map point of methods 1 and 2 is tried against the filter's chi-square gate
// and, when it passes, applied as an isotropic update, both with the noise of
// a map-point observation, `mapPointUpdateStd` pixels over the first camera's
// focal length. An observation the gate refuses is not applied at all (in
// particular not at the much smaller `mapPointFallbackStd`, which would force
// an outlier onto the filter). The map points are tried in a random order; the result stops
// after `maxRejectedMapPointUpdates` points that could not be applied (their
// measurement could not be predicted or the gate refused it). When no map
// point at all was applied, the whole filter state is moved rigidly so that
// the first matched trail pose takes the key frame's position and, keeping
// the filter's roll and pitch, its heading (re-anchoring).
//
// Map-point positions and key-frame poses are in the map's coordinates.

#include <Eigen/Core>
#include <random>
#include <vector>

#include "odometry/visual_update/slam_result.h"
#include "odometry/visual_update/track_update.h"

namespace tracker {
class Frame;
}

namespace odometry {

class DebugAPI;
class EKF;
class TrackWindow;
struct Parameters;

class SlamResultFusion {
 public:
  // The parameters must outlive the fusion. With `useSlam` set, throws
  // std::invalid_argument naming `maxRejectedMapPointUpdates` when it is
  // below 1 (the map-point methods could not stop).
  explicit SlamResultFusion(const Parameters &parameters);

  // Does nothing for a result that is not valid. `frames` (the current frame
  // set's, by camera index) must not be empty. A key-frame or key-point index
  // of the result outside its lists throws std::out_of_range.
  void update(EKF &filter, TrackWindow &window, const std::vector<tracker::Frame *> &frames,
              const SlamResult &result, const std::vector<SlamKeyFrameMatch> &matches,
              std::mt19937 &random, DebugAPI *debug);

  // Methods 1 and 2; returns the number of map points applied.
  int updateFromMapPoints(EKF &filter, const std::vector<tracker::Frame *> &frames,
                          const SlamResult &result, const std::vector<SlamKeyFrameMatch> &matches,
                          std::mt19937 &random);
  // Methods 5 and 6.
  void updateFromKeyFramePoses(EKF &filter, const std::vector<tracker::Frame *> &frames,
                               const SlamResult &result,
                               const std::vector<SlamKeyFrameMatch> &matches, DebugAPI *debug);

 private:
  // Forms the measurement of one map point into `measurement_` and
  // `observationRefs_`; false when the point gives none.
  bool formMapPointMeasurement(int method, const SlamMapPoint &point, const SlamResult &result,
                               const std::vector<SlamKeyFrameMatch> &matches);
  void reanchor(EKF &filter, const std::vector<tracker::Frame *> &frames, const SlamResult &result,
                const SlamKeyFrameMatch &first);
  void seedStatePoints(EKF &filter, TrackWindow &window, const SlamResult &result);

  const Parameters &parameters_;
  // Scratch, kept for its capacity.
  std::vector<const SlamMapPoint *> order_;
  std::vector<ObservationRef> observationRefs_;
  std::vector<TrailCameraPose> cameraPoses_;
  std::vector<Eigen::Vector2d> velocities_;
  std::vector<int64_t> keyFrameSlots_;
  TriangulatedPoint point_;
  Eigen::VectorXd measurement_, prediction_;
  Eigen::MatrixXd jacobian_;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_SLAM_RESULT_FUSION_H_
