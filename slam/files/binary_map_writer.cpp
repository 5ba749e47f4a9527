/*
 * Serialises a Map to a stream in the binary map layout: the version text, a descriptor table, map
 * points referring to descriptors by index, cameras, then key frames, each with its observations,
 * loop-closure links, point cloud and optional pose prior. Each section function appends fields to
 * a shared Writer buffer, which goes to the stream in chunks. Descriptor indices are never stored
 * with the descriptors' owners; writeDescriptors and writeMapPoints both count from 1 over the
 * same traversal, so their orders must agree. Map states the format cannot express stop the
 * process through util::fatal.
 */
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "slam/files/binary_map.h"
#include "slam/files/binary_map_format.h"
#include "slam/map/map.h"
#include "util/logging.h"

namespace slam {

// The text written at the start of every file; the reader refuses a file whose text differs.
const char *const kBinaryMapVersion = "1.23.1";

namespace {

using namespace binary_map_format;

// Collects the fields in memory and hands them to the stream in large
// pieces; one stream call per field would dominate the time of a big map.
class Writer {
 public:
  explicit Writer(std::ostream &out) : out_(out) {}

  template <class T>
  void put(const T &value) {
    static_assert(std::is_trivially_copyable<T>::value, "fields are copied byte by byte");
    // Copies the object representation, so fields are written in host byte order.
    putBytes(&value, sizeof(T));
  }

  void putBytes(const void *data, std::size_t size) {
    const char *bytes = static_cast<const char *>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
  }

  void putPose(const util::SE3 &pose) {
    const Eigen::Matrix4d m = pose.toMatrix();
    // Converts to a 4x4 matrix first; kPoseBytes covers its sixteen doubles in Eigen's
    // column-major order.
    putBytes(m.data(), kPoseBytes);
  }

  void putUncertainty(const Uncertainty &uncertainty) {
    putBytes(uncertainty.data(), kUncertaintyBytes);
  }

  // Passes a full buffer on; false once the stream has failed.
  bool checkpoint() {
    // Writes only once 1 MiB has collected, so most calls cost no stream operation.
    if (buffer_.size() >= kChunkBytes) flush();
    return static_cast<bool>(out_);
  }

  bool finish() {
    // Writes the remainder even when it is below the chunk size.
    flush();
    out_.flush();
    return static_cast<bool>(out_);
  }

 private:
  static constexpr std::size_t kChunkBytes = 1 << 20;

  // The buffer is cleared even when the stream has failed, so memory does not keep growing once
  // writing is doomed.
  void flush() {
    if (!buffer_.empty() && out_) out_.write(buffer_.data(), std::streamsize(buffer_.size()));
    buffer_.clear();
  }

  std::ostream &out_;
  std::vector<char> buffer_;
};

void writeVersion(Writer &w) {
  const std::string version = kBinaryMapVersion;
  w.put(static_cast<std::uint32_t>(version.size()));
  // Widened through unsigned char, so a byte above 127 becomes 128 to 255 instead of a
  // sign-extended value.
  for (const char c : version) w.put(static_cast<std::uint32_t>(static_cast<unsigned char>(c)));
}

// Every map point's descriptors get consecutive indices from 1, in map-point
// order, so the map points can refer to them by counting along.
bool writeDescriptors(const Map &map, Writer &w) {
  // The total goes first because the count precedes the entries.
  std::uint32_t total = 0;
  for (const MapPoint &point : map.mapPoints()) {
    total += static_cast<std::uint32_t>(map.descriptors(point.id).size());
  }
  w.put(total);
  std::uint32_t index = 0;
  for (const MapPoint &point : map.mapPoints()) {
    for (const DescriptorObservation &d : map.descriptors(point.id)) {
      // Pre-increment, so the first index written is 1.
      w.put(++index);
      // Only the first kFileDescriptorBytes are kept, so wider descriptors are cut down. The scale
      // is not written.
      w.putBytes(d.descriptor(), kFileDescriptorBytes);
      w.putBytes(d.direction.data(), 3 * sizeof(float));
      w.put(d.logDistance);
      if (!w.checkpoint()) return false;
    }
  }
  return true;
}

bool writeMapPoints(const Map &map, Writer &w) {
  w.put(static_cast<std::uint32_t>(map.mapPointCount()));
  std::uint32_t index = 0;
  for (const MapPoint &point : map.mapPoints()) {
    w.put(fileId(point.id));
    w.putBytes(point.position.data(), 3 * sizeof(double));
    const auto count = static_cast<std::uint32_t>(map.descriptors(point.id).size());
    w.put(count);
    // Continues the same running index as writeDescriptors. With two points holding 2 and 1
    // descriptors, the first refers to 1 and 2 and the second to 3.
    for (std::uint32_t i = 0; i < count; ++i) w.put(++index);
    if (!w.checkpoint()) return false;
  }
  return true;
}

bool writeCameras(const Map &map, Writer &w) {
  w.put(static_cast<std::uint32_t>(map.cameraCount()));
  for (const Camera &camera : map.cameras()) {
    // Ids in [kLargeCameraId, kCameraIdOffset) get a warning; the test shows 500000 and 999999
    // warn while 499999 and 1000000 do not.
    if (camera.id >= kLargeCameraId && camera.id < kCameraIdOffset) {
      util::warn("Large camera ID detected. This is likely break in map load\n");
    }
    if (!camera.model) util::fatal("camera %d has no model", camera.id);
    w.put(fileId(camera.id));
    w.putPose(camera.pose);
    w.put(static_cast<std::uint32_t>(camera.model->type()));
    const auto count = static_cast<std::uint32_t>(camera.model->parameterCount());
    w.put(count);
    // The parameters are written as doubles, exactly as many as the count says.
    if (count > 0) w.putBytes(camera.model->parameters(), count * sizeof(double));
  }
  // One checkpoint covers all cameras.
  return w.checkpoint();
}

void writeObservations(const Map &map, const KeyFrame &keyFrame, Writer &w) {
  const std::vector<std::int32_t> &points = map.keyFrameMapPoints(keyFrame.id);
  w.put(static_cast<std::uint32_t>(points.size()));
  for (const std::int32_t point : points) {
    // Stops the process when hasMapPoint(point, true) is false.
    if (!map.hasMapPoint(point, true)) {
      util::fatal("key frame %d observes map point %d, which is not in the map", keyFrame.id,
                  point);
    }
    const MapPointObservation &observation = map.observation(keyFrame.id, point);
    w.put(observation.depth);
    // Booleans are written as one byte, 0 or 1.
    w.put(static_cast<std::uint8_t>(observation.useDepth ? 1 : 0));
    w.put(fileId(point));
    w.put(static_cast<std::uint32_t>(observation.keyPoints.size()));
    for (const CameraKeyPoint &keyPoint : observation.keyPoints) {
      w.put(fileId(keyPoint.camera));
      w.put(keyPoint.x);
      w.put(keyPoint.y);
    }
  }
}

void writeLinks(const Map &map, const KeyFrame &keyFrame, Writer &w) {
  const Map::ConstLinkRange links = map.loopClosureLinks(keyFrame.id);
  w.put(static_cast<std::uint32_t>(links.size()));
  for (const LoopClosureLink &link : links) {
    w.put(fileId(link.from));
    w.put(fileId(link.to));
    w.putPose(link.relativePose);
    // The link's weight is not written; only its pose and uncertainty are.
    w.putUncertainty(link.uncertainty);
  }
}

void writePointCloud(const KeyFrame &keyFrame, bool writePointClouds, Writer &w) {
  // With clouds turned off, every key frame is written as if it had no cloud.
  const util::PointCloud *cloud = writePointClouds ? keyFrame.pointCloud.get() : nullptr;
  if (cloud == nullptr) {
    // Point, normal and colour counts, all zero.
    for (int i = 0; i < 3; ++i) w.put(std::uint32_t{0});
    return;
  }
  const std::size_t count = cloud->points.size();
  w.put(static_cast<std::uint32_t>(count));
  for (const Eigen::Vector3f &p : cloud->points) w.putBytes(p.data(), kVectorBytes);
  // Normals may be absent or one per point; anything else stops the process.
  if (!cloud->normals.empty() && cloud->normals.size() != count) {
    util::fatal("key frame %d: %zu normals for %zu points", keyFrame.id, cloud->normals.size(),
                count);
  }
  w.put(static_cast<std::uint32_t>(cloud->normals.size()));
  for (const Eigen::Vector3f &n : cloud->normals) w.putBytes(n.data(), kVectorBytes);
  const std::size_t colors = cloud->colors.empty() ? 0 : cloud->colors.size();
  if (colors != 0 && colors != count) {
    util::fatal("key frame %d: %zu colours for %zu points", keyFrame.id, colors, count);
  }
  w.put(static_cast<std::uint32_t>(colors));
  // getRgb yields three channels for every colour, which is how gray colours become RGB triples.
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t i = 0; i < colors; ++i) {
    cloud->colors.getRgb(i, rgb);
    w.putBytes(rgb.data(), kColorBytes);
  }
}

void writePosePrior(const Map &map, const KeyFrame &keyFrame, Writer &w) {
  const KeyFrameAttachment *attachment =
      map.findAttachment(keyFrame.id, KeyFrameAttachment::kPosePrior);
  // A single byte says whether the prior record follows.
  w.put(static_cast<std::uint8_t>(attachment ? 1 : 0));
  if (!attachment) return;
  const odometry::PosePrior &prior = *attachment->data();
  w.put(prior.time);
  w.putBytes(prior.position.data(), 3 * sizeof(double));
  w.putBytes(prior.positionCovariance.data(), 9 * sizeof(double));
  w.put(static_cast<std::uint8_t>(prior.hasOrientation ? 1 : 0));
  // Eigen's coeffs() order is x, y, z, w.
  w.putBytes(prior.orientation.coeffs().data(), 4 * sizeof(double));
  w.putBytes(prior.orientationCovariance.data(), 9 * sizeof(double));
  w.putBytes(prior.transform.data(), 16 * sizeof(float));
}

bool writeKeyFrames(const Map &map, Writer &w, bool writePointClouds) {
  w.put(static_cast<std::uint32_t>(map.keyFrameCount()));
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    w.put(fileId(keyFrame.id));
    w.put(keyFrame.time);
    w.putPose(keyFrame.mapPose);
    w.putPose(keyFrame.odometryPose);
    w.put(static_cast<std::uint8_t>(keyFrame.vioPrior ? 1 : 0));
    const KeyFrame *previous = keyFrame.previous;
    // Id 0 stands for no previous key frame.
    w.put(previous ? fileId(previous->id) : std::uint32_t{0});
    const VioConstraint *constraint =
        previous ? map.findVioConstraint(previous->id, keyFrame.id) : nullptr;
    w.put(std::uint32_t{constraint ? 1u : 0u});
    if (constraint) {
      w.putPose(constraint->relativePose());
      w.putUncertainty(constraint->uncertainty());
    }
    writeObservations(map, keyFrame, w);
    writeLinks(map, keyFrame, w);
    writePointCloud(keyFrame, writePointClouds, w);
    writePosePrior(map, keyFrame, w);
    // Checkpoints once per key frame, so a failed stream ends the loop at the next key frame.
    if (!w.checkpoint()) return false;
  }
  return true;
}

}  // namespace

std::string fewDescriptors(const Map &map) {
  std::size_t points = 0, described = 0;
  for (const MapPoint &point : map.mapPoints()) {
    ++points;
    if (map.hasDescriptors(point.id)) ++described;
  }
  // Empty unless fewer than a tenth of the points have descriptors: with 100 points, 9 described
  // gives a message while 10 gives "".
  if (points == 0 || 10 * described >= points) return "";
  return "descriptors for " + std::to_string(described) + " of its " + std::to_string(points) +
         " map points";
}

bool writeBinaryMap(const Map &map, std::ostream &out, bool writePointClouds) {
  Writer w(out);
  writeVersion(w);
  // The && chain stops at the first section that reports a failed stream, and finish is then
  // skipped.
  return writeDescriptors(map, w) && writeMapPoints(map, w) && writeCameras(map, w) &&
         writeKeyFrames(map, w, writePointClouds) && w.finish();
}

}  // namespace slam
