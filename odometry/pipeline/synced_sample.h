#ifndef ORVANDEL_ODOMETRY_PIPELINE_SYNCED_SAMPLE_H_
#define ORVANDEL_ODOMETRY_PIPELINE_SYNCED_SAMPLE_H_

// One step of the back end: a released inertial sample with whatever the
// synchroniser attached to it. Every step starts with its flags false and its
// lists empty.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "odometry/pipeline/imu_sample.h"
#include "odometry/visual_update/vps_match.h"

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

// A GNSS fix in the local east-north-up frame.
struct GnssSample {
  double time = 0.0;
  Eigen::Vector3d enuPosition = Eigen::Vector3d::Zero();  // metres
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();   // m^2
};

struct AltitudeSample {
  double time = 0.0;
  float value = 0.0f;
};

struct SyncedSample {
  ImuSample imu;  // its time is the step's time
  std::shared_ptr<tracker::FrameSet> frameSet;
  bool hasGnss = false;
  GnssSample gnss;
  bool hasAltitude = false;
  AltitudeSample altitude;
  bool hasVps = false;
  double vpsTime = 0.0;
  std::vector<VpsMatch> vpsMatches;
  std::vector<std::shared_ptr<util::LidarSample>> lidarSamples;  // oldest first
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_SYNCED_SAMPLE_H_
