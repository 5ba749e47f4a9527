/*
 * Builds a smooth, differentiable trajectory from timed poses. removeJumps finds sudden position
 * steps with a local least-squares model and replaces each with a quintic ramp. Two cubic
 * B-splines are then fitted, one to positions and one to sign-continuous quaternions. at() maps a
 * query time through an optional rest-and-ramp time warp and a speed factor, evaluates both
 * splines at recording time, and applies the chain rule. The constructor validates the input, sets
 * the recording origin, length and default duration, fits the splines, and only then shifts jump
 * times to the recording origin.
 */
#include "testing/fitted_trajectory.h"

#include <Eigen/Geometry>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "testing/cubic_bspline.h"

namespace testing_support {

namespace {

// Quintic smooth step from 0 (u <= 0) to 1 (u >= 1) with vanishing first and
// second derivatives at both ends.
double smoothStep(double u) {
  u = std::clamp(u, 0.0, 1.0);
  // 10u^3 - 15u^4 + 6u^5; for example, u = 0.5 gives 0.5.
  return u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
}

// Rows [k - 3, k + 4] around a possible step between rows k and k + 1: a
// common quadratic in time plus a step for the rows after k. True, with the
// step, when the step is large and the model explains the rows well (residual
// below a tenth of the step); a genuine swerve does neither.
bool stepAt(const std::vector<TimedPose> &poses, int k, double threshold, Eigen::Vector3d &step) {
  // The loop in removeJumps keeps k - 3 >= 0 and k + 4 < n, so the window is always eight real
  // rows.
  const double middle = 0.5 * (poses[k].time + poses[k + 1].time);
  Eigen::Matrix<double, 8, 4> a;
  Eigen::Matrix<double, 8, 3> b;
  for (int r = 0; r < 8; ++r) {
    const TimedPose &pose = poses[k - 3 + r];
    const double dt = pose.time - middle;
    // The columns are constant, slope and curvature around the midpoint, plus an indicator for
    // rows k+1..k+4 whose coefficient is the step.
    a.row(r) << 1.0, dt, dt * dt, r > 3 ? 1.0 : 0.0;
    b.row(r) = pose.position.transpose();
  }
  const Eigen::Matrix<double, 4, 3> solution = a.colPivHouseholderQr().solve(b);
  step = solution.row(3).transpose();
  // This is the RMS residual per row. A 0.1 m step is accepted only if the residual is below 0.01
  // m.
  const double residual = std::sqrt((a * solution - b).squaredNorm() / 8.0);
  return step.norm() > threshold && residual < 0.1 * step.norm();
}

// Finds the steps and replaces each by a smooth ramp of the same size: the
// positions far before and far after are unchanged.
std::vector<TimedPose> removeJumps(std::vector<TimedPose> poses, const FittedTrajectoryOptions &o,
                                   std::vector<PositionJump> &jumps) {
  const int n = static_cast<int>(poses.size());
  std::vector<std::pair<int, Eigen::Vector3d>> found;
  for (int k = 3; k + 4 < n; ++k) {
    Eigen::Vector3d step;
    if (!stepAt(poses, k, o.jumpThreshold, step)) continue;
    // One step makes neighbouring windows fire as well: keep the largest.
    if (!found.empty() && k - found.back().first <= 3) {
      // Windows within three rows of the last one found count as the same step; the one with the
      // larger norm is kept.
      if (step.norm() > found.back().second.norm()) found.back() = {k, step};
      continue;
    }
    found.emplace_back(k, step);
  }
  const std::vector<TimedPose> original = poses;
  for (const auto &[k, step] : found) {
    const double middle = 0.5 * (original[k].time + original[k + 1].time);
    jumps.push_back({middle, step});
    for (int i = 0; i < n; ++i) {
      const double after = i > k ? 1.0 : 0.0;
      // At the midpoint the argument is 0.5, so the ramp is half done, and it spans
      // jumpSmoothingWidth centred there.
      const double ramp = smoothStep((poses[i].time - middle) / o.jumpSmoothingWidth + 0.5);
      // Far before the step, after and ramp are both 0; far after, both are 1. Either way nothing
      // changes. In between, the raw step is replaced by the ramp. Several jumps are applied one
      // after another to the same poses.
      poses[i].position -= step * (after - ramp);
    }
  }
  return poses;
}

// tau = start + W(t - rest): W, W' and W'' at s = t - rest.
struct Warp {
  double value, rate, acceleration;
};

Warp warp(double s, double ramp) {
  // Before the ramp the warp holds still at 0.
  if (s <= 0.0) return {0.0, 0.0, 0.0};
  // Beyond the ramp the warp advances at rate 1 and lags s by ramp/2. That equals the quintic's
  // value at u = 1, ramp*(2.5 - 3 + 1), so W stays continuous.
  if (s >= ramp) return {s - 0.5 * ramp, 1.0, 0.0};
  const double u = s / ramp;
  const double u3 = u * u * u;
  // These are the integral of smoothStep, smoothStep itself and its derivative, so W is C2 at both
  // ends of the ramp.
  return {ramp * u3 * u * (2.5 - 3.0 * u + u * u), u3 * (10.0 - 15.0 * u + 6.0 * u * u),
          30.0 * u * u * (1.0 - u) * (1.0 - u) / ramp};
}

class FittedTrajectoryImpl : public FittedTrajectory {
 public:
  FittedTrajectoryImpl(const std::vector<TimedPose> &poses, const FittedTrajectoryOptions &options)
      : options_(options) {
    validate(poses);
    recordingStart_ = poses.front().time;
    recordingLength_ = poses.back().time - recordingStart_;
    // A non-positive or NaN duration means the rest of the recording after startTime.
    if (!(options_.duration > 0.0)) options_.duration = recordingLength_ - options_.startTime;
    if (options_.startTime + options_.duration > recordingLength_ + 1e-9) {
      throw std::invalid_argument("the trajectory segment ends after the recording");
    }
    // removeJumps reports times on the poses' own clock; the loop below moves them to the
    // recording origin.
    fit(removeJumps(poses, options_, jumps_));
    for (PositionJump &jump : jumps_) jump.time -= recordingStart_;
  }

  double restDuration() const override { return resting() ? options_.restDuration : 0.0; }
  // The segment's end is converted back through the inverse warp.
  double endTime() const override { return sequenceTime(options_.startTime + options_.duration); }
  const std::vector<PositionJump> &smoothedJumps() const override { return jumps_; }

  double recordingTime(double t) const override { return clampedTime(timeWarp(t).value); }

  double sequenceTime(double tau) const override {
    const double s = (tau - options_.startTime) / options_.speed;
    if (!resting()) return s;
    // Past half the ramp, W(x) = x - ramp/2 inverts in closed form. For example, with rest 2, ramp
    // 1, speed 1 and tau - startTime = 3, the result is 2 + 3 + 0.5 = 5.5, and timeWarp(5.5) gives
    // back 3.
    if (s >= 0.5 * options_.rampDuration)
      return options_.restDuration + s + 0.5 * options_.rampDuration;
    // Inside the ramp: W is increasing, bisect.
    double low = 0.0, high = options_.rampDuration;
    // Sixty halvings shrink the bracket far below double precision of the ramp. For s <= 0 the
    // bracket collapses to 0, giving restDuration.
    for (int i = 0; i < 60; ++i) {
      const double mid = 0.5 * (low + high);
      (warp(mid, options_.rampDuration).value < s ? low : high) = mid;
    }
    return options_.restDuration + 0.5 * (low + high);
  }

  TrajectoryState at(double t) const override {
    Warp w = timeWarp(t);
    if (w.value < 0.0 || w.value > recordingLength_) {
      // Zero rates make velocity, acceleration and angular velocity vanish while the state is
      // held.
      w = {clampedTime(w.value), 0.0, 0.0};  // held still outside the recording
    }
    // The splines were fitted on the poses' own clock, so the recording start is added back.
    const double tau = recordingStart_ + w.value;
    Eigen::VectorXd p, dp, ddp, s, ds;
    position_->evaluate(tau, &p, &dp, &ddp);
    orientation_->evaluate(tau, &s, &ds);

    TrajectoryState state;
    state.time = t;
    state.position = p;
    state.velocity = dp * w.rate;
    // Chain rule: d/dt p(tau) = p' tau' and d2/dt2 p(tau) = p'' tau'^2 + p' tau''.
    state.acceleration = ddp * (w.rate * w.rate) + dp * w.acceleration;
    const Eigen::Quaterniond q(s(0), s(1), s(2), s(3));
    // Between samples the spline's quaternion is not unit length, so it is normalised before use.
    state.imuToWorld = q.normalized().toRotationMatrix();
    // omega = 2 Im(s* (x) s') / |s|^2, scaled by the warp's rate.
    const double w0 = s(0), dw0 = ds(0);
    const Eigen::Vector3d v = s.tail<3>(), dv = ds.tail<3>();
    // The conjugate of s taken on the left gives the rate in IMU axes, and the division by the
    // squared norm accounts for the non-unit spline value.
    state.angularVelocity = 2.0 * (w0 * dv - dw0 * v - v.cross(dv)) / s.squaredNorm() * w.rate;
    return state;
  }

 private:
  bool resting() const { return options_.restDuration > 0.0; }

  Warp timeWarp(double t) const {
    const double speed = options_.speed;
    // Without rest the map is linear: tau = startTime + speed * t.
    if (!resting()) return {options_.startTime + speed * t, speed, 0.0};
    const Warp w = warp(t - options_.restDuration, options_.rampDuration);
    return {options_.startTime + speed * w.value, speed * w.rate, speed * w.acceleration};
  }

  double clampedTime(double tau) const { return std::clamp(tau, 0.0, recordingLength_); }

  void validate(const std::vector<TimedPose> &poses) const {
    // Eight is the size of stepAt's window.
    if (poses.size() < 8) throw std::invalid_argument("a trajectory fit needs at least 8 poses");
    for (size_t k = 1; k < poses.size(); ++k) {
      if (!(poses[k].time > poses[k - 1].time)) {
        throw std::invalid_argument("pose times must increase");
      }
    }
    const FittedTrajectoryOptions &o = options_;
    // The negated comparisons reject NaN options as well.
    if (!(o.startTime >= 0.0) || !(o.restDuration >= 0.0) ||
        (o.restDuration > 0.0 && !(o.rampDuration > 0.0)) || !(o.speed > 0.0) ||
        !std::isfinite(o.speed) || !(o.knotSpacing > 0.0) || !(o.positionSmoothing > 0.0) ||
        !(o.orientationSmoothing > 0.0) || !(o.jumpThreshold > 0.0) ||
        !(o.jumpSmoothingWidth > 0.0)) {
      throw std::invalid_argument("invalid trajectory fit options");
    }
    // The start must fall strictly inside the recording.
    if (o.startTime >= poses.back().time - poses.front().time) {
      throw std::invalid_argument("the trajectory segment starts after the recording");
    }
  }

  void fit(const std::vector<TimedPose> &poses) {
    const int n = static_cast<int>(poses.size());
    std::vector<double> times(n);
    Eigen::MatrixXd positions(n, 3), quaternions(n, 4);
    // A zero first previous gives a dot of 0, so the first quaternion keeps its sign.
    Eigen::Vector4d previous = Eigen::Vector4d::Zero();
    for (int k = 0; k < n; ++k) {
      times[k] = poses[k].time;
      positions.row(k) = poses[k].position.transpose();
      const Eigen::Quaterniond q(poses[k].imuToWorld);
      Eigen::Vector4d wxyz(q.w(), q.x(), q.y(), q.z());
      wxyz.normalize();
      // q and -q are the same rotation; keep the curve continuous.
      if (wxyz.dot(previous) < 0.0) wxyz = -wxyz;
      // Each quaternion is stored in w x y z order, the order at() reads back from the orientation
      // spline.
      quaternions.row(k) = wxyz.transpose();
      previous = wxyz;
    }
    CubicBSplineFitOptions fitOptions;
    fitOptions.knotSpacing = options_.knotSpacing;
    fitOptions.smoothing = options_.positionSmoothing;
    position_ = std::make_unique<CubicBSpline>(CubicBSpline::fit(times, positions, fitOptions));
    // Both splines share the knot spacing and differ only in smoothing.
    fitOptions.smoothing = options_.orientationSmoothing;
    orientation_ =
        std::make_unique<CubicBSpline>(CubicBSpline::fit(times, quaternions, fitOptions));
  }

  FittedTrajectoryOptions options_;
  double recordingStart_ = 0.0;
  double recordingLength_ = 0.0;
  std::vector<PositionJump> jumps_;
  std::unique_ptr<CubicBSpline> position_;
  std::unique_ptr<CubicBSpline> orientation_;
};

}  // namespace

std::unique_ptr<FittedTrajectory> fitTrajectory(const std::vector<TimedPose> &poses,
                                                const FittedTrajectoryOptions &options) {
  return std::make_unique<FittedTrajectoryImpl>(poses, options);
}

std::vector<Eigen::Vector3d> samplePath(const Trajectory &trajectory, double endTime, double step) {
  if (!(step > 0.0)) throw std::invalid_argument("the path sampling step must be positive");
  std::vector<Eigen::Vector3d> path;
  // Samples run from 0 every step while t < endTime, and endTime itself is appended. For endTime 1
  // and step 0.3 this gives 0, 0.3, 0.6, 0.9, 1. A non-positive endTime yields only the endTime
  // point.
  for (double t = 0.0; t < endTime; t += step) path.push_back(trajectory.at(t).position);
  path.push_back(trajectory.at(endTime).position);
  return path;
}

}  // namespace testing_support
