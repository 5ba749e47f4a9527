#ifndef ORVANDEL_SLAM_RECOGNITION_APRIL_TAG_H_
#define ORVANDEL_SLAM_RECOGNITION_APRIL_TAG_H_

// AprilTag markers as landmarks of the map. In the images of the key frame
// being built (the map's staging key frame) the known tags are detected,
// each detection's pose relative to the camera is estimated, corner depths
// are added from a second camera (triangulated) or a depth image, the pose
// is refined against the tag's known place in the world and the detection is
// validated by the reprojection of its corners. With useLandmarks every valid
// detection becomes a landmark (once) and a landmark observation of the
// staging key frame, which anchor the map in the world.
//
// The known tags come from the definition file (aprilTagPath) or, without
// one, the first detected tag is defined on the fly at the world origin,
// lying in the world's x-z plane (rotated by -90 degrees about x), with size
// aprilTagSize and id aprilTagOriginId (the detected id when -1).
//
// A detection's pose maps the observing camera's coordinates into the tag's
// frame; the tag lies in its frame's x-y plane with corner 0 at (-h, h, 0),
// 1 at (h, h, 0), 2 at (h, -h, 0) and 3 at (-h, -h, 0), h half its size.
//
// Runs on the SLAM thread; the detector uses one thread.

#include <memory>

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;

class AprilTag {
 public:
  // With useAprilTags off nothing is prepared and `process` does nothing.
  // Throws std::runtime_error for a definition file that cannot be read
  // and std::invalid_argument for a configuration that cannot work: a file
  // without tags ("AprilTag: 0 markers defined in <path>!"), tags of several
  // families ("All AprilTags must have the same family!"), an unknown family
  // ("Unrecognized tag family name: <name>.") or, without a file, a tag size
  // that is not positive ("Invalid aprilTagSize: <size>"). The debug
  // publisher may be null.
  static std::unique_ptr<AprilTag> create(const odometry::Parameters &parameters,
                                          DebugPublisher *debugPublisher);

  // Detects the known tags in the frame set's images: both cameras with
  // useStereo and a second image (or a second frame to track), camera 0 with
  // a depth image, else camera 0 alone. The map's cameras 0 (and 1) must
  // exist, and so must its staging key frame.
  virtual void process(const tracker::FrameSet &frameSet, Map &map) = 0;

  virtual ~AprilTag() = default;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_RECOGNITION_APRIL_TAG_H_
