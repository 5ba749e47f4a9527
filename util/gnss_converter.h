#ifndef ORVANDEL_UTIL_GNSS_CONVERTER_H_
#define ORVANDEL_UTIL_GNSS_CONVERTER_H_

// GNSS fixes (WGS-84 degrees and metres) to local east, north, up metres and
// back, by a flat-earth approximation around an origin fixed by the first
// accepted fix: one scale for degrees of latitude, and one for degrees of
// longitude taken at the origin's latitude.
//
// The lidar model names live here too: the calibration reader and the replay
// turn a lidar's "model" text into its code.

#include <cstdint>
#include <memory>
#include <string>

#include "orvandel/types.h"

namespace util {

// Safe to use from several threads at once.
class GnssConverter {
 public:
  static std::unique_ptr<GnssConverter> create();

  virtual ~GnssConverter() = default;

  // Converts a fix to local coordinates. When limit > 0 and the accuracy
  // figure `value` exceeds it or is negative, the fix is ignored and the
  // previous result is returned (so a rejected fix never becomes the origin);
  // limit <= 0 accepts every fix. The first accepted fix becomes the origin
  // and maps to (0, 0, 0).
  virtual orvandel::Vector3d toEnu(const orvandel::WgsCoordinates &wgs, double value,
                                   double limit) = 0;
  // Local coordinates back to WGS; computed from a zero origin before the
  // first accepted fix.
  virtual orvandel::WgsCoordinates toWgs(const orvandel::Vector3d &enu) const = 0;
  virtual double metersPerLatitudeDegree() const = 0;
  // At the origin's latitude (the equator's value before the first fix).
  virtual double metersPerLongitudeDegree() const = 0;
};

enum class LidarModel : std::int32_t {
  LIVOX_MID_70 = 0,
  OUSTER_OS0_64 = 1,
  HESAI_PANDAR_XT_32 = 2,
  ROBOSENSE_M1 = 3,
  ROBOSENSE_M1_XYZIRT = 4,
};

// The code of a model name, compared exactly (case and blanks matter).
// Throws std::invalid_argument "Unknown lidar model `<name>`." for any other
// name: the name comes from a calibration or recording file.
LidarModel parseLidarModel(const std::string &name);

}  // namespace util

#endif  // ORVANDEL_UTIL_GNSS_CONVERTER_H_
