#ifndef ORVANDEL_TESTING_COMPOSED_MOTION_H_
#define ORVANDEL_TESTING_COMPOSED_MOTION_H_

// Violent but genuine motion composed onto a trajectory: a fast turn, a hard
// stop, a vibration. The result is again a trajectory with analytic truth, so
// the IMU simulated along it, the images rendered from it and the ground
// truth all agree: what a device that really made the motion would record.
//
//   auto turned = testing_support::withTurn(base, {7.5, 15.0, 0.1, 0.01});
//
// Every edge is a quintic smooth step (C2), so the composed motion has
// continuous velocity; its acceleration (or angular rate) rises over the edge
// and peaks at 1.875 times the mean over the edge.

#include <Eigen/Core>
#include <memory>

#include "testing/trajectory.h"

namespace testing_support {

// A turn about a world axis through the IMU's origin: the angular rate about
// `axis` rises from 0 over `edge`, holds `rate` for `duration`, and falls
// over `edge`; the device turns by rate * (duration + edge) in all and keeps
// that turn. Where the device goes is unchanged.
struct TurnOptions {
  double time = 0.0;                                // s, when the rate starts to rise
  double rate = 15.0;                               // rad/s
  double duration = 0.1;                            // s at the full rate
  double edge = 0.01;                               // s
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();  // world, made unit
};
std::unique_ptr<Trajectory> withTurn(std::shared_ptr<const Trajectory> base,
                                     const TurnOptions &options);

// A stop: the device slows from its motion to rest over `edge`, stays still
// for `hold`, and picks its motion up again over `edge`, from where it
// stopped. The deceleration peaks at 1.875 speed / edge.
struct StopOptions {
  double time = 0.0;   // s, when it starts to slow down
  double edge = 0.01;  // s
  double hold = 0.5;   // s at rest
};
std::unique_ptr<Trajectory> withStop(std::shared_ptr<const Trajectory> base,
                                     const StopOptions &options);

// A vibration that sets in at once: from `time` on (for `duration`, rounded
// up to whole periods, or for good when 0) the IMU shakes along `linearAxis`
// (world axes) with an acceleration of amplitude `acceleration`, a cosine that
// starts at its peak, and turns about `angularAxis` (IMU axes) with an
// angular rate of amplitude `rate`, a sine. Velocity and angle start from
// zero, so the motion has no jump in position or orientation, and after
// whole periods the device is back on its base motion.
struct VibrationOptions {
  double time = 0.0;          // s
  double duration = 0.0;      // s; 0: for good
  double frequency = 80.0;    // Hz
  double acceleration = 8.0;  // m/s^2
  double rate = 3.0;          // rad/s
  Eigen::Vector3d linearAxis = Eigen::Vector3d(1.0, 0.0, 0.0);
  Eigen::Vector3d angularAxis = Eigen::Vector3d(0.0, 1.0, 0.0);
};
std::unique_ptr<Trajectory> withVibration(std::shared_ptr<const Trajectory> base,
                                          const VibrationOptions &options);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_COMPOSED_MOTION_H_
