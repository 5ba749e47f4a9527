#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_WORKSPACE_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_WORKSPACE_H_

// Scratch storage of the triangulation variants, owned by the visual update
// and reused from track to track so that a steady frame allocates (almost)
// nothing. Every variant rebuilds what it uses before reading it; nothing in
// here carries meaning from one call to the next. Calls on one workspace must
// not overlap.

#include <Eigen/Core>
#include <cstdint>
#include <utility>
#include <vector>

#include "odometry/visual_update/inverse_depth_entry.h"
#include "odometry/visual_update/stereo_fusion_lanes.h"
#include "odometry/visual_update/track_update.h"
#include "util/grow_only_matrix.h"

namespace odometry {

class DebugAPI;
struct OdometryParameters;

struct VisualUpdateWorkspace {
  // The work matrices are sized for the longest track: 2 (L + 1)
  // observations with L = `cameraTrailLength`, i.e. K = 14 L + 15 derivative
  // directions. The parameters must outlive the workspace.
  explicit VisualUpdateWorkspace(const OdometryParameters &parameters);

  // Forms one track's point with the variant that suits it: the stereo-point
  // fusion when every listed frame carries a stereo point and
  // `useStereoTriangulation` is set, else the ray intersection when
  // `compactTrackUpdate` is set, else the inverse-depth triangulation. The
  // final point goes to the sink (may be null). On any status other than 0
  // the point's derivative lists are emptied (its position stays as the
  // variant left it and must not be used).
  TrackUpdateStatus triangulateTrack(const TrackUpdateInput &input, TriangulatedPoint &point,
                                     DebugAPI *sink);

  // Fuses the stereo points of a track seen by both cameras of a stereo pair
  // in every listed frame (see stereo_point_fusion.cpp). Always computes the
  // derivatives; fills the time-shift derivative when `estimateTimeShift` is
  // set. Returns 0, 2 (behind a listed camera) or 3 (no usable stereo pair,
  // negligible or non-finite information).
  TrackUpdateStatus fuseStereoPoints(const TrackUpdateInput &input, TriangulatedPoint &point,
                                     DebugAPI *sink);

  const OdometryParameters *parameters;

  // Inverse-depth triangulation, one column per derivative direction: the
  // right-hand side dg - dA s of a pass (the derivative of the gradient less
  // that of the normal matrix times the step) and d theta / d direction
  // (then dX / d direction).
  Eigen::MatrixXd gradientDerivatives;  // 3 x K
  // Its width follows the track length: it keeps its storage.
  util::GrowOnlyMatrix pointJacobian;  // 3 x K
  // One per observation of the track; only grows.
  std::vector<InverseDepthEntry> inverseDepthEntries;

  // Stereo-point fusion: the observation pairs (primary, partner) of one
  // frame each, the frames already paired, the batch of pairs whose
  // perturbations are formed side by side, and the changes of every batch
  // with the lane of each pair in them (-1: the pair gives no information).
  std::vector<std::pair<int64_t, int64_t>> stereoPairs;
  std::vector<int> pairedFrames;  // a few dozen at most: a linear search beats a tree
  // The first two observations of each window entry below kTabledFrames in
  // the call stamped `call` (-1: none).
  static constexpr int kTabledFrames = 1 << 12;
  struct FrameSeen {
    uint64_t call = 0;
    int64_t first = -1, second = -1;
  };
  std::vector<FrameSeen> fusionFramesSeen;
  uint64_t fusionCall = 0;
  StereoFusionLanes fusionLanes;
  std::vector<StereoFusionChanges> fusionChanges;
  std::vector<int> fusionPairLanes;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_WORKSPACE_H_
