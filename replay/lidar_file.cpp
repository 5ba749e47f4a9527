/*
 * Decodes the bytes of one recorded lidar scan into a LidarSample. decodeLidarScan steps through
 * fixed-size records, whose size lidarRecordSize gives per model, and reads each point's x, y and
 * z with pointAt. It then adds the model's own time, intensity and reflectivity fields, and append
 * collects the points. Hesai records go through decodeHesai, which carries the ring counter and
 * the last point time from one record to the next. RoboSense scans get their times shifted once
 * all records are read.
 */
#include "replay/lidar_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace replay {
namespace {

using util::LidarModel;
using util::LidarPoint;

// Recordings are little-endian, as is every machine this builds for.
template <class T>
T field(const char *record, std::size_t offset) {
  // memcpy reads a field at any offset; in the 19-byte Livox records most fields start at
  // unaligned addresses.
  T value;
  std::memcpy(&value, record + offset, sizeof(T));
  return value;
}

LidarPoint pointAt(const char *record) {
  LidarPoint point;
  point.x = field<float>(record, 0);
  point.y = field<float>(record, 4);
  point.z = field<float>(record, 8);
  point.valid = true;
  return point;
}

void append(util::LidarSample &scan, const LidarPoint &point) {
  scan.points.push_back(point);
  // endTime only ever grows, so points whose times arrive out of order still leave it at the
  // latest time seen.
  scan.endTime = std::max(scan.endTime, point.time);
}

// Organised scans of 32 rings: each record names its ring, and the rings a
// column skips are filled with invalid points, so every column is whole.
void decodeHesai(const char *record, util::LidarSample &scan, int &ring, double &previousTime) {
  // Example: ring is 30 and the record names ring 1. Fillers go in for rings 30, 31 and 0, each
  // with the previous point's time, then the point itself, which leaves ring at 2.
  const int recordRing = field<std::uint16_t>(record, 32);
  // A ring number outside 0..31 would never be reached; such a record starts
  // no filling.
  while (recordRing < 32 && ring != recordRing) {
    LidarPoint filler;
    filler.time = previousTime;
    append(scan, filler);
    ring = (ring + 1) % 32;
  }
  LidarPoint point = pointAt(record);
  point.intensity = field<float>(record, 16);
  point.time = field<double>(record, 24);
  append(scan, point);
  ring = (ring + 1) % 32;
  previousTime = point.time;
}

}  // namespace

std::size_t lidarRecordSize(LidarModel model) {
  switch (model) {
    case LidarModel::LIVOX_MID_70:
      return 19;
    case LidarModel::OUSTER_OS0_64:
    case LidarModel::HESAI_PANDAR_XT_32:
      return 48;
    case LidarModel::ROBOSENSE_M1:
      return 32;
    case LidarModel::ROBOSENSE_M1_XYZIRT:
      return 23;
  }
  // An unknown model code gives 0, for which decodeLidarScan's loop decodes no record and the scan
  // stays empty.
  return 0;
}

util::LidarSample decodeLidarScan(const std::string &bytes, LidarModel model, double lineTime,
                                  double timeOffset) {
  util::LidarSample scan;
  scan.model = static_cast<std::int32_t>(model);
  scan.time = lineTime;
  const std::size_t size = lidarRecordSize(model);
  int ring = 0;
  double previousTime = lineTime;
  // A trailing partial record is skipped. For example, 100 bytes of 48-byte records decode offsets
  // 0 and 48, and 96 + 48 > 100 ends the loop.
  for (std::size_t offset = 0; size > 0 && offset + size <= bytes.size(); offset += size) {
    const char *record = bytes.data() + offset;
    LidarPoint point = pointAt(record);
    switch (model) {
      case LidarModel::LIVOX_MID_70:
        // Livox points carry a nanosecond offset from the line's time.
        point.time = lineTime + field<std::uint32_t>(record, 12) / 1e9;
        point.reflectivity = field<std::uint8_t>(record, 16);
        append(scan, point);
        break;
      case LidarModel::OUSTER_OS0_64:
        // Ouster records at the origin are dropped rather than kept as points.
        if (point.x == 0.0f && point.y == 0.0f && point.z == 0.0f) break;
        point.time = lineTime + field<std::uint32_t>(record, 20) / 1e9;
        point.intensity = field<float>(record, 16);
        point.reflectivity = field<std::uint16_t>(record, 24);
        append(scan, point);
        break;
      case LidarModel::HESAI_PANDAR_XT_32:
        decodeHesai(record, scan, ring, previousTime);
        break;
      case LidarModel::ROBOSENSE_M1:
        point.intensity = field<float>(record, 16);
        // Points of zero intensity are dropped; the time read below is on the sensor's clock and
        // is realigned after the loop.
        if (point.intensity == 0.0f) break;
        point.time = field<double>(record, 24);
        append(scan, point);
        break;
      case LidarModel::ROBOSENSE_M1_XYZIRT: {
        const std::uint8_t intensity = field<std::uint8_t>(record, 12);
        if (intensity == 0) break;
        point.intensity = intensity;
        point.time = field<double>(record, 15);
        append(scan, point);
        break;
      }
    }
  }
  if (scan.points.empty()) return scan;
  if (model == LidarModel::ROBOSENSE_M1) {
    // The sensor's own clock: the first point is moved to the line's time.
    const double shift = lineTime - scan.points.front().time;
    for (LidarPoint &point : scan.points) point.time += shift;
    scan.endTime += shift;
  } else if (model == LidarModel::ROBOSENSE_M1_XYZIRT) {
    // The scan's time becomes its earliest point time instead of the line's time; timeOffset then
    // moves the scan time, endTime and every point alike.
    scan.time = scan.points.front().time;
    for (const LidarPoint &point : scan.points) scan.time = std::min(scan.time, point.time);
    if (timeOffset != 0.0) {
      scan.time += timeOffset;
      scan.endTime += timeOffset;
      for (LidarPoint &point : scan.points) point.time += timeOffset;
    }
  }
  return scan;
}

}  // namespace replay
