#ifndef ORVANDEL_SLAM_ENGINE_MAPPER_H_
#define ORVANDEL_SLAM_ENGINE_MAPPER_H_

// The mapper turns the map into the mapping outputs a host receives: each
// output holds every key frame of the map with its camera frames and point
// cloud, the ids of the key frames added, moved or removed since the previous
// output, the latest dense mesh, and, on the last output, `finalMap`.
//
// The mapping step feeds it on the mapping thread: `addKeyFrame` for every
// key frame it commits and keeps; at the end of every step `updateMap`,
// `setMesh` and `triggerCallback(false)`; at shutdown `updateMap`,
// `triggerCallback(true)` and `waitForFinalOutput`.
//
// The mapper takes its own copy of a key frame's images once, when the key
// frame is added (the odometry's bitmaps are pooled). Outputs share those
// images, point clouds and the mesh with the mapper, never copying them, but
// every output has its own frame-set and frame records: the mapper moves the
// poses of its own records when key frames move, and no output a host holds
// ever changes. A key frame's images travel in the first output after it was
// added; the mapper lets go of them then, so later outputs carry the key
// frame without images, and the images live exactly as long as the outputs
// (or the host) that hold them.
//
// Outputs go to the host's mapper callback through the output processor's
// mapper queue; the output hook, when given, sees each output first, on the
// mapping thread.

#include <functional>
#include <memory>

#include "orvandel/mapping.h"

namespace api {
class OutputProcessor;
}
namespace reconstruction {
struct Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct KeyFrame;

class Mapper {
 public:
  using OutputHook = std::function<void(std::shared_ptr<orvandel::mapping::MapperOutput>)>;

  // `processor` must outlive the mapper. The first frame set fixes where each
  // camera sits relative to the primary camera; it must have at least one
  // frame to track.
  static std::unique_ptr<Mapper> create(api::OutputProcessor &processor, OutputHook outputHook,
                                        const tracker::FrameSet &firstFrameSet);

  virtual ~Mapper() = default;

  // A key frame just committed to the map, with the frame set it was made
  // from; replaces an earlier key frame of the same id.
  virtual void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) = 0;
  // Follows the map: key frames gone from it are removed (and listed), key
  // frames whose map pose changed in any bit get new frame poses (and are
  // listed). Key frames of the map that were never added are not reported.
  virtual void updateMap(const Map &map) = 0;
  // The mesh of later outputs; null keeps the current one.
  virtual void setMesh(std::shared_ptr<reconstruction::Mesh> mesh) = 0;
  // Builds one output and sends it on its way.
  virtual void triggerCallback(bool finalMap) = 0;
  // Returns once the host's mapper callback has returned for the final
  // output (at once without a mapper callback, or when no final output was
  // triggered).
  virtual void waitForFinalOutput() = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_MAPPER_H_
