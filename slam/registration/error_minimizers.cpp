/*
 * Implements both ICP minimisers. Each sums a weighted 6x6 Gauss-Newton Hessian over the pairs, in
 * (rotation angles, translation) order, stores 2 sigma^2 times its capped inverse as the
 * covariance, and returns a checked 4x4 motion. The point-to-plane minimiser solves the linearised
 * normal equations only along constrained eigen-directions, optionally limited to yaw and
 * translation. The point-to-point minimiser uses the closed-form weighted Kabsch rotation and
 * needs its Hessian only for the covariance. A throw before the Hessian is built leaves the
 * previous covariance in place; a non-finite motion throws after the covariance has been updated.
 */
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "slam/registration/error_minimizer.h"
#include "slam/registration/icp_errors.h"

namespace slam {
namespace {

// Standard deviation of a point coordinate in the covariance estimate (m).
constexpr double kSensorStdDev = 0.01;
// Eigenvalues below this fraction of the largest count as unconstrained.
constexpr double kDegenerateFraction = 1e-9;

// The inverse of a symmetric positive semi-definite matrix with its
// unconstrained directions capped (see the header).
template <int N>
Eigen::Matrix<double, N, N> regularizedInverse(const Eigen::Matrix<double, N, N> &m) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> solver(m);
  const auto &values = solver.eigenvalues();
  // The 1e-300 bound keeps the floor positive when every eigenvalue is zero or slightly negative,
  // so no division yields infinity. For example, a largest eigenvalue of 4 gives a floor of 4e-9,
  // so an eigenvalue of 1e-12 is inverted as 2.5e8 instead of 1e12.
  const double floor = std::max(values.maxCoeff() * kDegenerateFraction, 1e-300);
  Eigen::Matrix<double, N, 1> inverted;
  for (int i = 0; i < N; ++i) inverted(i) = 1.0 / std::max(values(i), floor);
  return solver.eigenvectors() * inverted.asDiagonal() * solver.eigenvectors().transpose();
}

// The least-squares solution of H x = g restricted to the constrained
// directions: unconstrained ones do not move.
template <int N>
Eigen::Matrix<double, N, 1> constrainedSolve(const Eigen::Matrix<double, N, N> &h,
                                             const Eigen::Matrix<double, N, 1> &g) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> solver(h);
  const auto &values = solver.eigenvalues();
  // There is no absolute floor here: with an all-zero Hessian the floor is 0, no eigenvalue
  // exceeds it, and the whole step is zero.
  const double floor = values.maxCoeff() * kDegenerateFraction;
  // Projects g onto the eigenbasis, divides each component by its eigenvalue and maps back.
  // Components at or below the floor are set to 0, so the free translations of a plane stay put
  // instead of following noise.
  Eigen::Matrix<double, N, 1> projected = solver.eigenvectors().transpose() * g;
  for (int i = 0; i < N; ++i) projected(i) = values(i) > floor ? projected(i) / values(i) : 0.0;
  return solver.eigenvectors() * projected;
}

void requirePairs(const IcpMatchedPoints &matched) {
  // Only the reading's column count is checked; the reference, normals and weights are read with
  // the same index.
  if (matched.reading.cols() == 0) throw IcpConvergenceError("no point to minimize");
}

Eigen::Matrix4f checkedMotion(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
  Eigen::Matrix4f motion = Eigen::Matrix4f::Identity();
  motion.topLeftCorner<3, 3>() = rotation.cast<float>();
  motion.topRightCorner<3, 1>() = translation.cast<float>();
  // The motion is narrowed to float before the check, so doubles too large for float also throw.
  if (!motion.allFinite()) throw IcpConvergenceError("the minimized motion is not finite");
  return motion;
}

// Point to plane: residual n . (p - q) for reading point p, reference point q
// with normal n; linearised in small angles w and translation t it is
// n . (p - q) + (p x n) . w + n . t.
class PointToPlaneMinimizer : public ErrorMinimizer {
 public:
  explicit PointToPlaneMinimizer(bool force4Dof) : force4Dof(force4Dof) {}

  Eigen::Matrix4f compute(const IcpMatchedPoints &matched) override {
    requirePairs(matched);
    if (matched.referenceNormals.cols() != matched.reference.cols()) {
      throw IcpConvergenceError("point-to-plane minimization needs reference normals");
    }
    Eigen::Matrix<double, 6, 6> h = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> g = Eigen::Matrix<double, 6, 1>::Zero();
    for (Eigen::Index i = 0; i < matched.reading.cols(); ++i) {
      const Eigen::Vector3d p = matched.reading.col(i).cast<double>();
      const Eigen::Vector3d q = matched.reference.col(i).cast<double>();
      const Eigen::Vector3d n = matched.referenceNormals.col(i).cast<double>();
      Eigen::Matrix<double, 6, 1> a;
      // The vector a is the residual's gradient over (w, t). g accumulates a times the negated
      // residual n . (q - p), so solving h x = g gives one Gauss-Newton step.
      a << p.cross(n), n;
      const double w = matched.weights(i);
      h.noalias() += w * a * a.transpose();
      g.noalias() += w * a * n.dot(q - p);
    }
    // The covariance always comes from the full 6x6 Hessian, even in 4-DoF mode.
    covariance_ = 2.0 * kSensorStdDev * kSensorStdDev * regularizedInverse<6>(h);

    Eigen::Vector3d angles = Eigen::Vector3d::Zero();
    Eigen::Vector3d translation;
    if (force4Dof) {
      // Keep the yaw row and column and the translation.
      const int keep[4] = {2, 3, 4, 5};
      Eigen::Matrix4d h4;
      Eigen::Vector4d g4;
      for (int r = 0; r < 4; ++r) {
        g4(r) = g(keep[r]);
        for (int c = 0; c < 4; ++c) h4(r, c) = h(keep[r], keep[c]);
      }
      const Eigen::Vector4d x = constrainedSolve<4>(h4, g4);
      angles.z() = x(0);
      translation = x.tail<3>();
    } else {
      const Eigen::Matrix<double, 6, 1> x = constrainedSolve<6>(h, g);
      angles = x.head<3>();
      translation = x.tail<3>();
    }
    // Builds an exact rotation Rz * Ry * Rx from the linearised angles, so the returned matrix is
    // orthonormal even though the angles came from a small-angle model.
    const Eigen::Matrix3d rotation = (Eigen::AngleAxisd(angles.z(), Eigen::Vector3d::UnitZ()) *
                                      Eigen::AngleAxisd(angles.y(), Eigen::Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(angles.x(), Eigen::Vector3d::UnitX()))
                                         .toRotationMatrix();
    return checkedMotion(rotation, translation);
  }

  const Covariance &covariance() const override { return covariance_; }

 private:
  bool force4Dof;
  Covariance covariance_ = Covariance::Zero();
};

// Point to point: the weighted Kabsch solution; for the covariance the
// residual R p + t - q is linearised as p - q - [p]x w + t.
class PointToPointMinimizer : public ErrorMinimizer {
 public:
  Eigen::Matrix4f compute(const IcpMatchedPoints &matched) override {
    requirePairs(matched);
    double weightSum = 0.0;
    Eigen::Vector3d readingMean = Eigen::Vector3d::Zero(), referenceMean = Eigen::Vector3d::Zero();
    for (Eigen::Index i = 0; i < matched.reading.cols(); ++i) {
      const double w = matched.weights(i);
      weightSum += w;
      readingMean += w * matched.reading.col(i).cast<double>();
      referenceMean += w * matched.reference.col(i).cast<double>();
    }
    // The negated comparison also rejects a NaN sum, as well as zero or negative total weight.
    if (!(weightSum > 0.0)) throw IcpConvergenceError("no point to minimize");
    readingMean /= weightSum;
    referenceMean /= weightSum;

    Eigen::Matrix3d crossCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix<double, 6, 6> h = Eigen::Matrix<double, 6, 6>::Zero();
    for (Eigen::Index i = 0; i < matched.reading.cols(); ++i) {
      const double w = matched.weights(i);
      const Eigen::Vector3d p = matched.reading.col(i).cast<double>();
      const Eigen::Vector3d q = matched.reference.col(i).cast<double>();
      // This is the weighted cross-covariance of the centred points. With its SVD U S V^T, the
      // rotation V D U^T maximises the weighted alignment.
      crossCovariance.noalias() += w * (p - readingMean) * (q - referenceMean).transpose();
      Eigen::Matrix<double, 3, 6> j;
      // This is the Jacobian of p - q - [p]x w + t over (w, t). It uses uncentred coordinates, so
      // the angle variances depend on how far the points lie from the origin.
      j << -skew(p), Eigen::Matrix3d::Identity();
      h.noalias() += w * j.transpose() * j;
    }
    covariance_ = 2.0 * kSensorStdDev * kSensorStdDev * regularizedInverse<6>(h);

    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(crossCovariance,
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    // When V U^T is a reflection (determinant -1), D flips the last singular direction so that the
    // result is a proper rotation.
    if ((svd.matrixV() * svd.matrixU().transpose()).determinant() < 0.0) d(2, 2) = -1.0;
    const Eigen::Matrix3d rotation = svd.matrixV() * d * svd.matrixU().transpose();
    // This translation moves the rotated reading centroid onto the reference centroid.
    return checkedMotion(rotation, referenceMean - rotation * readingMean);
  }

  const Covariance &covariance() const override { return covariance_; }

 private:
  static Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    // This is the cross-product matrix: skew(v) * x equals v x x.
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
  }

  Covariance covariance_ = Covariance::Zero();
};

}  // namespace

std::unique_ptr<ErrorMinimizer> createPointToPlaneMinimizer(bool force4Dof) {
  return std::make_unique<PointToPlaneMinimizer>(force4Dof);
}

std::unique_ptr<ErrorMinimizer> createPointToPointMinimizer() {
  return std::make_unique<PointToPointMinimizer>();
}

}  // namespace slam
