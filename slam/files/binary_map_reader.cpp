#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// How far from unit length a quaternion, and from orthonormal a rotation
// block, may be. What the engine writes is unit up to rounding (single
// precision included) or, for a host's orientation, within 1e-3; a
// hundredth leaves room for both and still refuses what is no rotation.
constexpr double kUnitTolerance = 1e-2;

// A number for a message.
template <class T>
std::string text(T value) {
  static_assert(std::is_arithmetic<T>::value, "a number");
  if constexpr (std::is_floating_point<T>::value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.10g", static_cast<double>(value));
    return buffer;
  } else {
    return std::to_string(value);
  }
}

// Reads the fields through a buffer and knows how many bytes are left, so
// that a count can be checked before anything is allocated for it. Once a
// read fails every later read fails too. A refusal keeps one message: the
// records being read, what is wrong and the byte offset of the field.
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

  // The records a refusal names, outermost first ("key frame 17",
  // "observation 3"). Labels are literals and numbers are kept as they are:
  // naming a place costs nothing until a message is made.
  static constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();
  void enter(const char *label, std::uint64_t number) {
    if (depth_ < places_.size()) places_[depth_] = {label, number};
    ++depth_;
  }
  void rename(const char *label, std::uint64_t number) {
    if (depth_ > 0 && depth_ <= places_.size()) places_[depth_ - 1] = {label, number};
  }
  void leave() { --depth_; }

  // Bytes read since the start of the map.
  std::uint64_t offset() const { return offset_; }

  // Refuses the file: `what` is wrong with the field at byte `at`. Only the
  // first refusal is kept. Always false.
  bool refuse(std::uint64_t at, const std::string &what) {
    if (!ok_) return false;
    ok_ = false;
    std::string where;
    for (std::size_t i = 0; i < std::min(depth_, places_.size()); ++i) {
      if (!where.empty()) where += ", ";
      where += places_[i].label;
      if (places_[i].number != kNoNumber) where += " " + text(places_[i].number);
    }
    error_ = (where.empty() ? "" : where + ": ") + what + " at byte " + text(at);
    return false;
  }
  // ... in the field read last.
  bool refuse(const std::string &what) { return refuse(fieldStart_, what); }

  const std::string &error() const { return error_; }

  template <class T>
  bool get(T &value) {
    static_assert(std::is_trivially_copyable<T>::value, "fields are copied byte by byte");
    return getBytes(&value, sizeof(T));
  }

  bool getBytes(void *data, std::size_t size) {
    if (!ok_) return false;
    fieldStart_ = offset_;
    char *out = static_cast<char *>(data);
    while (size > 0) {
      if (position_ == buffer_.size() && !refill()) return refuse(offset_, "the file ends");
      const std::size_t n = std::min(size, buffer_.size() - position_);
      std::memcpy(out, buffer_.data() + position_, n);
      position_ += n;
      offset_ += n;
      out += n;
      size -= n;
    }
    return true;
  }

  // A pose of finite numbers (the bottom row is not read) whose 3x3 block is
  // a rotation; the engine never holds another, and one would spread through
  // every solve it enters. The writer writes the matrix of a unit
  // quaternion: a block that is zero, scaled, sheared or a reflection would
  // otherwise be read as some rotation it never was.
  bool getPose(util::SE3 &pose, const char *name) {
    Eigen::Matrix4d m;
    if (!getBytes(m.data(), kPoseBytes)) return false;
    if (!m.topRows<3>().allFinite()) return refuse(std::string(name) + " is not finite");
    const Eigen::Matrix3d block = m.topLeftCorner<3, 3>();
    const double skew =
        (block.transpose() * block - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
    if (!(skew <= kUnitTolerance) || !(block.determinant() > 0.0)) {
      return refuse(std::string(name) + " has no rotation: its 3x3 block is not a rotation");
    }
    pose = util::SE3::fromMatrix(m);
    if (!pose.orientation.coeffs().allFinite()) {
      return refuse(std::string(name) + " has no rotation");
    }
    return true;
  }

  // Infinite values are kept (an orientation without information); a NaN
  // is refused.
  bool getUncertainty(Uncertainty &uncertainty, const char *name) {
    if (!getBytes(uncertainty.data(), kUncertaintyBytes)) return false;
    for (const float u : uncertainty) {
      if (std::isnan(u)) return refuse(std::string(name) + " holds a NaN");
    }
    return true;
  }

  template <class Derived>
  bool getFinite(Eigen::MatrixBase<Derived> &values, const char *name) {
    using Scalar = typename Derived::Scalar;
    static_assert(Derived::SizeAtCompileTime > 0, "a fixed-size vector or matrix");
    if (!getBytes(values.derived().data(), Derived::SizeAtCompileTime * sizeof(Scalar))) {
      return false;
    }
    return values.allFinite() || refuse(std::string(name) + " is not finite");
  }

  bool getFinite(float &value, const char *name) { return getFiniteNumber(value, name); }
  bool getFinite(double &value, const char *name) { return getFiniteNumber(value, name); }

  // A u32 count of items of at least `itemBytes` bytes each; refused when
  // they cannot all fit in what is left.
  bool getCount(std::uint32_t &count, std::size_t itemBytes, const char *name) {
    if (!get(count)) return false;
    if (sizeKnown_ && count > bytesLeft() / itemBytes) {
      return refuse(std::string(name) + " " + text(count) + " is more than the " +
                    text(bytesLeft()) + " bytes left can hold");
    }
    return true;
  }

  // How many items to reserve room for: the checked count when the size of
  // the input is known, else none (the items then arrive one by one).
  std::size_t reservable(std::uint32_t count) const { return sizeKnown_ ? count : 0; }

  // True when the map ends where the input does: the writer puts nothing
  // after the last record, and bytes there would be a map cut off or two
  // files joined.
  bool atEnd() {
    if (!ok_) return false;
    if (position_ == buffer_.size() && !refill()) return true;
    const std::uint64_t left = bytesLeft();
    const std::string follow = !sizeKnown_ ? "bytes follow"
                               : left == 1 ? "1 byte follows"
                                           : text(left) + " bytes follow";
    return refuse(offset_, follow + " the end of the map");
  }

 private:
  static constexpr std::size_t kChunkBytes = 1 << 16;

  struct Level {
    const char *label = "";
    std::uint64_t number = kNoNumber;
  };

  template <class T>
  bool getFiniteNumber(T &value, const char *name) {
    if (!get(value)) return false;
    return std::isfinite(value) || refuse(std::string(name) + " " + text(value) + " is not finite");
  }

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
  std::uint64_t offset_ = 0;
  std::uint64_t fieldStart_ = 0;
  std::array<Level, 4> places_;
  std::size_t depth_ = 0;
  std::string error_;
};

// The record being read, for the time it is read.
class Place {
 public:
  Place(Reader &r, const char *label, std::uint64_t number = Reader::kNoNumber) : r_(r) {
    r_.enter(label, number);
  }
  ~Place() { r_.leave(); }
  Place(const Place &) = delete;
  Place &operator=(const Place &) = delete;
  void rename(const char *label, std::uint64_t number) { r_.rename(label, number); }

 private:
  Reader &r_;
};

// Each section returns false for a stream that ends early or a file
// that breaks the format or holds what the engine never writes: an id
// outside 1 to kMaxRecordId, a record id given twice, a number that is not
// finite where the engine keeps finite ones, camera intrinsics no camera
// has, a loop-closure link from a key frame to itself, bytes after the last
// record. What the writer itself may put in a file is kept readable: an
// observation of a map point that is not in the file (one of a staging key
// frame's new points) and a link to a key frame that is not in the file are
// dropped, a map point observed twice by one key frame is kept once, and
// point-cloud normals are taken as they are (a neighbourhood whose spread
// overflows single precision gave a zero or NaN normal).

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
  Place place(r, "version block");
  std::uint32_t length = 0;
  if (!r.get(length)) return false;
  // Another length cannot be this version; nor is it read, so a file that
  // is no map at all is not taken for one with a long version text.
  if (length != expected.size()) {
    return r.refuse("length " + text(length) + " is not " + text(expected.size()));
  }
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
  if (!r.getCount(count, kDescriptorEntryBytes, "descriptor count")) return false;
  table.reserve(r.reservable(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    Place place(r, "descriptor entry", i);
    const std::uint64_t at = r.offset();
    std::uint32_t index = 0;
    DescriptorObservationImpl<32> descriptor;
    if (!r.get(index) || !r.getBytes(descriptor.bytes.data(), kFileDescriptorBytes) ||
        !r.getBytes(descriptor.direction.data(), 3 * sizeof(float)) ||
        !r.get(descriptor.logDistance)) {
      return false;
    }
    descriptor.scale = 0.0f;
    if (!table.emplace(index, descriptor).second) {
      return r.refuse(at, "index " + text(index) + " given twice");
    }
  }
  return true;
}

// Record ids run from 1 to kMaxRecordId.
bool checkRecordId(Reader &r, std::uint32_t id) {
  if (id == 0 || id > kMaxRecordId) {
    return r.refuse("id " + text(id) + " is outside 1 to " + text(kMaxRecordId));
  }
  return true;
}

bool readMapPoints(Reader &r, const DescriptorTable &table, Map &map) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kMapPointBytes, "map point count")) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    Place place(r, "map point record", i);
    std::uint32_t fileIdValue = 0;
    if (!r.get(fileIdValue)) return false;
    place.rename("map point", fileIdValue);
    // The engine numbers map points from 1; an observation of map point 0
    // means none.
    if (!checkRecordId(r, fileIdValue)) return false;
    const auto id = static_cast<std::int32_t>(fileIdValue);
    if (map.hasMapPoint(id, false)) return r.refuse("id " + text(fileIdValue) + " given twice");
    Eigen::Vector3d position;
    std::uint32_t descriptors = 0;
    if (!r.getFinite(position, "position") ||
        !r.getCount(descriptors, sizeof(std::uint32_t), "descriptor count")) {
      return false;
    }
    map.addMapPoint(id).position = position;
    map.clearDescriptors(id);
    for (std::uint32_t j = 0; j < descriptors; ++j) {
      std::uint32_t index = 0;
      if (!r.get(index)) return false;
      const auto it = index == 0 ? table.end() : table.find(index);
      if (it == table.end()) {
        return r.refuse("descriptor reference " + text(index) + " is not in the table");
      }
      map.addDescriptor(id, it->second, kFileDescriptorBytes);
    }
  }
  return true;
}

// What a camera model's parameter may hold.
struct ParameterRule {
  const char *name;
  bool positive;
};

constexpr ParameterRule kPinholeRules[] = {{"focal length fx", true},
                                           {"focal length fy", true},
                                           {"principal point cx", false},
                                           {"principal point cy", false}};
constexpr ParameterRule kBalRules[] = {
    {"focal length f", true}, {"radial coefficient k1", false}, {"radial coefficient k2", false}};

// The model type's parameters, or none for a type the file cannot hold.
struct ModelRules {
  bool known;
  const ParameterRule *rules;
  std::uint32_t count;
};

ModelRules rulesOfType(std::uint32_t type) {
  switch (type) {
    case 0:
      return {true, nullptr, 0};
    case 1:
      return {true, kPinholeRules, 4};
    case 2:
      return {true, kBalRules, 3};
    default:
      return {false, nullptr, 0};
  }
}

// Ids written by older versions are moved above the offset, where the
// engine's own camera ids live.
std::int32_t shiftedCameraId(std::uint32_t fileIdValue) {
  const auto id = static_cast<std::int32_t>(fileIdValue);
  return id >= kCameraIdOffset ? id : id + kCameraIdOffset;
}

// The parameters of a model the engine could have made: the live map's
// cameras start at projection as the identity, (1, 1, 0, 0) or (1, 0, 0),
// and an optimiser refines a residual correction from there; a camera in
// pixels holds what a calibration gives. Focal lengths are positive (a
// model divides by them), and no value lies beyond kMaxCameraParameter.
bool readCameraParameters(Reader &r, const ModelRules &model, double *parameters) {
  for (std::uint32_t j = 0; j < model.count; ++j) {
    const ParameterRule &rule = model.rules[j];
    double &value = parameters[j];
    if (!r.get(value)) return false;
    std::string fault;
    if (!std::isfinite(value)) {
      fault = "is not finite";
    } else if (rule.positive && !(value > 0.0)) {
      fault = "is not positive";
    } else if (std::abs(value) > kMaxCameraParameter) {
      fault = "is beyond " + text(kMaxCameraParameter);
    }
    if (!fault.empty()) return r.refuse(std::string(rule.name) + " " + text(value) + " " + fault);
  }
  return true;
}

bool readCameras(Reader &r, Map &map) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kCameraBytes, "camera count")) return false;
  double parameters[kMaxCameraParameters];
  for (std::uint32_t i = 0; i < count; ++i) {
    Place place(r, "camera record", i);
    std::uint32_t fileIdValue = 0;
    if (!r.get(fileIdValue)) return false;
    place.rename("camera", fileIdValue);
    if (fileIdValue > std::uint32_t(std::numeric_limits<std::int32_t>::max())) {
      return r.refuse("id " + text(fileIdValue) + " is above " +
                      text(std::numeric_limits<std::int32_t>::max()));
    }
    const std::int32_t id = shiftedCameraId(fileIdValue);
    if (map.hasCamera(id)) {
      return r.refuse("id " + text(fileIdValue) + " is read as camera " + text(id) +
                      ", which the file gave before");
    }
    util::SE3 pose;
    std::uint32_t type = 0;
    if (!r.getPose(pose, "pose") || !r.get(type)) return false;
    const ModelRules model = rulesOfType(type);
    if (!model.known) return r.refuse("model type " + text(type) + " is unknown");
    std::uint32_t parameterCount = 0;
    if (!r.get(parameterCount)) return false;
    if (parameterCount != model.count) {
      return r.refuse("parameter count " + text(parameterCount) + " is not the " +
                      text(model.count) + " of model type " + text(type));
    }
    if (!readCameraParameters(r, model, parameters)) return false;
    Camera &camera = map.addCamera(id);
    camera.pose = pose;
    camera.model =
        Camera::Model::create(static_cast<int>(type), parameters, static_cast<int>(parameterCount));
  }
  return true;
}

bool readObservations(Reader &r, std::int32_t keyFrame, Map &map) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kObservationBytes, "observation count")) return false;
  std::vector<CameraKeyPoint> keyPoints;
  for (std::uint32_t i = 0; i < count; ++i) {
    Place place(r, "observation", i);
    float depth = 0.0f;
    std::uint8_t useDepth = 0;
    std::uint32_t point = 0;
    std::uint32_t keyPointCount = 0;
    if (!r.getFinite(depth, "depth") || !r.get(useDepth) || !r.get(point) ||
        !r.getCount(keyPointCount, kKeyPointBytes, "key point count")) {
      return false;
    }
    // An observation is where a point was seen: without a key point it has
    // no measurement and no camera to reproject into.
    if (keyPointCount == 0) return r.refuse("key point count is 0");
    keyPoints.clear();
    keyPoints.reserve(r.reservable(keyPointCount));
    for (std::uint32_t j = 0; j < keyPointCount; ++j) {
      Place keyPointPlace(r, "key point", j);
      std::uint32_t camera = 0;
      CameraKeyPoint keyPoint;
      if (!r.get(camera)) return false;
      keyPoint.camera = shiftedCameraId(camera);
      if (!map.hasCamera(keyPoint.camera)) {
        return r.refuse("camera " + text(camera) + " is not in the file");
      }
      if (!r.getFinite(keyPoint.x, "x") || !r.getFinite(keyPoint.y, "y")) return false;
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
// link to itself would hand the solver one pose twice), each target once, as
// the map holds them. They enter the map once every key frame is read, those
// whose target is not in the file dropped.
bool readLinks(Reader &r, std::int32_t keyFrame, std::vector<LoopClosureLink> &links) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kLinkBytes, "link count")) return false;
  const std::size_t first = links.size();
  for (std::uint32_t i = 0; i < count; ++i) {
    Place place(r, "link", i);
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    if (!r.get(from)) return false;
    if (static_cast<std::int32_t>(from) != keyFrame) {
      return r.refuse("leaves key frame " + text(from) + ", not this one");
    }
    if (!r.get(to)) return false;
    if (to == from) return r.refuse("links the key frame to itself");
    const auto target = static_cast<std::int32_t>(to);
    for (std::size_t j = first; j < links.size(); ++j) {
      if (links[j].to == target) return r.refuse("target key frame " + text(to) + " given twice");
    }
    LoopClosureLink link;
    if (!r.getPose(link.relativePose, "relative pose") ||
        !r.getUncertainty(link.uncertainty, "uncertainty")) {
      return false;
    }
    link.from = keyFrame;
    link.to = target;
    link.weight = 1.0;
    links.push_back(link);
  }
  return true;
}

// Positions are finite, as the clouds the engine makes hold them; normals
// are taken as they are.
bool readVectors(Reader &r, std::uint32_t count, std::vector<Eigen::Vector3f> &vectors,
                 const char *finiteName) {
  vectors.reserve(r.reservable(count));
  Eigen::Vector3f v;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!r.getBytes(v.data(), kVectorBytes)) return false;
    if (finiteName && !v.allFinite()) {
      return r.refuse(std::string(finiteName) + " " + text(i) + " is not finite");
    }
    vectors.push_back(v);
  }
  return true;
}

bool readPointCloud(Reader &r, KeyFrame &keyFrame) {
  std::uint32_t count = 0;
  if (!r.getCount(count, kVectorBytes, "cloud point count")) return false;
  auto cloud = std::make_shared<util::PointCloud>();
  if (!readVectors(r, count, cloud->points, "cloud point")) return false;
  std::uint32_t normals = 0;
  if (!r.getCount(normals, kVectorBytes, "normal count")) return false;
  if (normals != 0 && normals != count) {
    return r.refuse("normal count " + text(normals) + " is neither 0 nor the point count " +
                    text(count));
  }
  if (!readVectors(r, normals, cloud->normals, nullptr)) return false;
  std::uint32_t colors = 0;
  if (!r.getCount(colors, kColorBytes, "colour count")) return false;
  if (colors != 0 && colors != count) {
    return r.refuse("colour count " + text(colors) + " is neither 0 nor the point count " +
                    text(count));
  }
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
  Place place(r, "pose prior");
  odometry::PosePrior prior;
  std::uint8_t hasOrientation = 0;
  Eigen::Vector4d orientation;
  // A prior without orientation has infinite orientation variances.
  if (!r.getFinite(prior.time, "time") || !r.getFinite(prior.position, "position") ||
      !r.getBytes(prior.positionCovariance.data(), 9 * sizeof(double))) {
    return false;
  }
  if (prior.positionCovariance.hasNaN()) return r.refuse("position covariance holds a NaN");
  if (!r.get(hasOrientation) || !r.getFinite(orientation, "orientation")) return false;
  // The engine keeps a unit quaternion here (the identity when the prior has
  // no orientation), from a host's orientation it takes only within 1e-3 of
  // unit length; a quaternion of zero is no rotation at all.
  if (!(std::abs(orientation.norm() - 1.0) <= kUnitTolerance)) {
    return r.refuse("orientation of length " + text(orientation.norm()) + " is not a rotation");
  }
  if (!r.getBytes(prior.orientationCovariance.data(), 9 * sizeof(double))) return false;
  if (prior.orientationCovariance.hasNaN()) {
    return r.refuse("orientation covariance holds a NaN");
  }
  if (!r.getFinite(prior.transform, "transform")) return false;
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
  if (!r.getCount(count, kKeyFrameBytes, "key frame count")) return false;
  const KeyFrame *last = nullptr;
  std::vector<LoopClosureLink> links;
  for (std::uint32_t i = 0; i < count; ++i) {
    Place place(r, "key frame record", i);
    std::uint32_t fileIdValue = 0;
    if (!r.get(fileIdValue)) return false;
    place.rename("key frame", fileIdValue);
    if (!checkRecordId(r, fileIdValue)) return false;
    const auto id = static_cast<std::int32_t>(fileIdValue);
    if (last && id <= last->id) {
      return r.refuse("id " + text(fileIdValue) + " does not follow key frame " +
                      text(fileId(last->id)));
    }
    double time = 0.0;
    util::SE3 mapPose;
    util::SE3 odometryPose;
    std::uint8_t vioPrior = 0;
    std::uint32_t previous = 0;
    std::uint32_t constraintFlag = 0;
    if (!r.getFinite(time, "time") || !r.getPose(mapPose, "map pose") ||
        !r.getPose(odometryPose, "odometry pose") || !r.get(vioPrior) || !r.get(previous)) {
      return false;
    }
    const std::uint32_t expectedPrevious = last ? fileId(last->id) : 0;
    if (previous != expectedPrevious) {
      return r.refuse("previous key frame " + text(previous) + " is not " + text(expectedPrevious) +
                      ", the key frame read before it");
    }
    if (!r.get(constraintFlag)) return false;
    if (constraintFlag > 1) {
      return r.refuse("constraint flag " + text(constraintFlag) + " is not 0 or 1");
    }
    if (constraintFlag == 1 && !last) return r.refuse("constraint without a previous key frame");

    KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.mapPose = mapPose;
    keyFrame.odometryPose = odometryPose;
    keyFrame.vioPrior = vioPrior != 0;
    if (last) map.setPreviousKeyFrame(id, last->id);
    if (constraintFlag == 1) {
      util::SE3 relativePose;
      Uncertainty uncertainty;
      if (!r.getPose(relativePose, "constraint pose") ||
          !r.getUncertainty(uncertainty, "constraint uncertainty")) {
        return false;
      }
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

bool readBinaryMap(Map &map, std::istream &in, std::string *error) {
  map.clear();
  Reader r(in);
  DescriptorTable descriptors;
  const bool read = readVersion(r) && readDescriptors(r, descriptors) &&
                    readMapPoints(r, descriptors, map) && readCameras(r, map) &&
                    readKeyFrames(r, map) && r.atEnd();
  if (!read) map.clear();
  if (error) *error = read ? std::string() : r.error();
  return read;
}

void loadMap(Map &map, const std::string &path) {
  util::FileOpening opening;
  const std::unique_ptr<std::istream> file = util::openRegularFile(path, &opening);
  if (opening == util::FileOpening::kNotRegular) {
    throw std::runtime_error("failed to open " + path + " for reading: not a regular file");
  }
  if (!file) throw std::runtime_error("failed to open " + path + " for reading");
  std::string error;
  if (!readBinaryMap(map, *file, &error)) {
    throw std::runtime_error("failed to read map from " + path + ": " + error);
  }
}

}  // namespace slam
