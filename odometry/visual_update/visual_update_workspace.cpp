/*
 * Sizes the scratch storage for the longest track and routes each track's triangulation to one of
 * three variants, emptying the point's derivative lists whenever no point results.
 */
#include "odometry/visual_update/visual_update_workspace.h"

#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/inverse_depth_triangulation.h"
#include "parameters/parameters.h"
#include "util/stage_profile.h"

namespace odometry {

VisualUpdateWorkspace::VisualUpdateWorkspace(const OdometryParameters &parameters)
    : parameters(&parameters) {
  // A non-positive trail length counts as 0, which gives 15 derivative directions and 2
  // inverse-depth entries.
  const Eigen::Index L = parameters.cameraTrailLength > 0 ? parameters.cameraTrailLength : 0;
  // Seven pose entries for each of 2 (L + 1) observations, plus the time shift; L = 4 gives 3 x
  // 71.
  gradientDerivatives.setZero(3, 14 * L + 15);
  inverseDepthEntries.resize(static_cast<std::size_t>(2 * L + 2));
}

TrackUpdateStatus VisualUpdateWorkspace::triangulateTrack(const TrackUpdateInput &input,
                                                          TriangulatedPoint &point,
                                                          DebugAPI *sink) {
  const util::ScopedStage stage(util::Stage::Triangulation);
  TrackUpdateStatus status;
  // Tested first, so stereo fusion wins even when compactTrackUpdate is set.
  if (input.allStereo && parameters->useStereoTriangulation) {
    status = fuseStereoPoints(input, point, sink);
  } else if (!parameters->compactTrackUpdate) {
    status = triangulateInverseDepth(*this, input, point, sink);
  } else {
    status = input.intersectRays(point);
    if (sink) sink->addTriangulatedPoint(point.position.cast<float>());
  }
  if (status != TrackUpdateStatus::POINT_AVAILABLE) {
    point.positionJacobians.clear();
    point.orientationJacobians.clear();
  }
  return status;
}

}  // namespace odometry
