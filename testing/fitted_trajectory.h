#ifndef ORVANDEL_TESTING_FITTED_TRAJECTORY_H_
#define ORVANDEL_TESTING_FITTED_TRAJECTORY_H_

// A trajectory fitted to recorded poses of the IMU (e.g. a motion-capture
// ground truth), smooth enough to simulate an IMU along it.
//
// Position: a cubic B-spline fitted with a small jerk penalty. Orientation: a
// cubic B-spline through the sign-continuous unit quaternions of the
// IMU-to-world rotations, normalised: q(t) = s(t) / |s(t)|. Both are C2, and
// velocity, acceleration and the IMU-frame angular velocity
//   omega = 2 Im(s* (x) s') / |s|^2
// are the exact derivatives of the fitted curves, so dead reckoning with
// simulated samples follows the fitted positions and rotations.
//
// Recorded position jumps (a tracker that slips by centimetres between two
// rows) would otherwise become acceleration spikes of many g: a step between
// two rows that a local quadratic plus a step explains well is found and
// replaced by a quintic ramp of the same size over `jumpSmoothingWidth`.
//
// Sequence time t maps to recording time tau (seconds since the first pose):
// with a rest, the device stays exactly still at the segment's start pose for
// t <= restDuration, then tau speeds up smoothly,
//   tau = start + W(t - rest),  W'(s) = b(s / ramp),
// with b the quintic smooth step from 0 to 1 over the ramp, so tau' and tau''
// (hence velocity and acceleration) vary continuously from zero; after the
// ramp tau runs at full speed, half the ramp behind. Without a rest tau =
// start + t. Outside the recording tau is held at its end: the device is still.
//
// A playback speed F scales the recorded part of the warp, tau = start +
// F W(t - rest): the same path in 1/F of the time, so velocity and angular
// velocity grow as F and acceleration as F^2 (the rest and the ramp keep their
// lengths in sequence time).

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "testing/trajectory.h"

namespace testing_support {

// One recorded pose of the IMU.
struct TimedPose {
  double time = 0.0;                                         // s
  Eigen::Vector3d position = Eigen::Vector3d::Zero();        // world, m
  Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();  // rotation R_wb
};

struct FittedTrajectoryOptions {
  // The segment of the recording to follow: start (s after the first pose)
  // and length (s of recorded motion; 0 or less: to the end of the recording).
  double startTime = 0.0;
  double duration = 0.0;
  // Seconds exactly at rest at the segment's start pose before the motion
  // starts; 0 starts in motion at t = 0 (and ignores the ramp).
  double restDuration = 2.0;
  double rampDuration = 1.0;  // s over which the motion speeds up from rest
  // Recording seconds played per sequence second (> 0; 2: twice as fast).
  double speed = 1.0;
  // Fit: knot spacing (s) and jerk penalties of the position (metres) and
  // orientation (quaternion components) splines.
  double knotSpacing = 0.05;
  double positionSmoothing = 0.1;
  double orientationSmoothing = 0.01;
  // Steps between two consecutive poses larger than this (m) are smoothed.
  double jumpThreshold = 0.015;
  double jumpSmoothingWidth = 1.0;  // s
};

// A recorded step that was smoothed away: at `time` (recording time, midway
// between the two poses) the positions moved by `step` beyond the motion.
struct PositionJump {
  double time = 0.0;
  Eigen::Vector3d step = Eigen::Vector3d::Zero();
};

class FittedTrajectory : public Trajectory {
 public:
  // Sequence time at which the segment's last recorded instant is reached.
  virtual double endTime() const = 0;
  // Recording time (s after the first pose) followed at sequence time t.
  virtual double recordingTime(double t) const = 0;
  // Sequence time at which recording time tau is reached (after any rest).
  virtual double sequenceTime(double tau) const = 0;
  virtual const std::vector<PositionJump> &smoothedJumps() const = 0;
};

// Throws std::invalid_argument for fewer than 8 poses, times that do not
// increase, a segment outside the recording or invalid options.
std::unique_ptr<FittedTrajectory> fitTrajectory(const std::vector<TimedPose> &poses,
                                                const FittedTrajectoryOptions &options);

// Positions of the trajectory every `step` seconds over [0, endTime].
std::vector<Eigen::Vector3d> samplePath(const Trajectory &trajectory, double endTime,
                                        double step = 0.1);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_FITTED_TRAJECTORY_H_
