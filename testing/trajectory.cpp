#include "testing/trajectory.h"

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "testing/scene_random.h"

namespace testing_support {

Eigen::Vector4d filterQuaternionOf(const Eigen::Matrix3d &imuToWorld) {
  // R(q) maps world into IMU coordinates, so q is the quaternion of R_wb^T.
  Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorld.transpose()));
  q.normalize();
  Eigen::Vector4d wxyz(q.w(), q.x(), q.y(), q.z());
  if (wxyz(0) < 0.0) wxyz = -wxyz;
  return wxyz;
}

Eigen::Vector4d TrajectoryState::filterQuaternion() const { return filterQuaternionOf(imuToWorld); }

Eigen::Matrix4d TrajectoryState::imuToWorldMatrix() const {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = imuToWorld;
  pose.topRightCorner<3, 1>() = position;
  return pose;
}

Eigen::Matrix4d TrajectoryState::cameraToWorld(const Eigen::Matrix4d &imuToCamera) const {
  return imuToWorldMatrix() * imuToCamera.inverse();
}

Eigen::Matrix4d TrajectoryState::worldToCamera(const Eigen::Matrix4d &imuToCamera) const {
  return cameraToWorld(imuToCamera).inverse();
}

namespace {

// A scalar function of time with its first two derivatives.
struct Signal {
  double value = 0.0;
  double rate = 0.0;
  double acceleration = 0.0;
};

// Sum of sinusoids  f(tau) = sum_i a_i sin(w_i tau + phi_i).
class Harmonics {
 public:
  Harmonics(SceneRandom &random, double amplitude, int count, double minHz, double maxHz) {
    std::vector<double> weights(count);
    double total = 0.0;
    for (double &w : weights) {
      w = random.uniform(0.5, 1.0);
      total += w;
    }
    for (int i = 0; i < count; ++i) {
      terms_.push_back({amplitude * weights[i] / total, 2.0 * M_PI * random.uniform(minHz, maxHz),
                        random.uniform(0.0, 2.0 * M_PI)});
    }
  }

  Signal at(double tau) const {
    Signal s;
    for (const Term &term : terms_) {
      const double angle = term.omega * tau + term.phase;
      s.value += term.amplitude * std::sin(angle);
      s.rate += term.amplitude * term.omega * std::cos(angle);
      s.acceleration -= term.amplitude * term.omega * term.omega * std::sin(angle);
    }
    return s;
  }

 private:
  struct Term {
    double amplitude;
    double omega;
    double phase;
  };
  std::vector<Term> terms_;
};

// Quintic smooth step from 0 (before `start`) to 1 (after start + duration):
// value, first and second derivative vanish at both ends, so the product with
// a motion signal keeps velocity and acceleration continuous.
Signal blend(double t, double start, double duration) {
  const double u = (t - start) / duration;
  if (u <= 0.0) return {0.0, 0.0, 0.0};
  if (u >= 1.0) return {1.0, 0.0, 0.0};
  return {u * u * u * (10.0 - 15.0 * u + 6.0 * u * u),
          30.0 * u * u * (1.0 - u) * (1.0 - u) / duration,
          60.0 * u * (1.0 - u) * (1.0 - 2.0 * u) / (duration * duration)};
}

// (b * f)'' = b'' f + 2 b' f' + b f''.
Signal product(const Signal &b, const Signal &f) {
  return {b.value * f.value, b.rate * f.value + b.value * f.rate,
          b.acceleration * f.value + 2.0 * b.rate * f.rate + b.value * f.acceleration};
}

class HandheldTrajectory : public Trajectory {
 public:
  explicit HandheldTrajectory(const HandheldTrajectoryOptions &options) : options_(options) {
    if (!(options.rampDuration > 0.0) || options.harmonics < 1 ||
        !(options.maxFrequency >= options.minFrequency) || !(options.minFrequency > 0.0)) {
      throw std::invalid_argument("invalid hand-held trajectory options");
    }
    SceneRandom random(options.seed);
    // Each axis draws from its own generator so that the axes do not depend on
    // each other's number of draws.
    const std::array<double, 6> amplitudes = {options.positionAmplitude, options.positionAmplitude,
                                              options.positionAmplitude, options.tiltAmplitude,
                                              options.tiltAmplitude,     options.yawAmplitude};
    for (double amplitude : amplitudes) {
      SceneRandom axisRandom(random.nextSeed());
      axes_.emplace_back(axisRandom, amplitude, options.harmonics, options.minFrequency,
                         options.maxFrequency);
    }
  }

  double restDuration() const override { return options_.restDuration; }

  TrajectoryState at(double t) const override {
    const Signal b = blend(t, options_.restDuration, options_.rampDuration);
    const double tau = t - options_.restDuration;
    std::array<Signal, 6> s;
    for (int i = 0; i < 6; ++i) s[i] = product(b, axes_[i].at(tau));

    TrajectoryState state;
    state.time = t;
    for (int i = 0; i < 3; ++i) {
      state.position(i) = options_.startPosition(i) + s[i].value;
      state.velocity(i) = s[i].rate;
      state.acceleration(i) = s[i].acceleration;
    }

    // A = Rz(yaw) Ry(pitch) Rx(roll) rotates the start attitude about world
    // axes: imuToWorld = A * start. The body rate of A in its own frame is the
    // usual z-y-x Euler kinematics; in the IMU frame it is start^T times it.
    const double roll = s[3].value, pitch = s[4].value, yaw = s[5].value;
    const double droll = s[3].rate, dpitch = s[4].rate, dyaw = s[5].rate;
    const Eigen::Matrix3d a = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    const Eigen::Vector3d omegaA(
        droll - dyaw * std::sin(pitch),
        dpitch * std::cos(roll) + dyaw * std::cos(pitch) * std::sin(roll),
        -dpitch * std::sin(roll) + dyaw * std::cos(pitch) * std::cos(roll));
    state.imuToWorld = a * options_.startImuToWorld;
    state.angularVelocity = options_.startImuToWorld.transpose() * omegaA;
    return state;
  }

 private:
  HandheldTrajectoryOptions options_;
  std::vector<Harmonics> axes_;
};

}  // namespace

std::unique_ptr<Trajectory> makeHandheldTrajectory(const HandheldTrajectoryOptions &options) {
  return std::make_unique<HandheldTrajectory>(options);
}

}  // namespace testing_support
