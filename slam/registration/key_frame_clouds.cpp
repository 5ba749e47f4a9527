/*
 * Turns key-frame point clouds into ICP point sets and merges neighbouring key frames into one
 * cloud. The constructor builds only the filters that the parameters switch on, and convert runs
 * them in a fixed order. keyFrameCloud adds a per-id cache that is checked against the key frame's
 * current cloud object. chainCloud and localMapCloud gather neighbouring clouds in the key frame's
 * own frame through odometry constraints, reduce the result again, and then move it once by the
 * pose.
 */
#include "slam/registration/key_frame_clouds.h"

#include <cmath>

#include "parameters/parameters.h"
#include "slam/map/map_search.h"
#include "slam/registration/icp_errors.h"
#include "util/logging.h"

namespace slam {
namespace {

// The spectral reduction keeps at most this many points of a cloud.
constexpr Eigen::Index kSpectralMaxPoints = 5000;

// Every diagonal element within 1e-12 (relative) of 1 and every other
// element within 1e-12 of 0.
bool isIdentity(const Eigen::Matrix4d &m) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const double a = m(r, c);
      if (r == c) {
        // The tolerance scales with min(|a|, 1), so near 1 it is about 1e-12: a = 1 + 1e-13
        // passes. The negated comparison makes a NaN element fail.
        if (!(std::abs(a - 1.0) <= 1e-12 * std::min(std::abs(a), 1.0))) return false;
      } else if (!(std::abs(a) <= 1e-12)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

KeyFrameClouds::KeyFrameClouds(const odometry::SlamParameters &parameters, MapSearch &mapSearch)
    : parameters(parameters), mapSearch(mapSearch) {
  // Below this size octreeFilter stays null, and octreePrefilter then does nothing.
  if (parameters.icpVoxelSize >= 0.001f) {
    octreeFilter = createOctreeGridFilter(parameters.icpVoxelSize);
  }
  if (parameters.icpSpectralFilter) {
    spectralFilter = createSpectralDecompositionFilter(
        parameters.icpNormalNeighbours, parameters.icpNormalMaxDistance, kSpectralMaxPoints);
  }
  if (parameters.icpComputeNormals) {
    observationDirectionFilter = createObservationDirectionFilter();
    surfaceNormalFilter =
        createSurfaceNormalFilter(parameters.icpNormalNeighbours, parameters.icpNormalMaxDistance);
    orientNormalsFilter = createOrientNormalsFilter();
  }
  // Built every time, but convert only runs it in the branch that estimates normals.
  removePointsWithoutNormalsFilter = createRemovePointsWithoutNormalsFilter();
}

void KeyFrameClouds::octreePrefilter(IcpPoints &cloud) const {
  if (octreeFilter && !cloud.empty()) octreeFilter->filter(cloud);
}

IcpPoints KeyFrameClouds::convert(const util::PointCloud &input) {
  // Also true when both lists are empty, so an empty cloud without normals counts as having them.
  const bool normalPerPoint = input.normals.size() == input.points.size();
  const bool correspondenceAngle = parameters.icpMaxCorrespondenceAngle > 0.0f;
  // Either estimate supplies normals, so the fatal checks apply only when both are off.
  if (!parameters.icpComputeNormals && !parameters.icpSpectralFilter) {
    if (parameters.icpPointToPlane && !normalPerPoint) {
      util::fatal("Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
    }
    if (correspondenceAngle && !normalPerPoint) {
      util::fatal(
          "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
    }
  }

  IcpPoints cloud;
  const Eigen::Index n = static_cast<Eigen::Index>(input.points.size());
  cloud.positions.resize(3, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    cloud.positions.col(i) = input.points[static_cast<std::size_t>(i)];
  }

  // Branch order matters: the spectral reduction wins even when the cloud carries its own normals.
  if (parameters.icpSpectralFilter) {
    // The spectral reduction estimates its own normals; the octree-grid
    // reduction still applies to its output.
    spectralFilter->filter(cloud);
    octreePrefilter(cloud);
  } else if (!parameters.icpPointToPlane && !correspondenceAngle) {
    // Nothing reads normals.
    octreePrefilter(cloud);
  } else if (parameters.icpComputeNormals && (input.normals.empty() || !normalPerPoint)) {
    // A normal list that does not give one normal per point is estimated
    // anew rather than paired with the wrong points.
    octreePrefilter(cloud);
    observationDirectionFilter->filter(cloud);
    surfaceNormalFilter->filter(cloud);
    orientNormalsFilter->filter(cloud);
    removePointsWithoutNormalsFilter->filter(cloud);
  } else {
    // Reaching this branch means there is one normal per point: either icpComputeNormals is on
    // with matching lists, or the fatal checks above demanded it. Reading input.normals up to n
    // therefore stays in range.
    cloud.normals.resize(3, n);
    for (Eigen::Index i = 0; i < n; ++i) {
      cloud.normals.col(i) = input.normals[static_cast<std::size_t>(i)];
    }
    cloud.hasNormals = true;
    octreePrefilter(cloud);
  }
  return cloud;
}

bool KeyFrameClouds::applyTransformation(IcpPoints &cloud, const util::SE3 &transform) const {
  Eigen::Matrix4f matrix = transform.toMatrix().cast<float>();
  try {
    if (!transformation.checkParameters(matrix)) {
      util::warn(
          "ICP::applyTransformation(): transformation is not a valid rigid transformation! "
          "Projecting onto an orthogonal basis.\n");
      matrix = transformation.correctParameters(matrix);
    }
    // The cloud is replaced only when compute returns. A thrown error leaves it as it was.
    cloud = transformation.compute(cloud, matrix);
    return true;
  } catch (const IcpTransformationError &error) {
    util::warn("ICP::applyTransformation() failed! Invalid transformation: %s\n", error.what());
    return false;
  }
}

IcpPoints KeyFrameClouds::keyFrameCloud(const KeyFrame &keyFrame, const util::SE3 &transform) {
  if (!keyFrame.pointCloud) return IcpPoints();
  IcpPoints cloud;
  if (parameters.icpCloudCache) {
    const auto hit = cache.find(keyFrame.id);
    // lock() gives null once the source expires, so an expired or different cloud object never
    // matches and is converted again.
    if (hit != cache.end() && hit->second.source.lock() == keyFrame.pointCloud) {
      cloud = hit->second.points;
    } else if (hit != cache.end()) {
      cloud = convert(*keyFrame.pointCloud);
      hit->second = CachedCloud{keyFrame.pointCloud, cloud};
    } else {
      cloud = convert(*keyFrame.pointCloud);
      cache.emplace(keyFrame.id, CachedCloud{keyFrame.pointCloud, cloud});
      // The smallest id goes first, even when that is the key frame just
      // converted: its cloud is still used for this registration.
      if (parameters.maxKeyFrames != 0 && cache.size() > parameters.maxKeyFrames) {
        cache.erase(cache.begin());
      }
    }
  } else {
    cloud = convert(*keyFrame.pointCloud);
  }
  // Skipping a near-identity transform keeps positions bit-exact and avoids the rigidity check: a
  // 1e-13 shift returns the cloud untouched.
  if (isIdentity(transform.toMatrix())) return cloud;
  // A failed move yields an empty cloud rather than one left in the wrong frame.
  if (!applyTransformation(cloud, transform)) return IcpPoints();
  return cloud;
}

void KeyFrameClouds::appendPredecessors(const Map &map, const KeyFrame &keyFrame,
                                        std::int64_t steps, IcpPoints &merged) {
  util::SE3 toKeyFrame;  // the older key frame's frame into the key frame's
  const KeyFrame *newer = &keyFrame;
  for (std::int64_t i = 0; i < steps; ++i) {
    const KeyFrame *older = newer->previous;
    if (older == nullptr) break;
    const VioConstraint *constraint = map.findVioConstraint(older->id, newer->id);
    // The walk stops at the first gap. From key frame 5, a missing constraint 1→2 leaves 2, 3 and
    // 4.
    if (constraint == nullptr) break;
    // After step i, toKeyFrame maps the i-th predecessor's frame into the key frame's frame.
    toKeyFrame = toKeyFrame * constraint->relativePose();
    merged.append(keyFrameCloud(*older, toKeyFrame));
    newer = older;
  }
}

IcpPoints KeyFrameClouds::chainCloud(const Map *map, const KeyFrame &keyFrame,
                                     const util::SE3 &pose, std::int64_t n) {
  // Converted without a transform, so that predecessors and followers share its frame and the pose
  // is applied once at the end.
  IcpPoints cloud = keyFrameCloud(keyFrame, util::SE3());
  if (n > 1 && map != nullptr) {
    appendPredecessors(*map, keyFrame, n - 1, cloud);
    // The merged clouds overlap, so they are reduced on the grid again.
    octreePrefilter(cloud);
  }
  applyTransformation(cloud, pose);
  return cloud;
}

IcpPoints KeyFrameClouds::localMapCloud(const Map &map, const KeyFrame &keyFrame,
                                        const util::SE3 &pose, std::int64_t w) {
  IcpPoints cloud = keyFrameCloud(keyFrame, util::SE3());
  if (w > 1) {
    // Rounds w / 2 up: w = 3 and w = 4 both give 2 on each side.
    const std::int64_t half = (w + 1) / 2;
    appendPredecessors(map, keyFrame, half, cloud);
    util::SE3 toKeyFrame;  // the newer key frame's frame into the key frame's
    const KeyFrame *older = &keyFrame;
    for (const KeyFrame *newer :
         mapSearch.keyFramesAfter(map, keyFrame, static_cast<std::uint64_t>(half))) {
      const VioConstraint *constraint = map.findVioConstraint(older->id, newer->id);
      if (constraint == nullptr) break;
      // The constraint maps from older to newer, the opposite direction of the backward walk, so
      // its inverse is composed to reach the followers.
      toKeyFrame = toKeyFrame * constraint->relativePose().inverse();
      cloud.append(keyFrameCloud(*newer, toKeyFrame));
      older = newer;
    }
    octreePrefilter(cloud);
  }
  applyTransformation(cloud, pose);
  return cloud;
}

}  // namespace slam
