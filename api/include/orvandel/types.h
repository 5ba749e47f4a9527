#ifndef ORVANDEL_TYPES_H_
#define ORVANDEL_TYPES_H_

// Plain value records of the public interface. They carry no behaviour of
// their own beyond what is declared here, so every layer of the engine may use
// them.

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvandel/export.h"

namespace orvandel {

struct Vector3d {
  double x;
  double y;
  double z;
};

struct Vector3f {
  float x;
  float y;
  float z;
};

// Hamilton convention, scalar part last.
struct Quaternion {
  double x;
  double y;
  double z;
  double w;
};

// Matrices crossing the interface: N rows of N values, row-major (the outer
// index is the row).
using Matrix3d = std::array<std::array<double, 3>, 3>;
using Matrix4d = std::array<std::array<double, 4>, 4>;

// The pose of a device (by default its inertial unit) at a time. Times are
// seconds on the device's monotonic clock. The orientation rotates local
// coordinates into world coordinates.
struct ORVANDEL_EXPORT Pose {
  double time;
  Vector3d position;
  Quaternion orientation;

  // The local-to-world homogeneous matrix. The rotation block is formed from
  // the quaternion without normalising it.
  Matrix4d asMatrix() const;
  // The pose of a local-to-world matrix; its bottom row is ignored and the
  // upper-left block is trusted to be a rotation.
  static Pose fromMatrix(double time, const Matrix4d &matrix);
};

// A pixel position: column, row.
struct PixelCoordinates {
  float x;
  float y;
};

// A geographic fix: degrees, degrees, metres.
struct WgsCoordinates {
  double latitude;
  double longitude;
  double altitude;
};

enum class TrackingStatus : std::int32_t {
  INIT = 0,
  TRACKING = 1,
  LOST_TRACKING = 2,
};

enum class ColorFormat : std::int32_t {
  NONE = 0,
  GRAY = 1,
  RGB = 2,
  RGBA = 3,
  RGBA_ALT = 4,
  BGR = 5,
  BGRA = 6,
  GRAY16 = 7,
  FLOAT32 = 8,
};

// Handed to the host's auto-exposure callback.
struct AutoExposureOutput {
  std::int32_t brightnessChange;  // -255 .. 255
  std::uint8_t brightness;
  std::int32_t minExposure;
  std::int32_t maxExposure;
  std::int32_t minIso;
  std::int32_t maxIso;
  double time;
  std::int32_t tag;
};

// One visual-positioning match: a ray in the camera's frame and the world
// point it sees.
struct CameraRayTo3DMatch {
  Vector3d ray;
  Vector3d point;
};

// One feature tracked by the host in one image.
struct MonocularFeature {
  std::int32_t id;
  PixelCoordinates point;
};

// One feature seen by the host in both images of a stereo pair.
struct StereoFeature {
  std::int32_t id;
  PixelCoordinates first;
  PixelCoordinates second;
};

// One 3-D point of the odometry, listed with an output.
struct FeaturePoint {
  std::int32_t id;
  Vector3d position;  // world frame, metres
  std::int32_t status;
};

// One FREAK key point handed in with an input frame (84 bytes).
struct FreakKeyPoint {
  std::uint8_t descriptor[64];  // 512 bits
  float x;
  float y;
  float attribute;         // carried unchanged
  std::uint32_t reserved;  // not read
  std::int32_t size;
};

static_assert(sizeof(MonocularFeature) == 12, "MonocularFeature is a 12-byte record");
static_assert(sizeof(FreakKeyPoint) == 84, "FreakKeyPoint is an 84-byte record");

// What InputFrame::extraData points to when extraDataType is kFreakKeyPoints.
struct FreakKeyPointList {
  const FreakKeyPoint *keyPoints;
  std::size_t count;
};

// One camera of a frame set from the host, in camera-index order.
struct InputFrame {
  static constexpr std::int32_t kFreakKeyPoints = 7;

  const std::uint8_t *data = nullptr;  // null when the frame has no image
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;  // row stride in bytes; 0 or less for packed rows
  ColorFormat colorFormat = ColorFormat::GRAY;
  bool isDepthFrame = false;
  float depthScale = 1.0f;
  const MonocularFeature *features = nullptr;
  std::size_t featureCount = 0;
  const void *extraData = nullptr;
  std::int32_t extraDataType = 0;
};

// A complete frame set from the host.
struct InputFrameSet {
  const InputFrame *frames = nullptr;
  std::size_t frameCount = 0;
  double time = 0.0;
  std::int32_t tag = 0;
};

}  // namespace orvandel

#endif  // ORVANDEL_TYPES_H_
