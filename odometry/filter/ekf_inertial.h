#ifndef ORVANDEL_ODOMETRY_FILTER_EKF_INERTIAL_H_
#define ORVANDEL_ODOMETRY_FILTER_EKF_INERTIAL_H_

// Inertial propagation models of the Kalman filter (used only by the filter
// and its tests). A model advances the inertial part of the mean over one IMU
// interval and propagates the whole covariance.
//
// Process-noise inputs, the column order of the noise Jacobian G and of Q:
//   0-2 accelerometer white noise, 3-5 gyroscope white noise,
//   6-8 gyroscope-bias random walk, 9-11 accelerometer-bias random walk.

#include <Eigen/Core>
#include <memory>

#include "odometry/filter/ekf_state_layout.h"

namespace odometry {

struct Parameters;

class EKFInertial {
 public:
  virtual ~EKFInertial();
  // dt > 0; gyroscope and accelerometer are the raw samples of the pair.
  virtual void propagate(double dt, const Eigen::Vector3d &gyroscope,
                         const Eigen::Vector3d &accelerometer, bool stationary,
                         Eigen::VectorXd &mean, Eigen::MatrixXd &covariance,
                         const EkfStateLayout &layout) = 0;
  // Extended model: n x n identity with the last N x N transition matrix in
  // its top-left corner. Unscented model: an empty matrix.
  virtual Eigen::MatrixXd transitionMatrix() const = 0;
};

// The extended model for an inertial state of size N (16, 17, 19 or 20; any
// other size is fatal). The parameters are read on every propagation.
std::unique_ptr<EKFInertial> createExtendedInertial(const Parameters &parameters,
                                                    const Eigen::MatrixXd &covariance,
                                                    int inertialSize);

// The unscented model; copies the values it needs at construction.
std::unique_ptr<EKFInertial> createUnscentedInertial(const Parameters &parameters,
                                                     const Eigen::MatrixXd &covariance);

// Omega(w): left multiplication by the pure quaternion (0, w), w-x-y-z order.
Eigen::Matrix4d quaternionRateMatrix(const Eigen::Vector3d &w);

// exp(-(dt / 2) * Omega(w)), the quaternion step for a constant body rate w.
// Omega(w)^2 = -|w|^2 I, so the exponential has the closed form
// cos(theta) I - (sin(theta) / |w|) Omega(w) with theta = |w| dt / 2.
Eigen::Matrix4d quaternionStep(const Eigen::Vector3d &w, double dt);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_EKF_INERTIAL_H_
