#ifndef ORVANDEL_SLAM_FEATURES_KEY_FRAME_CREATOR_H_
#define ORVANDEL_SLAM_FEATURES_KEY_FRAME_CREATOR_H_

// Turns one mapping input (a key-frame candidate of the odometry) into the
// map's staging key frame: its id, its odometry and map poses from the pose
// trail, the absolute pose prior, the odometry constraint from its
// predecessor, the cameras of its frame set, map-point observations from the
// tracker's feature tracks (new tracked points are staged with their track
// descriptors), and then the ORB map points of map-point creation.
//
// It also keeps the odometry-to-map correction: a rotation about the vertical
// axis and a translation that place new key frames in map coordinates, moved
// towards each optimised key frame by `updateCorrection`.

#include <cstdint>
#include <memory>

#include "odometry/pipeline/slam.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;

class KeyFrameCreator {
 public:
  // `nextMapPointId` is the mapping step's map-point counter, shared with
  // map-point creation; the first frame set sets up map-point creation. The
  // counter, the parameters and the publisher (may be null) must outlive the
  // creator.
  static std::unique_ptr<KeyFrameCreator> create(std::int32_t *nextMapPointId,
                                                 const tracker::FrameSet &firstFrameSet,
                                                 const odometry::Parameters &parameters,
                                                 DebugPublisher *debugPublisher);

  virtual ~KeyFrameCreator() = default;

  // Begins the staging key frame of the map from the input (whose pose trail
  // must not be empty). `unlinked`: the key frame gets no previous key frame
  // and no odometry constraint (the mapping is not placed in its map), while
  // the relative motion is still accumulated.
  virtual void createKeyFrame(Map &map, const Slam::Input &input, bool unlinked) = 0;
  // Ends a mapping step: the accumulated motion and uncertainty start over.
  virtual int endStep() = 0;
  // The id of the next key frame, after loading a map: above 0 and not below
  // the current one (else the process stops, x:109 and x:110).
  virtual void setNextKeyFrameId(std::int32_t id) = 0;
  // Moves the odometry-to-map correction towards the one that takes the last
  // created key frame's odometry pose to `optimizedMapPose`, by
  // `mapAlignmentSmoothing` (slerp); with `jump`, all the way.
  virtual void updateCorrection(const util::SE3 &optimizedMapPose, bool jump) = 0;
  // Map-point creation's debug flag of a map point.
  virtual bool debugMatchFlag(std::int32_t mapPointId) const = 0;
  // The live track associated with a map point, or -1.
  virtual std::int32_t trackOfMapPoint(std::int32_t mapPointId) const = 0;
};

// The blend of two rigid transforms (4x4) used by the correction: rotations by
// spherical interpolation of their quaternions (the shorter way), weight w on
// `b`; translations linearly.
Eigen::Matrix4d blendTransforms(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, double w);

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_KEY_FRAME_CREATOR_H_
