/*
 * Tests the GNSS converter's flat-earth conversion, its accuracy gate and its round trip, and the
 * exact-match lookup of lidar model names. Each test creates its own converter, because the first
 * accepted fix fixes the origin for the converter's whole life.
 */
#include "util/gnss_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace util {
namespace {

// A negative limit switches the accuracy gate off, so every fix is accepted whatever its figure.
constexpr double kNoGate = -1.0;

void expectEnu(const orvandel::Vector3d &enu, double east, double north, double up,
               double tolerance = 1e-9) {
  EXPECT_NEAR(enu.x, east, tolerance);
  EXPECT_NEAR(enu.y, north, tolerance);
  EXPECT_NEAR(enu.z, up, tolerance);
}

TEST(GnssConverterTest, FirstFixIsTheOrigin) {
  auto converter = GnssConverter::create();
  expectEnu(converter->toEnu({60.0, 25.0, 10.0}, 0, kNoGate), 0, 0, 0, 0);
  const orvandel::Vector3d enu = converter->toEnu({60.001, 25.001, 12.5}, 0, kNoGate);
  // Worked: 0.001 degree · cos 60° (0.5) · 40075017 / 360 gives about 55.66 m east; 0.001 ·
  // 111132.95 gives about 111.13 m north.
  const double east = (25.001 - 25.0) * std::cos(60 * 3.141592653589793 / 180) * 40075017 / 360;
  expectEnu(enu, east, (60.001 - 60.0) * 111132.95277777778, 2.5);
  EXPECT_NEAR(enu.x, 55.66, 0.01);
  EXPECT_NEAR(enu.y, 111.13, 0.01);
  EXPECT_EQ(converter->metersPerLatitudeDegree(), 111132.95277777778);
  // At the origin's latitude of 60 degrees the cosine is 0.5, so the longitude scale is half the
  // equator's: circumference / 720.
  EXPECT_NEAR(converter->metersPerLongitudeDegree(), 40075017.0 / 720, 1e-6);
}

TEST(GnssConverterTest, EquatorScalesAgree) {
  auto converter = GnssConverter::create();
  converter->toEnu({0.0, 10.0, 0.0}, 0, kNoGate);
  EXPECT_DOUBLE_EQ(converter->metersPerLongitudeDegree(), 40075017.0 / 360);
  // At the equator, 111319.49 / 111132.95 is about 1.0017, inside the 0.002 tolerance.
  EXPECT_NEAR(converter->metersPerLongitudeDegree() / converter->metersPerLatitudeDegree(), 1,
              0.002);
}

TEST(GnssConverterTest, AccuracyGate) {
  auto converter = GnssConverter::create();
  // Rejected before any accepted fix: (0, 0, 0) and no origin set.
  expectEnu(converter->toEnu({50.0, 8.0, 100.0}, 7, 5), 0, 0, 0, 0);
  expectEnu(converter->toEnu({50.0, 8.0, 100.0}, -1, 5), 0, 0, 0, 0);
  // The next accepted fix (value exactly at the limit) is the origin.
  expectEnu(converter->toEnu({40.0, 2.0, 5.0}, 5, 5), 0, 0, 0, 0);
  const orvandel::Vector3d accepted = converter->toEnu({40.0, 2.0, 6.0}, 0, 5);
  // Same latitude and longitude as the origin, and 6 − 5 metres of altitude, so only up moves.
  expectEnu(accepted, 0, 0, 1);
  // Rejected fixes repeat the last result.
  expectEnu(converter->toEnu({41.0, 3.0, 9.0}, 5.5, 5), 0, 0, 1);
  // NaN passes the gate; limit 0 switches it off.
  expectEnu(converter->toEnu({40.0, 2.0, 8.0}, std::numeric_limits<double>::quiet_NaN(), 5), 0, 0,
            3);
  // Limit 0 accepts even 1e9; up is 9 − 5 = 4.
  expectEnu(converter->toEnu({40.0, 2.0, 9.0}, 1e9, 0), 0, 0, 4);
}

TEST(GnssConverterTest, RoundTrip) {
  auto converter = GnssConverter::create();
  converter->toEnu({-33.9, 151.2, 30.0}, 0, kNoGate);
  const orvandel::WgsCoordinates fix{-33.8975, 151.2049, 41.25};
  // toWgs divides by the same two scales that toEnu multiplied by, so the fix comes back to within
  // rounding.
  const orvandel::WgsCoordinates back = converter->toWgs(converter->toEnu(fix, 0, kNoGate));
  EXPECT_NEAR(back.latitude, fix.latitude, 1e-12);
  EXPECT_NEAR(back.longitude, fix.longitude, 1e-12);
  EXPECT_NEAR(back.altitude, fix.altitude, 1e-12);
}

TEST(LidarModelTest, NamesAndCodes) {
  EXPECT_EQ(parseLidarModel("Livox MID-70"), LidarModel::LIVOX_MID_70);
  EXPECT_EQ(parseLidarModel("Ouster OS0-64"), LidarModel::OUSTER_OS0_64);
  EXPECT_EQ(parseLidarModel("Hesai PandarXT-32"), LidarModel::HESAI_PANDAR_XT_32);
  EXPECT_EQ(static_cast<int>(parseLidarModel("RoboSense M1")), 3);
  EXPECT_EQ(static_cast<int>(parseLidarModel("RoboSense M1 XYZIRT")), 4);
}

TEST(LidarModelTest, UnknownNameIsRefusedWithItsMessage) {
  // Wrong case, a trailing blank, the empty name and a bare prefix must all throw, each quoted in
  // the message.
  for (const std::string name : {"robosense m1", "RoboSense M1 ", "", "RoboSense"}) {
    try {
      parseLidarModel(name);
      ADD_FAILURE() << "accepted `" << name << "`";
    } catch (const std::invalid_argument &error) {
      EXPECT_EQ(std::string(error.what()), "Unknown lidar model `" + name + "`.");
    }
  }
}

}  // namespace
}  // namespace util
