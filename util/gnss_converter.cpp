#include "util/gnss_converter.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace util {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kEquatorialCircumference = 40075017;
constexpr double kMetersPerLatitudeDegree = 111132.95277777778;

// Metres per degree of longitude on the circle of the given latitude,
// evaluated left to right as latitude · π / 180, cosine, · circumference / 360.
double longitudeScaleAt(double latitude) {
  return std::cos(latitude * kPi / 180) * kEquatorialCircumference / 360;
}

// One converter serves the host's GNSS input and the odometry's output
// thread at once, so its state is guarded.
class GnssConverterImplementation : public GnssConverter {
 public:
  orvandel::Vector3d toEnu(const orvandel::WgsCoordinates &wgs, double value,
                           double limit) override {
    std::lock_guard<std::mutex> lock(mutex);
    // A NaN figure passes: neither comparison holds.
    if (limit > 0 && (value > limit || value < 0)) return {lastEast, lastNorth, lastUp};
    if (!hasOrigin) {
      originLatitude = wgs.latitude;
      originLongitude = wgs.longitude;
      originAltitude = wgs.altitude;
      longitudeScale = longitudeScaleAt(originLatitude);
      hasOrigin = true;
    }
    lastEast = (wgs.longitude - originLongitude) * longitudeScale;
    lastNorth = (wgs.latitude - originLatitude) * kMetersPerLatitudeDegree;
    lastUp = wgs.altitude - originAltitude;
    return {lastEast, lastNorth, lastUp};
  }

  orvandel::WgsCoordinates toWgs(const orvandel::Vector3d &enu) const override {
    std::lock_guard<std::mutex> lock(mutex);
    return {enu.y / kMetersPerLatitudeDegree + originLatitude,
            enu.x / longitudeScale + originLongitude, enu.z + originAltitude};
  }

  double metersPerLatitudeDegree() const override { return kMetersPerLatitudeDegree; }
  double metersPerLongitudeDegree() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return longitudeScale;
  }

 private:
  mutable std::mutex mutex;
  bool hasOrigin = false;
  // Until the first accepted fix: a zero origin and its scale.
  double originLatitude = 0;
  double originLongitude = 0;
  double originAltitude = 0;
  double longitudeScale = longitudeScaleAt(0);
  double lastEast = 0;
  double lastNorth = 0;
  double lastUp = 0;
};

const std::pair<const char *, LidarModel> kLidarModelNames[] = {
    {"Livox MID-70", LidarModel::LIVOX_MID_70},
    {"Ouster OS0-64", LidarModel::OUSTER_OS0_64},
    {"Hesai PandarXT-32", LidarModel::HESAI_PANDAR_XT_32},
    {"RoboSense M1", LidarModel::ROBOSENSE_M1},
    {"RoboSense M1 XYZIRT", LidarModel::ROBOSENSE_M1_XYZIRT},
};

}  // namespace

std::unique_ptr<GnssConverter> GnssConverter::create() {
  return std::make_unique<GnssConverterImplementation>();
}

LidarModel parseLidarModel(const std::string &name) {
  for (const auto &[modelName, model] : kLidarModelNames) {
    if (name == modelName) return model;
  }
  throw std::invalid_argument("Unknown lidar model `" + name + "`.");
}

}  // namespace util
