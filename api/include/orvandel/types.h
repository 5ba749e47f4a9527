#ifndef ORVANDEL_TYPES_H_
#define ORVANDEL_TYPES_H_

// Plain value records of the public interface. They carry no behaviour of
// their own beyond what is declared here, so every layer of the engine may use
// them.

#include <cstdint>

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

}  // namespace orvandel

#endif  // ORVANDEL_TYPES_H_
