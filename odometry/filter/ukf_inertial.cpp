#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <cmath>

#include "odometry/filter/ekf_inertial.h"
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

namespace {

// Unscented propagation of the whole state augmented with the six white-noise
// inputs (accelerometer, gyroscope): 2L sigma points at +-sqrt(L) along the
// columns of a square root of the augmented covariance, equal weights 1/(2L),
// no centre point. Bias random walks and bias decay are not modelled.
class UKFInertialImpl : public EKFInertial {
 public:
  UKFInertialImpl(const Parameters &parameters, const MatrixXd &covariance)
      : stateSize_(covariance.rows()),
        augmentedSize_(stateSize_ + 6),
        augmentedMean_(VectorXd::Zero(augmentedSize_)),
        augmentedCovariance_(MatrixXd::Zero(augmentedSize_, augmentedSize_)),
        sigmaPoint_(VectorXd::Zero(augmentedSize_)),
        propagated_(MatrixXd::Zero(stateSize_, 2 * augmentedSize_)),
        gravity_(0.0, 0.0, -parameters.odometry.gravity) {
    const auto &p = parameters.odometry;
    const double s = p.noiseScale * p.noiseScale;
    Eigen::Matrix<double, 6, 1> noise;
    noise << p.accNoiseStd * p.accNoiseStd * Vector3d::Ones(),
        p.gyroNoiseStd * p.gyroNoiseStd * Vector3d::Ones();
    augmentedCovariance_.bottomRightCorner(6, 6) = s * noise.asDiagonal();
  }

  void propagate(double dt, const Vector3d &gyroscope, const Vector3d &accelerometer,
                 bool /*stationary*/, VectorXd &mean, MatrixXd &covariance,
                 const EkfStateLayout &layout) override {
    const Eigen::Index n = stateSize_, L = augmentedSize_;
    augmentedMean_.head(n) = mean;
    augmentedCovariance_.topLeftCorner(n, n) = covariance;
    computeSquareRoot();

    mean.setZero();
    const double spread = std::sqrt(static_cast<double>(L));
    for (Eigen::Index j = 0; j < 2 * L; ++j) {
      const double sign = j < L ? 1.0 : -1.0;
      sigmaPoint_ = augmentedMean_ + sign * spread * lowerFactor_.col(j % L);
      propagatePoint(dt, gyroscope, accelerometer, layout);
      mean += sigmaPoint_.head(n);
      propagated_.col(j) = sigmaPoint_.head(n);
    }
    mean /= static_cast<double>(2 * L);
    propagated_.colwise() -= mean;
    covariance.noalias() = propagated_ * propagated_.transpose();
    covariance /= static_cast<double>(2 * L);
  }

  MatrixXd transitionMatrix() const override { return MatrixXd(); }

 private:
  void propagatePoint(double dt, const Vector3d &gyroscope, const Vector3d &accelerometer,
                      const EkfStateLayout &layout) {
    const Eigen::Index n = stateSize_;
    VectorXd &x = sigmaPoint_;
    const Vector3d w = gyroscope - x.segment<3>(layout.bga) + x.segment<3>(n + 3);
    const Vector4d q = quaternionStep(w, dt) * x.segment<4>(layout.ori);
    const Matrix3d R = util::quaternionToRotationMatrix(q);
    x.segment<3>(layout.pos) += dt * x.segment<3>(layout.vel);
    Vector3d a = accelerometer;
    if (layout.bat >= 0) a = a.cwiseProduct(x.segment<3>(layout.bat));
    a = a - x.segment<3>(layout.baa) + x.segment<3>(n);
    x.segment<3>(layout.vel) += dt * (R.transpose() * a + gravity_);
    x.segment<4>(layout.ori) = q;
  }

  // Cholesky factor of the augmented covariance. When it is not positive
  // definite (locked biases, unset point blocks, rounding) the Cholesky
  // factorisation fails; any square root A with A A' = P serves for the sigma
  // points, so fall back to V sqrt(max(D, 0)) of its eigen-decomposition.
  void computeSquareRoot() {
    decomposition_.compute(augmentedCovariance_);
    if (decomposition_.info() == Eigen::Success) {
      lowerFactor_ = decomposition_.matrixL();
      return;
    }
    if (!warned_) {
      util::warn(
          "Unscented propagation: covariance is not positive definite, using its "
          "eigen-decomposition.\n");
      warned_ = true;
    }
    Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(augmentedCovariance_);
    const VectorXd roots = eigen.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    lowerFactor_ = eigen.eigenvectors() * roots.asDiagonal();
  }

  Eigen::Index stateSize_;
  Eigen::Index augmentedSize_;
  VectorXd augmentedMean_;
  MatrixXd augmentedCovariance_;
  Eigen::LLT<MatrixXd> decomposition_;
  MatrixXd lowerFactor_;
  VectorXd sigmaPoint_;
  MatrixXd propagated_;
  Vector3d gravity_;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<EKFInertial> createUnscentedInertial(const Parameters &parameters,
                                                     const MatrixXd &covariance) {
  return std::make_unique<UKFInertialImpl>(parameters, covariance);
}

}  // namespace odometry
