#ifndef ORVANDEL_UTIL_LIDAR_SAMPLE_H_
#define ORVANDEL_UTIL_LIDAR_SAMPLE_H_

// One lidar sweep as the recording reader and the public interface hand it to
// the odometry. Sweeps are pooled by their producer and shared by pointer.

#include <cstdint>
#include <vector>

namespace util {

struct LidarPoint {
  // Metres, in the lidar's own frame.
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  double time = 0.0;  // absolute seconds, when this point was measured
  float reflectivity = 0.0f;
  float intensity = 0.0f;
  bool valid = false;  // false for filler points of organised sweeps
};

struct LidarSample {
  std::int32_t model = 0;  // util::LidarModel code
  double time = 0.0;       // start of the sweep
  double endTime = 0.0;    // time of its latest point
  std::vector<LidarPoint> points;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_LIDAR_SAMPLE_H_
