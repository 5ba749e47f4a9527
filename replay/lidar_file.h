#ifndef ORVANDEL_REPLAY_LIDAR_FILE_H_
#define ORVANDEL_REPLAY_LIDAR_FILE_H_

#include <string>

#include "util/gnss_converter.h"
#include "util/lidar_sample.h"

namespace replay {

// Turns the bytes of one recorded lidar scan into points. The file is a
// sequence of fixed-size little-endian records whose layout the model names;
// an incomplete last record is ignored, so any file length is safe.
// `lineTime` is the time of the scan's line in data.jsonl; `timeOffset` (the
// lidarTimeOffset parameter) shifts the RoboSense M1 XYZIRT scans.
util::LidarSample decodeLidarScan(const std::string &bytes, util::LidarModel model, double lineTime,
                                  double timeOffset);

// Record sizes in bytes, by model code.
std::size_t lidarRecordSize(util::LidarModel model);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_LIDAR_FILE_H_
