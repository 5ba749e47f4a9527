#include "testing/composed_motion.h"

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace testing_support {
namespace {

// A pulse in time: 0, rising to 1 over `edge` by the quintic smooth step
// S(x) = 10x^3 - 15x^4 + 6x^5, 1 for `hold`, falling back to 0 over `edge`;
// with its integral from -infinity and its derivative.
class Pulse {
 public:
  Pulse(double start, double edge, double hold) : start_(start), edge_(edge), hold_(hold) {
    if (!(edge > 0.0) || !(hold >= 0.0) || !std::isfinite(start)) {
      throw std::invalid_argument("a pulse needs an edge above 0 and a hold of at least 0");
    }
  }

  struct Value {
    double value = 0.0;
    double integral = 0.0;
    double derivative = 0.0;
  };

  Value at(double t) const {
    Value v;
    const double u = t - start_;
    if (u <= 0.0) return v;
    if (u < edge_) {
      const double x = u / edge_;
      v.value = smoothStep(x);
      v.integral = edge_ * smoothStepIntegral(x);
      v.derivative = smoothStepSlope(x) / edge_;
    } else if (u < edge_ + hold_) {
      v.value = 1.0;
      v.integral = 0.5 * edge_ + (u - edge_);
    } else if (u < 2.0 * edge_ + hold_) {
      const double x = (u - edge_ - hold_) / edge_;
      v.value = 1.0 - smoothStep(x);
      v.integral = 0.5 * edge_ + hold_ + edge_ * (x - smoothStepIntegral(x));
      v.derivative = -smoothStepSlope(x) / edge_;
    } else {
      v.integral = edge_ + hold_;
    }
    return v;
  }

 private:
  static double smoothStep(double x) { return x * x * x * (10.0 - 15.0 * x + 6.0 * x * x); }
  static double smoothStepSlope(double x) { return 30.0 * x * x * (1.0 - x) * (1.0 - x); }
  // The integral of S from 0 to x; 1/2 at x = 1.
  static double smoothStepIntegral(double x) {
    const double x2 = x * x;
    return x2 * x2 * (2.5 - 3.0 * x + x2);
  }

  double start_, edge_, hold_;
};

Eigen::Vector3d unit(const Eigen::Vector3d &axis, const char *what) {
  if (!(axis.norm() > 0.0) || !axis.allFinite()) {
    throw std::invalid_argument(std::string(what) + " must be a non-zero vector");
  }
  return axis.normalized();
}

// R = Rot(axis, theta(t)) R_base, about the world axis through the IMU:
// R^T R' = theta' [R_base^T axis]x + [omega_base]x, since Rot^T axis = axis.
class TurnedTrajectory final : public Trajectory {
 public:
  TurnedTrajectory(std::shared_ptr<const Trajectory> base, const TurnOptions &options)
      : base_(std::move(base)),
        pulse_(options.time, options.edge, options.duration),
        rate_(options.rate),
        axis_(unit(options.axis, "the turn's axis")) {}

  TrajectoryState at(double t) const override {
    TrajectoryState state = base_->at(t);
    const Pulse::Value p = pulse_.at(t);
    const double angle = rate_ * p.integral;
    const double angleRate = rate_ * p.value;
    state.angularVelocity += angleRate * (state.imuToWorld.transpose() * axis_);
    state.imuToWorld = Eigen::AngleAxisd(angle, axis_).toRotationMatrix() * state.imuToWorld;
    return state;
  }
  double restDuration() const override { return base_->restDuration(); }

 private:
  std::shared_ptr<const Trajectory> base_;
  Pulse pulse_;
  double rate_;
  Eigen::Vector3d axis_;
};

// The base motion on a warped clock tau(t) = t - the pulse's integral, so
// tau' = 1 - pulse and tau'' = -pulse': velocities scale by tau', and the
// acceleration is a(tau) tau'^2 + v(tau) tau''.
class StoppedTrajectory final : public Trajectory {
 public:
  StoppedTrajectory(std::shared_ptr<const Trajectory> base, const StopOptions &options)
      : base_(std::move(base)), pulse_(options.time, options.edge, options.hold) {}

  TrajectoryState at(double t) const override {
    const Pulse::Value p = pulse_.at(t);
    const double tau = t - p.integral;
    const double rate = 1.0 - p.value;
    const double rateChange = -p.derivative;
    TrajectoryState state = base_->at(tau);
    state.time = t;
    state.acceleration = state.acceleration * rate * rate + state.velocity * rateChange;
    state.velocity *= rate;
    state.angularVelocity *= rate;
    return state;
  }
  double restDuration() const override { return base_->restDuration(); }

 private:
  std::shared_ptr<const Trajectory> base_;
  Pulse pulse_;
};

// Offsets d(u) = A/w^2 (1 - cos wu) along the world axis and a turn
// theta(u) = r/w (1 - cos wu) about the IMU axis, u = t - start, over whole
// periods: d'' = A cos wu and theta' = r sin wu; both end where they began.
// R = R_base Rot(axis, theta): R^T R' = [Rot^T omega_base]x + theta' [axis]x.
class VibratingTrajectory final : public Trajectory {
 public:
  VibratingTrajectory(std::shared_ptr<const Trajectory> base, const VibrationOptions &options)
      : base_(std::move(base)),
        start_(options.time),
        omega_(2.0 * M_PI * options.frequency),
        acceleration_(options.acceleration),
        rate_(options.rate),
        linearAxis_(unit(options.linearAxis, "the vibration's linear axis")),
        angularAxis_(unit(options.angularAxis, "the vibration's angular axis")) {
    if (!(options.frequency > 0.0) || !(options.duration >= 0.0)) {
      throw std::invalid_argument("a vibration needs a frequency above 0 and a duration of 0 on");
    }
    // Whole periods, so that the device is left at rest relative to its base.
    end_ = options.duration > 0.0
               ? start_ + std::ceil(options.duration * options.frequency) / options.frequency
               : std::numeric_limits<double>::infinity();
  }

  TrajectoryState at(double t) const override {
    TrajectoryState state = base_->at(t);
    if (t <= start_ || t >= end_) return state;
    const double phase = omega_ * (t - start_);
    const double c = std::cos(phase), s = std::sin(phase);
    state.position += acceleration_ / (omega_ * omega_) * (1.0 - c) * linearAxis_;
    state.velocity += acceleration_ / omega_ * s * linearAxis_;
    state.acceleration += acceleration_ * c * linearAxis_;
    const double angle = rate_ / omega_ * (1.0 - c);
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(angle, angularAxis_).toRotationMatrix();
    state.angularVelocity = turn.transpose() * state.angularVelocity + rate_ * s * angularAxis_;
    state.imuToWorld = state.imuToWorld * turn;
    return state;
  }
  double restDuration() const override { return base_->restDuration(); }

 private:
  std::shared_ptr<const Trajectory> base_;
  double start_, end_ = 0.0, omega_, acceleration_, rate_;
  Eigen::Vector3d linearAxis_, angularAxis_;
};

}  // namespace

std::unique_ptr<Trajectory> withTurn(std::shared_ptr<const Trajectory> base,
                                     const TurnOptions &options) {
  return std::make_unique<TurnedTrajectory>(std::move(base), options);
}

std::unique_ptr<Trajectory> withStop(std::shared_ptr<const Trajectory> base,
                                     const StopOptions &options) {
  return std::make_unique<StoppedTrajectory>(std::move(base), options);
}

std::unique_ptr<Trajectory> withVibration(std::shared_ptr<const Trajectory> base,
                                          const VibrationOptions &options) {
  return std::make_unique<VibratingTrajectory>(std::move(base), options);
}

}  // namespace testing_support
