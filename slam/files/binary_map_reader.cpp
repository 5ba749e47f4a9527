#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "slam/files/binary_map.h"
#include "slam/files/binary_map_format.h"
#include "slam/map/map.h"
#include "util/file_utils.h"
#include "util/point_cloud.h"

namespace slam {
namespace {

using namespace binary_map_format;

// Reads the fields through a buffer and knows how many bytes are left, so
// that a count can be checked before anything is allocated for it. Once a
// read fails every later read fails too.
class Reader {
 public:
  explicit Reader(std::istream &in) : in_(in) {
    if (!in_) return;
    const std::istream::pos_type start = in_.tellg();
    if (start != std::istream::pos_type(-1) && in_.seekg(0, std::ios::end)) {
      const std::istream::pos_type end = in_.tellg();
      if (in_.seekg(start) && end != std::istream::pos_type(-1) && end >= start) {
        streamLeft_ = static_cast<std::uint64_t>(end - start);
        sizeKnown_ = true;
      }
    }
    // A stream that cannot seek is read as it comes.
    if (!sizeKnown_) in_.clear();
  }

  bool fail() {
    ok_ = false;
    return false;
  }

  template <class T>
  bool get(T &value) {
    static_assert(std::is_trivially_copyable<T>::value, "fields are copied byte by byte");
    return getBytes(&value, sizeof(T));
  }

  bool getBytes(void *data, std::size_t size) {
    char *out = static_cast<char *>(data);
    while (ok_ && size > 0) {
      if (position_ == buffer_.size() && !refill()) return fail();
      const std::size_t n = std::min(size, buffer_.size() - position_);
      std::memcpy(out, buffer_.data() + position_, n);
      position_ += n;
      out += n;
      size -= n;
    }
    return ok_;
  }

  // A pose of finite numbers (the bottom row is not read); the engine never
  // holds another, and one would spread through every solve it enters.
  bool getPose(util::SE3 &pose) {
    Eigen::Matrix4d m;
    if (!getBytes(m.data(), kPoseBytes)) return false;
    if (!m.topRows<3>().allFinite()) return fail();
    pose = util::SE3::fromMatrix(m);
    if (!pose.orientation.coeffs().allFinite()) return fail();
    return true;
  }

  // Infinite values are kept (an orientation without information); a NaN
  // is refused.
  bool getUncertainty(Uncertainty &uncertainty) {
    if (!getBytes(uncertainty.data(), kUncertaintyBytes)) return false;
    for (const float u : uncertainty) {
      if (std::isnan(u)) return fail();
    }
    return true;
  }

  template <class Derived>
  bool getFinite(Eigen::MatrixBase<Derived> &values) {
    using Scalar = typename Derived::Scalar;
    static_assert(Derived::SizeAtCompileTime > 0, "a fixed-size vector or matrix");
    if (!getBytes(values.derived().data(), Derived::SizeAtCompileTime * sizeof(Scalar))) {
      return false;
    }
    return values.allFinite() || fail();
  }

  bool getFinite(float &value) { return get(value) && (std::isfinite(value) || fail()); }

  // A u32 count of items of at least `itemBytes` bytes each; refused when
  // they cannot all fit in what is left.
  bool getCount(std::uint32_t &count, std::size_t itemBytes) {
    if (!get(count)) return false;
    if (sizeKnown_ && count > bytesLeft() / itemBytes) return fail();
    return true;
  }

  // How many items to reserve room for: the checked count when the size of
  // the input is known, else none (the items then arrive one by one).
  std::size_t reservable(std::uint32_t count) const { return sizeKnown_ ? count : 0; }

 private:
  static constexpr std::size_t kChunkBytes = 1 << 16;

  std::uint64_t bytesLeft() const { return streamLeft_ + (buffer_.size() - position_); }

  bool refill() {
    buffer_.resize(kChunkBytes);
    position_ = 0;
    in_.read(buffer_.data(), std::streamsize(kChunkBytes));
    const std::size_t got = static_cast<std::size_t>(in_.gcount());
    buffer_.resize(got);
    streamLeft_ -= std::min<std::uint64_t>(streamLeft_, got);
    return got > 0;
  }

  std::istream &in_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::uint64_t streamLeft_ = std::numeric_limits<std::uint64_t>::max();
  bool sizeKnown_ = false;
  bool ok_ = true;
};

// Each section returns false for a stream that ends early or a file
// that breaks the format or holds what the engine never writes: an id
// above kMaxRecordId, a number that is not finite where the engine keeps
// finite ones, a loop-closure link from a key frame to itself. What the
// writer itself may put in a file is kept
// readable: an observation of a map point that is not in the file (one of a
// staging key frame's new points) and a link to a key frame that is not in
// the file are dropped, and a map point observed twice by one key frame is
// kept once.

// The descriptor table: entries by their index in the file.
using DescriptorTable = absl::flat_hash_map<std::uint32_t, DescriptorObservationImpl<32>>;

// A version text for a message: bytes that are not printable become '?'.
std::string printable(const std::string &text) {
  std::string result = text;
  for (char &c : result) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return result;
}

bool readVersion(Reader &r) {
  const std::string expected = kBinaryMapVersion;
  std::uint32_t length = 0;
  if (!r.get(length)) return false;
  // Another length cannot be this version; nor is it read, so a file that
  // is no map at all is not taken for one with a long version text.
  if (length != expected.size()) return r.fail();
  std::string version(length, '\0');
  for (char &c : version) {
    std::uint32_t code = 0;
    if (!r.get(code)) return false;
    c = static_cast<char>(code & 0xff);
  }
  if (version != expected) {
    throw std::runtime_error("Binary map version (" + printable(version) +
                             ") must be the same as the SDK version (" + expected + ")");
  }
  return true;
}

bool readDescriptors(Reader &r, DescriptorTable &table) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kDescriptorEntryBytes)) return false;
  table.reserve(r.reservable(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t index = 0;
    DescriptorObservationImpl<32> descriptor;
    if (!r.get(index) || !r.getBytes(descriptor.bytes.data(), kFileDescriptorBytes) ||
        !r.getBytes(descriptor.direction.data(), 3 * sizeof(float)) ||
        !r.get(descriptor.logDistance)) {
      return false;
    }
    descriptor.scale = 0.0f;
    if (!table.emplace(index, descriptor).second) return r.fail();
  }
  return true;
}

bool readMapPoints(Reader &r, const DescriptorTable &table, Map &map) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kMapPointBytes)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t fileIdValue = 0;
    Eigen::Vector3d position;
    std::uint32_t descriptors = 0;
    if (!r.get(fileIdValue) || !r.getFinite(position) ||
        !r.getCount(descriptors, sizeof(std::uint32_t))) {
      return false;
    }
    if (fileIdValue > kMaxRecordId) return r.fail();
    const auto id = static_cast<std::int32_t>(fileIdValue);
    if (map.hasMapPoint(id, false)) return r.fail();
    map.addMapPoint(id).position = position;
    map.clearDescriptors(id);
    for (std::uint32_t j = 0; j < descriptors; ++j) {
      std::uint32_t index = 0;
      if (!r.get(index)) return false;
      const auto it = index == 0 ? table.end() : table.find(index);
      if (it == table.end()) return r.fail();
      map.addDescriptor(id, it->second, kFileDescriptorBytes);
    }
  }
  return true;
}

// The model type's parameter count, or -1 for a type the file cannot hold.
int parameterCountOfType(std::uint32_t type) {
  switch (type) {
    case 0:
      return 0;
    case 1:
      return 4;
    case 2:
      return 3;
    default:
      return -1;
  }
}

// Ids written by older versions are moved above the offset, where the
// engine's own camera ids live.
std::int32_t shiftedCameraId(std::uint32_t fileIdValue) {
  const auto id = static_cast<std::int32_t>(fileIdValue);
  return id >= kCameraIdOffset ? id : id + kCameraIdOffset;
}

bool readCameras(Reader &r, Map &map) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kCameraBytes)) return false;
  double parameters[kMaxCameraParameters];
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t fileIdValue = 0;
    util::SE3 pose;
    std::uint32_t type = 0;
    std::uint32_t parameterCount = 0;
    if (!r.get(fileIdValue) || !r.getPose(pose) || !r.get(type) || !r.get(parameterCount)) {
      return false;
    }
    if (parameterCount > kMaxCameraParameters) return r.fail();
    if (!r.getBytes(parameters, parameterCount * sizeof(double))) return false;
    if (parameterCountOfType(type) != static_cast<int>(parameterCount)) return r.fail();
    if (fileIdValue > std::uint32_t(std::numeric_limits<std::int32_t>::max())) return r.fail();
    for (std::uint32_t j = 0; j < parameterCount; ++j) {
      if (!std::isfinite(parameters[j])) return r.fail();
    }
    Camera &camera = map.addCamera(shiftedCameraId(fileIdValue));
    camera.pose = pose;
    camera.model =
        Camera::Model::create(static_cast<int>(type), parameters, static_cast<int>(parameterCount));
  }
  return true;
}

bool readObservations(Reader &r, std::int32_t keyFrame, Map &map) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kObservationBytes)) return false;
  std::vector<CameraKeyPoint> keyPoints;
  for (std::uint32_t i = 0; i < count; ++i) {
    float depth = 0.0f;
    std::uint8_t useDepth = 0;
    std::uint32_t point = 0;
    std::uint32_t keyPointCount = 0;
    if (!r.getFinite(depth) || !r.get(useDepth) || !r.get(point) ||
        !r.getCount(keyPointCount, kKeyPointBytes)) {
      return false;
    }
    // An observation is where a point was seen: without a key point it has
    // no measurement and no camera to reproject into.
    if (keyPointCount == 0) return r.fail();
    keyPoints.clear();
    keyPoints.reserve(r.reservable(keyPointCount));
    for (std::uint32_t j = 0; j < keyPointCount; ++j) {
      std::uint32_t camera = 0;
      CameraKeyPoint keyPoint;
      if (!r.get(camera) || !r.getFinite(keyPoint.x) || !r.getFinite(keyPoint.y)) return false;
      keyPoint.camera = shiftedCameraId(camera);
      if (!map.hasCamera(keyPoint.camera)) return r.fail();
      keyPoints.push_back(keyPoint);
    }
    const auto mapPoint = static_cast<std::int32_t>(point);
    if (mapPoint == 0 || !map.hasMapPoint(mapPoint, false)) continue;
    if (map.hasObservation(keyFrame, mapPoint)) continue;
    MapPointObservation &observation = map.addObservation(keyFrame, mapPoint);
    observation.depth = depth;
    observation.useDepth = useDepth != 0;
    observation.keyPoints = keyPoints;
  }
  return true;
}

// Links must leave the key frame they are stored with for another one (a
// link to itself would hand the solver one pose twice). They enter the map
// once every key frame is read, those whose target is not in the file
// dropped.
bool readLinks(Reader &r, std::int32_t keyFrame, std::vector<LoopClosureLink> &links) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kLinkBytes)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    LoopClosureLink link;
    if (!r.get(from) || !r.get(to) || !r.getPose(link.relativePose) ||
        !r.getUncertainty(link.uncertainty)) {
      return false;
    }
    if (static_cast<std::int32_t>(from) != keyFrame || to == from) return r.fail();
    link.from = keyFrame;
    link.to = static_cast<std::int32_t>(to);
    link.weight = 1.0;
    links.push_back(link);
  }
  return true;
}

bool readVectors(Reader &r, std::uint32_t count, std::vector<Eigen::Vector3f> &vectors,
                 bool finite) {
  vectors.reserve(r.reservable(count));
  Eigen::Vector3f v;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!r.getBytes(v.data(), kVectorBytes)) return false;
    if (finite && !v.allFinite()) return r.fail();
    vectors.push_back(v);
  }
  return true;
}

bool readPointCloud(Reader &r, KeyFrame &keyFrame) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kVectorBytes)) return false;
  auto cloud = std::make_shared<util::PointCloud>();
  if (!readVectors(r, count, cloud->points, true)) return false;
  std::uint32_t normals = 0;
  if (!r.getCount(normals, kVectorBytes)) return false;
  if (normals != 0 && normals != count) return r.fail();
  if (!readVectors(r, normals, cloud->normals, false)) return false;
  std::uint32_t colors = 0;
  if (!r.getCount(colors, kColorBytes)) return false;
  if (colors != 0 && colors != count) return r.fail();
  cloud->colors.data.reserve(3 * std::size_t{r.reservable(colors)});
  for (std::uint32_t i = 0; i < colors; ++i) {
    std::uint8_t rgb[3];
    if (!r.getBytes(rgb, kColorBytes)) return false;
    cloud->colors.addRgb(rgb[0], rgb[1], rgb[2]);
  }
  // The file does not store the centroid: it is the mean of the points, as
  // the clouds the engine makes hold it.
  cloud->centroid = util::centroidOf(cloud->points);
  if (count > 0) keyFrame.pointCloud = std::move(cloud);
  return true;
}

bool readPosePrior(Reader &r, std::int32_t keyFrame, Map &map) {
  std::uint8_t present = 0;
  if (!r.get(present)) return false;
  if (present == 0) return true;
  odometry::PosePrior prior;
  std::uint8_t hasOrientation = 0;
  Eigen::Vector4d orientation;
  if (!r.get(prior.time) || !r.getFinite(prior.position) ||
      !r.getBytes(prior.positionCovariance.data(), 9 * sizeof(double)) || !r.get(hasOrientation) ||
      !r.getFinite(orientation) ||
      !r.getBytes(prior.orientationCovariance.data(), 9 * sizeof(double)) ||
      !r.getFinite(prior.transform)) {
    return false;
  }
  // A prior without orientation has infinite orientation variances.
  if (!std::isfinite(prior.time) || prior.positionCovariance.hasNaN() ||
      prior.orientationCovariance.hasNaN()) {
    return r.fail();
  }
  prior.orientation.coeffs() = orientation;
  prior.valid = true;
  prior.hasOrientation = hasOrientation != 0;
  *map.addAttachment(keyFrame) = KeyFrameAttachment(prior);
  return true;
}

// Key frames form one chain in id order, as the map keeps them: the first
// has no previous key frame, every later one follows the key frame read just
// before it. Their times need not grow: a session whose clock restarts keeps
// adding key frames with earlier times, and its saved map must load again.
bool readKeyFrames(Reader &r, Map &map) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kKeyFrameBytes)) return false;
  const KeyFrame *last = nullptr;
  std::vector<LoopClosureLink> links;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t fileIdValue = 0;
    double time = 0.0;
    util::SE3 mapPose;
    util::SE3 odometryPose;
    std::uint8_t vioPrior = 0;
    std::uint32_t previous = 0;
    std::uint32_t constraintFlag = 0;
    if (!r.get(fileIdValue) || !r.get(time) || !r.getPose(mapPose) || !r.getPose(odometryPose) ||
        !r.get(vioPrior) || !r.get(previous) || !r.get(constraintFlag)) {
      return false;
    }
    if (fileIdValue == 0 || fileIdValue > kMaxRecordId) return r.fail();
    const auto id = static_cast<std::int32_t>(fileIdValue);
    if (last && id <= last->id) return r.fail();
    const std::uint32_t expectedPrevious = last ? fileId(last->id) : 0;
    if (previous != expectedPrevious || !std::isfinite(time)) return r.fail();
    if (constraintFlag > 1 || (constraintFlag == 1 && !last)) return r.fail();

    KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.mapPose = mapPose;
    keyFrame.odometryPose = odometryPose;
    keyFrame.vioPrior = vioPrior != 0;
    if (last) map.setPreviousKeyFrame(id, last->id);
    if (constraintFlag == 1) {
      util::SE3 relativePose;
      Uncertainty uncertainty;
      if (!r.getPose(relativePose) || !r.getUncertainty(uncertainty)) return false;
      map.addVioConstraint(last->id, id) = VioConstraint(relativePose, uncertainty);
    }
    if (!readObservations(r, id, map) || !readLinks(r, id, links) || !readPointCloud(r, keyFrame) ||
        !readPosePrior(r, id, map)) {
      return false;
    }
    last = &keyFrame;
  }
  for (const LoopClosureLink &link : links) {
    if (map.findKeyFrame(link.to, false)) map.addLoopClosureLink(link.from, link.to) = link;
  }
  return true;
}

}  // namespace

bool readBinaryMap(Map &map, std::istream &in) {
  map.clear();
  Reader r(in);
  DescriptorTable descriptors;
  const bool read = readVersion(r) && readDescriptors(r, descriptors) &&
                    readMapPoints(r, descriptors, map) && readCameras(r, map) &&
                    readKeyFrames(r, map);
  if (!read) map.clear();
  return read;
}

void loadMap(Map &map, const std::string &path) {
  util::FileOpening opening;
  const std::unique_ptr<std::istream> file = util::openRegularFile(path, &opening);
  if (opening == util::FileOpening::kNotRegular) {
    throw std::runtime_error("failed to open " + path + " for reading: not a regular file");
  }
  if (!file) throw std::runtime_error("failed to open " + path + " for reading");
  if (!readBinaryMap(map, *file)) throw std::runtime_error("failed to read map from " + path);
}

}  // namespace slam
