/*
 * Advances the inertial part of a Kalman-filter state over one IMU interval. The mean gets
 * position, velocity, quaternion and bias updates. A transition matrix F and a noise Jacobian G
 * are built and passed with the process noise Q to InertialCovariance, which steps the covariance.
 * The quaternion step is a closed-form matrix exponential of the rate matrix, and its derivatives
 * fill the orientation and gyroscope-bias columns. F, G and Q are members reused across calls, so
 * transitionMatrix reflects the most recent propagate.
 */
#include "odometry/filter/ekf_inertial.h"

#include <array>
#include <cmath>

#include "odometry/filter/inertial_covariance.h"
#include "parameters/parameters.h"
#include "util/logging.h"
#include "util/transform.h"

namespace odometry {

using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

EKFInertial::~EKFInertial() = default;

Matrix4d quaternionRateMatrix(const Vector3d &w) {
  Matrix4d omega;
  omega << 0, -w.x(), -w.y(), -w.z(),  //
      w.x(), 0, -w.z(), w.y(),         //
      w.y(), w.z(), 0, -w.x(),         //
      w.z(), -w.y(), w.x(), 0;
  return omega;
}

Matrix4d quaternionStep(const Vector3d &w, double dt) {
  // For w = 0 the rate is 0; the series branch avoids dividing by it, and the result is exactly
  // the identity.
  const double rate = w.norm();
  const double theta = 0.5 * rate * dt;
  // sin(theta) / rate = (dt / 2) sinc(theta); the series keeps it exact near 0.
  const double sinOverRate =
      theta < 1e-4 ? 0.5 * dt * (1.0 - theta * theta / 6.0) : std::sin(theta) / rate;
  return std::cos(theta) * Matrix4d::Identity() - sinOverRate * quaternionRateMatrix(w);
}

namespace {

// Extended propagation: the inertial block moves with the transition matrix
// F and the noise Jacobian G; the cross-covariances with the trail and point
// blocks move with F alone; the trail and point block itself stays.
class EKFInertialImpl : public EKFInertial {
 public:
  // The state size comes from the covariance rows. Q_ starts with only the white-noise blocks
  // (columns 0-5); the bias blocks depend on dt and are filled on each call by updateBiasNoise.
  EKFInertialImpl(const Parameters &parameters, const MatrixXd &covariance, int inertialSize)
      : parameters_(&parameters),
        stateSize_(static_cast<int>(covariance.rows())),
        n_(inertialSize),
        noiseScale_(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
        Q_(MatrixXd::Zero(12, 12)),
        F_(MatrixXd::Zero(inertialSize, inertialSize)),
        G_(MatrixXd::Zero(inertialSize, 12)),
        covarianceStep_(inertialSize, stateSize_) {
    const auto &p = parameters.odometry;
    Q_.block<3, 3>(0, 0) = p.accNoiseStd * p.accNoiseStd * Matrix3d::Identity();
    Q_.block<3, 3>(3, 3) = p.gyroNoiseStd * p.gyroNoiseStd * Matrix3d::Identity();
    // noiseScale_ is the squared parameter, so it scales variances rather than standard
    // deviations.
    Q_ *= noiseScale_;
  }

  void propagate(double dt, const Vector3d &gyroscope, const Vector3d &accelerometer,
                 bool stationary, VectorXd &mean, MatrixXd &covariance,
                 const EkfStateLayout &layout) override {
    const auto &p = parameters_->odometry;
    // Resetting here means a held step leaves F as the identity and G with only the bias columns.
    F_.setIdentity();
    G_.setZero();
    updateBiasNoise(dt);

    const int POSi = layout.pos, VELi = layout.vel, ORIi = layout.ori;
    const int BGAi = layout.bga, BAAi = layout.baa, BATi = layout.bat;
    // A held step skips the whole block below, so the mean is untouched and only the bias random
    // walks add covariance.
    const bool moving = !(stationary && p.holdStateWhenStationary);
    if (moving) {
      const Vector3d w = gyroscope - mean.segment<3>(BGAi);
      const Matrix4d E = quaternionStep(w, dt);
      const Vector4d qOld = mean.segment<4>(ORIi);
      const Vector4d qNew = E * qOld;
      std::array<Matrix3d, 4> dR;
      const Matrix3d R = util::rotationMatrixWithDerivatives(qNew, dR);

      // This uses the velocity from before this step, because velocity is updated afterwards.
      mean.segment<3>(POSi) += dt * mean.segment<3>(VELi);
      const Vector3d gravity(0.0, 0.0, -p.gravity);
      Vector3d a = accelerometer;
      // A negative BATi means there is no accelerometer-scale state. Otherwise the specific force
      // is scale times raw minus bias.
      if (BATi >= 0) a = a.cwiseProduct(mean.segment<3>(BATi));
      a -= mean.segment<3>(BAAi);
      mean.segment<3>(VELi) += dt * (R.transpose() * a + gravity);
      mean.segment<4>(ORIi) = qNew;
      // Only the mean decays here. F keeps the identity on the bias diagonal.
      if (p.accBiasRandomWalk > 0.0)
        mean.segment<3>(BAAi) *= std::exp(-meanReversion(p.accBiasMeanReversion) * dt);
      if (p.gyroBiasRandomWalk > 0.0)
        mean.segment<3>(BGAi) *= std::exp(-meanReversion(p.gyroBiasMeanReversion) * dt);

      // Transition matrix.
      F_.block<3, 3>(POSi, VELi) = dt * Matrix3d::Identity();
      Eigen::Matrix<double, 3, 4> dVelDq;
      for (int k = 0; k < 4; ++k) dVelDq.col(k) = dt * dR[k].transpose() * a;
      // The columns above are derivatives with respect to qNew; multiplying by E turns them into
      // derivatives with respect to qOld.
      dVelDq = dVelDq * E;  // chain through qNew = E qOld
      F_.block<3, 4>(VELi, ORIi) = dVelDq;
      F_.block<4, 4>(ORIi, ORIi) = E;

      // Noise Jacobian. d qNew / d w_i is taken as E M_i qOld with
      // M_i = -(dt / 2) Omega(e_i), the derivative of the exponent.
      const Matrix3d Rt = R.transpose();
      G_.block<3, 3>(VELi, 0) = dt * Rt;
      for (int i = 0; i < 3; ++i) {
        const Matrix4d M = -0.5 * dt * quaternionRateMatrix(Vector3d::Unit(i));
        G_.block<4, 1>(ORIi, 3 + i) = E * M * qOld;
      }
      // Gyroscope noise reaches velocity only through the orientation change, so it is the chain
      // dVelDq times the orientation noise columns.
      G_.block<3, 3>(VELi, 3) = dVelDq * G_.block<4, 3>(ORIi, 3);
      // The bias enters with the opposite sign of the gyroscope noise.
      F_.block<3, 3>(VELi, BGAi) = -G_.block<3, 3>(VELi, 3);
      F_.block<4, 3>(ORIi, BGAi) = -G_.block<4, 3>(ORIi, 3);
      F_.block<3, 3>(VELi, BAAi) = -dt * Rt;
      // The derivative of R' (s ∘ acc) with respect to the scale s is R' diag(acc), using the raw
      // sample.
      if (BATi >= 0) F_.block<3, 3>(VELi, BATi) = dt * Rt * accelerometer.asDiagonal();
    }
    // The bias random-walk inputs enter whether or not the step is held.
    G_.block<3, 3>(BGAi, 6).setIdentity();
    G_.block<3, 3>(BAAi, 9).setIdentity();

    covarianceStep_.propagate(F_, G_, Q_, layout, moving, covariance);
  }

  MatrixXd transitionMatrix() const override {
    MatrixXd result = MatrixXd::Identity(stateSize_, stateSize_);
    // Entries outside the top-left block stay identity, meaning the rest of the state is not moved
    // by F.
    result.topLeftCorner(n_, n_) = F_;
    return result;
  }

 private:
  // A rate of zero or below turns the decay off.
  static double meanReversion(double rate) { return rate > 0.0 ? rate : 0.0; }

  // Discretised bias random walks (Ornstein-Uhlenbeck when the rate is > 0).
  void updateBiasNoise(double dt) {
    const auto &p = parameters_->odometry;
    if (p.accBiasRandomWalk > 0.0) {
      double v = p.accBiasRandomWalk * p.accBiasRandomWalk * noiseScale_;
      const double rate = p.accBiasMeanReversion;
      // This is the discrete variance of the mean-reverting walk over dt. With rate ≤ 0 the block
      // stays at the scaled squared walk parameter.
      if (rate > 0.0) v *= (1.0 - std::exp(-2.0 * rate * dt)) / (2.0 * rate);
      Q_.block<3, 3>(9, 9) = v * Matrix3d::Identity();
    }
    if (p.gyroBiasRandomWalk > 0.0) {
      double v = p.gyroBiasRandomWalk * p.gyroBiasRandomWalk * noiseScale_;
      const double rate = p.gyroBiasMeanReversion;
      if (rate > 0.0) v *= (1.0 - std::exp(-2.0 * rate * dt)) / (2.0 * rate);
      Q_.block<3, 3>(6, 6) = v * Matrix3d::Identity();
    }
  }

  const Parameters *parameters_;
  int stateSize_;
  int n_;
  double noiseScale_;
  MatrixXd Q_;
  MatrixXd F_;
  MatrixXd G_;
  InertialCovariance covarianceStep_;
};

}  // namespace

std::unique_ptr<EKFInertial> createExtendedInertial(const Parameters &parameters,
                                                    const MatrixXd &covariance, int inertialSize) {
  // These four sizes are the only accepted ones; any other size ends in util::fatal.
  switch (inertialSize) {
    case 16:
    case 17:
    case 19:
    case 20:
      return std::make_unique<EKFInertialImpl>(parameters, covariance, inertialSize);
    default:
      util::fatal("EKFInertial support not compiled for size %d.", inertialSize);
  }
}

}  // namespace odometry
