#ifndef ORVANDEL_ODOMETRY_PIPELINE_SAMPLE_SYNC_H_
#define ORVANDEL_ODOMETRY_PIPELINE_SAMPLE_SYNC_H_

// The synchroniser of the odometry's timed inputs and the records it queues
// besides inertial samples and frame sets.

#include <Eigen/Core>
#include <cstdint>

namespace odometry {

class SampleSync {
 public:
  // An external pose measurement given by the application. The synchroniser
  // only orders it by time; the back end interprets it.
  struct PoseSample {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();  // w, x, y, z
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0.0;
  };

  // A request for one extra output at `time`, labelled with `tag`.
  struct Trigger {
    double time = 0.0;
    std::int32_t tag = 0;
  };

  virtual ~SampleSync() = default;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_SAMPLE_SYNC_H_
