#ifndef ORVANDEL_ODOMETRY_PIPELINE_IMU_FAULTS_H_
#define ORVANDEL_ODOMETRY_PIPELINE_IMU_FAULTS_H_

// What the odometry knows of faulty IMU readings. It is kept with the
// session's resources, so it outlives the back end: a restart, for whatever
// reason, keeps a check under way, a faulty sensor and the warnings said.
// The filter back end runs the logic (filter_session_imu_faults.cpp).

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "odometry/pipeline/camera_motion_check.h"
#include "odometry/pipeline/imu_sample.h"

namespace odometry {

struct ImuFaults {
  // A jump under check. The filter goes on with the readings as they came;
  // the check keeps the inertial state from before the jump and the samples
  // since, to run them again with the jumping stretch bridged, and the view
  // the camera had then, against which both motions are measured.
  struct Check {
    bool open = false;
    double time = 0.0;  // of the jumping sample
    Eigen::VectorXd mean;
    Eigen::MatrixXd covariance;
    double stateTime = 0.0;
    bool hasBefore = false;
    ImuSample before;  // the sample before the jumping one
    std::vector<ImuSample> samples;
    CameraMotionCheck::Reference reference;
  };
  Check check;

  // The sensors (ImuSample bits) whose readings the camera refuted and has
  // not confirmed since (no output is TRACKING while there is one), and of
  // those the ones still held at their last good readings (the gyroscope's
  // rate; the accelerometer's force in the world, turned with the device)
  // rather than taken as they come.
  unsigned char faulty = 0;
  unsigned char held = 0;
  Eigen::Vector3d heldRate = Eigen::Vector3d::Zero();
  Eigen::Vector3d heldForce = Eigen::Vector3d::Zero();    // world
  Eigen::Vector3d heldReading = Eigen::Vector3d::Zero();  // the accelerometer's own
  // Per sensor (0 gyroscope, 1 accelerometer): the filter's bias and its
  // covariance when the hold began (while held, the filter's bias stands
  // for the difference between the held readings and the motion); the level
  // at which the readings the camera refuted stayed and how far it lies from
  // the good readings before (0: they came back).
  Eigen::Vector3d bias[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  Eigen::Matrix3d biasCovariance[2] = {Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
  Eigen::Vector3d refutedLevel[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  double refutedJump[2] = {0.0, 0.0};

  // The camera's check of the readings as they come while held: a view of
  // the camera with the filter's state then (the sensors' own biases), and
  // the readings since, as they came; since when the camera has agreed with
  // them (-1: it does not).
  struct Confirmation {
    CameraMotionCheck::Reference reference;
    Eigen::VectorXd mean;
    Eigen::MatrixXd covariance;
    double stateTime = 0.0;
    std::vector<ImuSample> readings;
    double agreeSince = -1.0;
  };
  Confirmation confirmation;

  // Warnings said so far of repeated faults and of divergences.
  int repeatedFaults = 0;
  int divergences = 0;

  // The camera's comparisons (made by the first back end that needs them).
  std::unique_ptr<CameraMotionCheck> motionCheck;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_IMU_FAULTS_H_
