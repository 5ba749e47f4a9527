#include "odometry/visual_update/two_view_triangulation.h"

#include <Eigen/Dense>
#include <cmath>

#include "odometry/visual_update/two_column_pseudo_inverse.h"

namespace odometry {

namespace {

using Matrix32 = Eigen::Matrix<double, 3, 2>;
using Matrix23 = Eigen::Matrix<double, 2, 3>;

// The unit viewing ray f = u / |u| of u = (x, y, 1), and 1 / |u|.
struct UnitRay {
  Eigen::Vector3d f;
  double inverseNorm = 1.0;
};

UnitRay unitRay(const Eigen::Vector2d &z) {
  const Eigen::Vector3d u = z.homogeneous();
  const double s = u.squaredNorm();
  // s > 0 fails only for non-finite input, which then stays non-finite.
  if (!(s > 0.0)) return UnitRay{u, 1.0};
  const double inverseNorm = 1.0 / std::sqrt(s);
  return UnitRay{u * inverseNorm, inverseNorm};
}

// d(M+) for a change dM of M; the last term vanishes for independent rays.
Matrix23 pseudoInverseDerivative(const Matrix32 &M, const Matrix23 &Mp, const Matrix32 &dM) {
  return -Mp * dM * Mp +
         Mp * Mp.transpose() * dM.transpose() * (Eigen::Matrix3d::Identity() - M * Mp) +
         (Eigen::Matrix2d::Identity() - Mp * M) * dM.transpose() * Mp.transpose() * Mp;
}

}  // namespace

Eigen::Vector3d triangulateTwoViews(const TwoViewTriangulationInput &input,
                                    TwoViewJacobian *jacobian) {
  const TrailCameraPose &a = *input.cameraA;
  const TrailCameraPose &b = *input.cameraB;
  const Eigen::Matrix3d &Ra = a.worldToCamera;
  const Eigen::Matrix3d &Rb = b.worldToCamera;
  // Camera B's rotation and centre seen from camera A.
  const Eigen::Matrix3d C = Ra * Rb.transpose();
  const Eigen::Vector3d baseline = b.center - a.center;
  const Eigen::Vector3d t = Ra * baseline;

  const UnitRay rayA = unitRay(*input.observationA);
  const UnitRay rayB = unitRay(*input.observationB);
  const Eigen::Vector3d &fA = rayA.f;
  const Eigen::Vector3d &fB = rayB.f;

  // lambda0 fA - lambda1 C fB = t in the least-squares sense: lambda0 is the
  // distance along ray A of its point closest to ray B.
  Matrix32 M;
  M.col(0) = fA;
  M.col(1) = -C * fB;
  const Matrix23 Mp = pseudoInverse(M);
  const Eigen::Vector2d lambda = Mp * t;
  const Eigen::Vector3d X = lambda(0) * fA;
  if (!input.computeJacobian) return X;

  TwoViewJacobian &J = *jacobian;
  J.setZero();
  // One column: X = lambda0 fA changes through lambda0 = (M+ t)_0.
  auto column = [&](const Matrix32 &dM, const Eigen::Vector3d &dt) {
    const Eigen::Vector2d dLambda = pseudoInverseDerivative(M, Mp, dM) * t + Mp * dt;
    return Eigen::Vector3d(dLambda(0) * fA);
  };
  const Matrix32 noChange = Matrix32::Zero();
  for (int m = 0; m < 3; ++m) {
    J.col(m) = column(noChange, -Ra.col(m));
    J.col(7 + m) = column(noChange, Ra.col(m));
  }
  for (int k = 0; k < 4; ++k) {
    const Eigen::Matrix3d &Da = a.rotationDerivatives[k];
    const Eigen::Matrix3d &Db = b.rotationDerivatives[k];
    Matrix32 dM = Matrix32::Zero();
    dM.col(1) = -(Da * Rb.transpose()) * fB;
    J.col(3 + k) = column(dM, Da * baseline);
    dM.col(1) = -(Ra * Db.transpose()) * fB;
    J.col(10 + k) = column(dM, Eigen::Vector3d::Zero());
  }
  if (input.withTimeShift) {
    // df/dz applied to the velocity: (I - f f^T) / |u| (v_x, v_y, 0).
    auto rayChange = [](const UnitRay &ray, const Eigen::Vector2d &v) {
      return Eigen::Vector3d(ray.inverseNorm *
                             (Eigen::Matrix3d::Identity() - ray.f * ray.f.transpose()) *
                             Eigen::Vector3d(v.x(), v.y(), 0.0));
    };
    const Eigen::Vector3d dfA = rayChange(rayA, *input.velocityA);
    const Eigen::Vector3d dfB = rayChange(rayB, *input.velocityB);
    Matrix32 dM;
    dM.col(0) = dfA;
    dM.col(1) = -C * dfB;
    const Eigen::Vector2d dLambda = pseudoInverseDerivative(M, Mp, dM) * t;
    J.col(14) = dLambda(0) * fA + lambda(0) * dfA;
  }
  return X;
}

}  // namespace odometry
