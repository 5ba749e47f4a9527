#ifndef ORVANDEL_MAPPING_H_
#define ORVANDEL_MAPPING_H_

// The map as the host sees it: key frames with their camera frames and point
// clouds, and the dense mesh. The SLAM mapper fills these records; the dense
// reconstruction reads the key frames and the mapper callback hands them to
// the host.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvandel/bitmap.h"
#include "orvandel/camera.h"
#include "orvandel/types.h"

namespace orvandel {
namespace mapping {

// One camera frame of a key frame: its camera pose, its image and, for depth
// images, the depth scale.
struct Frame {
  CameraPose cameraPose;
  std::shared_ptr<Bitmap> image;  // empty when the frame has no image
  double depthScale = -1.0;       // -1 for images that are not depth images
};

// The frames of one key frame. Each member may be empty.
class FrameSet {
 public:
  virtual ~FrameSet() = default;

  std::shared_ptr<Frame> primaryFrame;
  std::shared_ptr<Frame> secondaryFrame;
  std::shared_ptr<Frame> rgbFrame;
  std::shared_ptr<Frame> depthFrame;

  // The depth frame re-projected into the target's camera.
  virtual std::shared_ptr<Frame> getAlignedDepthFrame(
      const std::shared_ptr<const Frame> &target) const = 0;
  // The frame undistorted to a pinhole camera, or the frame itself when its
  // camera has no distortion.
  virtual std::shared_ptr<Frame> getUndistortedFrame(
      const std::shared_ptr<const Frame> &frame) const = 0;
};

// Points in the primary camera's coordinates, with optional normals and
// colours. Positions and normals are consecutive float triples.
class PointCloud {
 public:
  virtual ~PointCloud() = default;

  virtual std::size_t size() const = 0;
  virtual bool empty() const = 0;
  virtual bool hasNormals() const = 0;
  virtual bool hasColors() const = 0;
  // Throw std::out_of_range past the end of their list.
  virtual Vector3f getPosition(std::uint64_t index) const = 0;
  virtual Vector3f getNormal(std::uint64_t index) const = 0;
  // Red, green, blue; a gray colour repeated in all three.
  virtual std::array<std::uint8_t, 3> getRGB24(std::uint64_t index) const = 0;
  // Null when the cloud has no such data.
  virtual const float *getPositionData() const = 0;
  virtual const float *getNormalData() const = 0;
  virtual const std::uint8_t *getRGB24Data() const = 0;
};

// A triangle mesh: float triples for positions and normals, unsigned 32-bit
// index triples per face into them.
class Mesh {
 public:
  struct Face {
    std::array<Vector3f, 3> positions;
    std::array<Vector3f, 3> normals;
  };

  virtual ~Mesh() = default;

  virtual bool empty() const = 0;
  virtual bool hasNormals() const = 0;
  virtual std::size_t vertexCount() const = 0;
  virtual std::size_t normalCount() const = 0;
  virtual std::size_t faceCount() const = 0;
  virtual Face getFace(std::size_t index) const = 0;
  // Null when the mesh has no such data.
  virtual const float *getPositionData() const = 0;
  virtual const float *getNormalData() const = 0;
  virtual const std::uint32_t *getFaceVertices() const = 0;
  virtual const std::uint32_t *getFaceNormals() const = 0;
  // Writes OBJ with MTL and PNG textures beside it.
  virtual void saveObj(const std::string &path) const = 0;
};

struct KeyFrame {
  std::int64_t id = 0;
  std::shared_ptr<FrameSet> frameSet;
  // Empty when the key frame has no point cloud.
  std::shared_ptr<PointCloud> pointCloud;
};

struct Map {
  // Every key frame of the map, in ascending id order.
  std::map<std::int64_t, std::shared_ptr<KeyFrame>> keyFrames;
};

struct MapperOutput {
  std::shared_ptr<Map> map;
  // Key frames created, modified or deleted since the previous output.
  std::vector<std::int64_t> updatedKeyFrames;
  // Empty without dense reconstruction.
  std::shared_ptr<Mesh> mesh;
  // True only in the last output, when the engine shuts down.
  bool finalMap = false;
};

}  // namespace mapping
}  // namespace orvandel

#endif  // ORVANDEL_MAPPING_H_
