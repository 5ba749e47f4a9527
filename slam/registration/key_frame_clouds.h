#ifndef ORVANDEL_SLAM_REGISTRATION_KEY_FRAME_CLOUDS_H_
#define ORVANDEL_SLAM_REGISTRATION_KEY_FRAME_CLOUDS_H_

// The clouds that ICP registers, made from key frames: each key frame's
// point cloud converted once (reduced, with normals as the configuration
// needs) and cached by key-frame id for as long as the key frame holds that
// very cloud; the clouds of several consecutive key
// frames merged through their odometry constraints; and any of them moved
// by a key-frame pose into map coordinates.

#include <cstdint>
#include <map>
#include <memory>

#include "slam/map/map.h"
#include "slam/registration/data_points_filter.h"
#include "slam/registration/icp_points.h"
#include "slam/registration/rigid_transformation.h"
#include "util/point_cloud.h"
#include "util/transform.h"

namespace odometry {
struct SlamParameters;
}

namespace slam {

class MapSearch;

class KeyFrameClouds {
 public:
  // The parameters and the map search must outlive the object.
  KeyFrameClouds(const odometry::SlamParameters &parameters, MapSearch &mapSearch);

  // A key frame's cloud prepared for registration: reduced by the octree
  // grid (icpVoxelSize), with normals as the configuration needs them: the
  // cloud's own (point-to-plane or a correspondence angle above 0),
  // estimated from neighbours when it has none (icpComputeNormals; points
  // without a neighbourhood are dropped), or from the spectral reduction
  // (icpSpectralFilter, which replaces the cloud's own normals and keeps at
  // most 5,000 points before the octree grid). With normals required but
  // missing and neither estimate on, the process stops with "Point to plane
  // error minimizer requires normals: -pointCloudNormalsEnabled" or "Using
  // icpMaxCorrespondenceAngle > 0 requires normals:
  // -pointCloudNormalsEnabled".
  IcpPoints convert(const util::PointCloud &cloud);

  // The key frame's converted cloud (cached when icpCloudCache is set) moved
  // by `transform`; empty without a point cloud or when the move fails. A
  // cached cloud is reused only while the record holds the same cloud object
  // it was made from; another one (a record that carries a merged cloud
  // under a key frame's id, a key frame whose cloud was replaced) is
  // converted again and takes the cache entry over.
  IcpPoints keyFrameCloud(const KeyFrame &keyFrame, const util::SE3 &transform);

  // The key frame's cloud merged with those of up to n - 1 predecessors
  // joined to it by odometry constraints, in the key frame's frame, reduced
  // again, then moved by `pose`. With n <= 1, or without a map, only the
  // key frame's own cloud.
  IcpPoints chainCloud(const Map *map, const KeyFrame &keyFrame, const util::SE3 &pose,
                       std::int64_t n);

  // The key frame's cloud merged with those of up to ceil(w / 2) predecessors
  // and as many followers joined by odometry constraints, then moved by
  // `pose`.
  IcpPoints localMapCloud(const Map &map, const KeyFrame &keyFrame, const util::SE3 &pose,
                          std::int64_t w);

  // Moves the cloud. A transformation that is not rigid is projected onto
  // a rotation first, with a warning; when moving fails the cloud is left
  // unchanged, with a warning, and the answer is false.
  bool applyTransformation(IcpPoints &cloud, const util::SE3 &transform) const;

  // The reduction applied to merged clouds (nothing when icpVoxelSize is
  // below 0.001 or the cloud is empty).
  void octreePrefilter(IcpPoints &cloud) const;

  std::size_t cacheSize() const { return cache.size(); }
  bool isCached(std::int32_t keyFrameId) const { return cache.count(keyFrameId) != 0; }

 private:
  // Walks back through at most `steps` predecessors, appending their clouds
  // in the key frame's frame.
  void appendPredecessors(const Map &map, const KeyFrame &keyFrame, std::int64_t steps,
                          IcpPoints &merged);

  struct CachedCloud {
    std::weak_ptr<const util::PointCloud> source;  // the cloud converted
    IcpPoints points;
  };

  const odometry::SlamParameters &parameters;
  MapSearch &mapSearch;
  std::map<std::int32_t, CachedCloud> cache;
  std::unique_ptr<DataPointsFilter> octreeFilter;  // null below 0.001
  std::unique_ptr<DataPointsFilter> spectralFilter;
  std::unique_ptr<DataPointsFilter> surfaceNormalFilter;
  std::unique_ptr<DataPointsFilter> observationDirectionFilter;
  std::unique_ptr<DataPointsFilter> orientNormalsFilter;
  std::unique_ptr<DataPointsFilter> removePointsWithoutNormalsFilter;
  RigidTransformation transformation;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_KEY_FRAME_CLOUDS_H_
