#ifndef ORVANDEL_ODOMETRY_PIPELINE_IMU_SAMPLE_H_
#define ORVANDEL_ODOMETRY_PIPELINE_IMU_SAMPLE_H_

#include <Eigen/Core>

namespace odometry {

// A gyroscope reading paired with the accelerometer reading nearest to it in
// time. The gyroscope's time is the sample's time everywhere downstream.
struct ImuSample {
  double time = 0.0;
  double accelerometerTime = 0.0;
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();      // rad/s
  Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();  // specific force, m/s^2
  // A reading of this sample, or of one dropped in the pairing since the
  // previous sample, jumped far beyond its stream's usual change from one
  // reading to the next (odometry::ImuJumpDetector): motion or a faulty
  // sensor, which only the camera can tell apart.
  bool jump = false;
  // The sensors (kGyroscopeBit, kAccelerometerBit) with a reading since the
  // previous sample inside an unsettled stretch: from a jump until the
  // stream is calm again (odometry::ImuJumpDetector).
  unsigned char unsettled = 0;
  static constexpr unsigned char kGyroscopeBit = 1;
  static constexpr unsigned char kAccelerometerBit = 2;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_IMU_SAMPLE_H_
