// How each triangulation fails on the geometry that defeats it. Non-finite
// numbers never come out as a point.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <limits>
#include <vector>

#include "odometry/visual_update/inverse_depth_triangulation.h"
#include "odometry/visual_update/track_update.h"
#include "odometry/visual_update/visual_update_workspace.h"
#include "parameters/parameters.h"
#include "tracker/camera/stereo_triangulation.h"

namespace odometry {
namespace {

using Eigen::Vector2d;
using Eigen::Vector3d;
using Eigen::Vector4d;

enum class Geometry { kBehind, kShortBaseline, kParallelRays, kNaNInput };

// Four frames of a stereo pair (identity mounts, partner `stereoBaseline`
// metres to the right of the primary camera) observing X, laid out as the
// visual update lists a stereo track: primary cameras first, then partners.
struct Track {
  std::vector<ObservationRef> refs;
  std::vector<TrailCameraPose> cameras;
  std::vector<Vector2d> observations;
  std::vector<Vector2d> velocities;

  TrackUpdateInput input(bool paired) {
    const std::size_t n = paired ? cameras.size() : cameras.size() / 2;
    mono = {refs.begin(), refs.begin() + n};
    monoCameras = {cameras.begin(), cameras.begin() + n};
    TrackUpdateInput in;
    in.observationRefs = mono;
    in.observations = &observations;
    in.velocities = &velocities;
    in.cameraPoses = &monoCameras;
    in.pairedObservations = paired ? 1 : 2;
    in.allStereo = paired;
    in.computeJacobians = true;
    in.withTimeShift = true;
    return in;
  }

  std::vector<ObservationRef> mono;
  std::vector<TrailCameraPose> monoCameras;
};

Track makeTrack(Geometry geometry) {
  const int frames = 4;
  // Trail motion along x: 0.2 m per frame, or 3 micrometres in all.
  const double step = geometry == Geometry::kShortBaseline ? 1e-6 : 0.2;
  const double stereoBaseline = geometry == Geometry::kShortBaseline ? 5e-4 : 0.1;
  const Vector3d X(0.3, 0.1, 4.0);
  Eigen::Matrix4d partnerMount = Eigen::Matrix4d::Identity();
  partnerMount(0, 3) = -stereoBaseline;
  Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
  secondToFirst(0, 3) = stereoBaseline;

  Track track;
  std::vector<TrailCameraPose> partners;
  for (int f = 0; f < frames; ++f) {
    // Behind: the last frame's camera has turned round (half turn about y).
    const Vector4d q = geometry == Geometry::kBehind && f == frames - 1 ? Vector4d(0, 0, 1, 0)
                                                                        : Vector4d(1, 0, 0, 0);
    const Vector3d p(step * f, 0.1 * step * (f % 2), 0.0);
    track.cameras.push_back(makeTrailCameraPose(p, q, Eigen::Matrix4d::Identity()));
    partners.push_back(makeTrailCameraPose(p, q, partnerMount));
  }
  track.cameras.insert(track.cameras.end(), partners.begin(), partners.end());
  for (int k = 0; k < 2 * frames; ++k) {
    track.refs.push_back(ObservationRef{k % frames, k / frames});
    const TrailCameraPose &c = track.cameras[k];
    // Parallel: every ray straight ahead, towards a point at infinity.
    track.observations.push_back(geometry == Geometry::kParallelRays
                                     ? Vector2d(0.0, 0.0)
                                     : Vector2d((c.worldToCamera * (X - c.center)).hnormalized()));
    track.velocities.push_back(Vector2d(0.01, -0.01));
  }
  if (geometry == Geometry::kNaNInput) {
    track.observations[1].x() = std::numeric_limits<double>::quiet_NaN();
  }
  // Stereo points as the observation intake forms them; it keeps none where
  // the stereo triangulation fails.
  for (int f = 0; f < frames; ++f) {
    TrailCameraPose &c = track.cameras[f];
    c.hasStereoPoint =
        triangulateStereo(track.observations[f], track.observations[f + frames], secondToFirst,
                          c.stereoPoint, &c.stereoPointCovariance, &c.stereoPointJacobian);
  }
  if (geometry == Geometry::kNaNInput) {
    track.cameras[1].hasStereoPoint = true;
    track.cameras[1].stereoPoint.x() = std::numeric_limits<double>::quiet_NaN();
  }
  return track;
}

TEST(TriangulationFailures, StatusOfEveryVariant) {
  struct Case {
    const char *name;
    Geometry geometry;
    TrackUpdateStatus inverseDepth;
    TrackUpdateStatus rayIntersection;
    TrackUpdateStatus stereoFusion;
  };
  using S = TrackUpdateStatus;
  const Case cases[] = {
      {"behind the last camera", Geometry::kBehind, S::BEHIND_CAMERA, S::BEHIND_CAMERA,
       S::BEHIND_CAMERA},
      // The inverse-depth normal matrix loses its depth direction; the ray
      // intersection has no conditioning test and returns its best point
      // (the update's distance limits remain); the stereo triangulation
      // refuses a stereo baseline below 1 mm, leaving nothing to fuse.
      {"short baseline", Geometry::kShortBaseline, S::ILL_CONDITIONED, S::POINT_AVAILABLE,
       S::ILL_CONDITIONED},
      // The two-view start lands on the camera centre, whose inverse depth is
      // not finite; the rays' normal matrix is singular; stereo finds no
      // crossing.
      {"parallel rays", Geometry::kParallelRays, S::NOT_CONVERGED, S::ILL_CONDITIONED,
       S::ILL_CONDITIONED},
      {"NaN input", Geometry::kNaNInput, S::NOT_CONVERGED, S::ILL_CONDITIONED, S::ILL_CONDITIONED},
  };
  Parameters parameters;
  VisualUpdateWorkspace workspace(parameters.odometry);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Track track = makeTrack(c.geometry);
    TriangulatedPoint point;
    EXPECT_EQ(triangulateInverseDepth(workspace, track.input(false), point, nullptr),
              c.inverseDepth);
    point = TriangulatedPoint();
    EXPECT_EQ(track.input(false).intersectRays(point), c.rayIntersection);
    // Whatever the status, no non-finite number was written as the point.
    EXPECT_TRUE(point.position.allFinite() && jacobiansFinite(point));
    point = TriangulatedPoint();
    EXPECT_EQ(workspace.fuseStereoPoints(track.input(true), point, nullptr), c.stereoFusion);
    EXPECT_TRUE(point.position.allFinite() && jacobiansFinite(point));
  }
}

}  // namespace
}  // namespace odometry
