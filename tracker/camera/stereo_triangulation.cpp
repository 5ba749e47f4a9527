#include "tracker/camera/stereo_triangulation.h"

#include <Eigen/Geometry>
#include <algorithm>

#include "tracker/camera/camera.h"

namespace odometry {
namespace {

// Derivative of the unit ray (x, y, 1) / n with respect to x (k = 0) or y
// (k = 1): (e_k - r r_k) / n.
Eigen::Vector3d unitRayDerivative(const Eigen::Vector3d &ray, double norm, int k) {
  Eigen::Vector3d d = -ray * ray(k);
  d(k) += 1.0;
  return d / norm;
}

}  // namespace

bool triangulateStereo(const Eigen::Vector2d &z0, const Eigen::Vector2d &z1,
                       const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &point,
                       Eigen::Matrix3d *covariance, Eigen::Matrix<double, 3, 4> *jacobian) {
  const Eigen::Matrix3d rotation = secondToFirst.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = secondToFirst.block<3, 1>(0, 3);
  if (t.squaredNorm() < 1e-6) return false;

  const Eigen::Vector3d h0(z0.x(), z0.y(), 1.0);
  const Eigen::Vector3d h1(z1.x(), z1.y(), 1.0);
  const double n0 = h0.norm();
  const double n1 = h1.norm();
  const Eigen::Vector3d r0 = h0 / n0;
  const Eigen::Vector3d r1 = h1 / n1;
  const Eigen::Vector3d m = rotation * r1;

  // Depths by the sines of the triangle (first centre, second centre, point):
  // lambda0 = |m x t| / |m x r0| along r0, lambda1 = |r0 x t| / |m x r0| along m.
  const Eigen::Vector3d a = m.cross(r0);
  const Eigen::Vector3d b = m.cross(t);
  const Eigen::Vector3d c = r0.cross(t);
  const double l = a.norm();
  const double u = b.norm();
  const double v = c.norm();
  if (l == 0.0) return false;
  const double lambda0 = u / l;
  const double lambda1 = v / l;
  const double w = u / (u + v);

  // The norms lose the signs of the depths; keep the point only when the
  // combination with both depths positive closes the triangle best.
  const double ePlus = (t + lambda1 * m - lambda0 * r0).squaredNorm();
  const double e1 = (t + lambda1 * m + lambda0 * r0).squaredNorm();
  const double e2 = (t - lambda1 * m - lambda0 * r0).squaredNorm();
  const double e3 = (t - lambda1 * m + lambda0 * r0).squaredNorm();
  if (ePlus > std::min({e1, e2, e3})) return false;

  // X = (lambda1 q + lambda0 p) / (lambda0 + lambda1) for the two ray points
  // q = lambda0 r0 and p = t + lambda1 m.
  const Eigen::Vector3d sum = r0 + m;
  const Eigen::Vector3d x = w * (t + lambda1 * sum);
  point = Eigen::Vector3d(x.x() / x.z(), x.y() / x.z(), 1.0 / x.z());

  if (!jacobian) return point.allFinite();

  Eigen::Matrix3d inverseDepth;
  inverseDepth << 1.0 / x.z(), 0.0, -x.x() / (x.z() * x.z()), 0.0, 1.0 / x.z(),
      -x.y() / (x.z() * x.z()), 0.0, 0.0, -1.0 / (x.z() * x.z());
  for (int col = 0; col < 4; ++col) {
    Eigen::Vector3d dr0 = Eigen::Vector3d::Zero();
    Eigen::Vector3d dm = Eigen::Vector3d::Zero();
    if (col < 2) {
      dr0 = unitRayDerivative(r0, n0, col);
    } else {
      dm = rotation * unitRayDerivative(r1, n1, col - 2);
    }
    const Eigen::Vector3d da = dm.cross(r0) + m.cross(dr0);
    const Eigen::Vector3d db = dm.cross(t);
    const Eigen::Vector3d dc = dr0.cross(t);
    const double dl = a.dot(da) / l;
    const double du = u > 0.0 ? b.dot(db) / u : 0.0;
    const double dv = v > 0.0 ? c.dot(dc) / v : 0.0;
    const double dLambda1 = (dv * l - v * dl) / (l * l);
    const double dw = (du * v - u * dv) / ((u + v) * (u + v));
    const Eigen::Vector3d dx =
        dw * (t + lambda1 * sum) + w * dLambda1 * sum + w * lambda1 * (dr0 + dm);
    jacobian->col(col) = inverseDepth * dx;
  }
  if (covariance) *covariance = (*jacobian) * jacobian->transpose();
  return point.allFinite() && jacobian->allFinite() && (!covariance || covariance->allFinite());
}

}  // namespace odometry

namespace tracker {

bool triangulateStereoPixels(const Camera &first, const Camera &second,
                             const Feature::Point &firstPixel, const Feature::Point &secondPixel,
                             const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &point) {
  Eigen::Vector2d z0, z1;
  if (!Camera::pixelToNormalized(first, Eigen::Vector2d(firstPixel.x, firstPixel.y), z0) ||
      !Camera::pixelToNormalized(second, Eigen::Vector2d(secondPixel.x, secondPixel.y), z1)) {
    return false;
  }
  Eigen::Vector3d inverseDepth;
  if (!odometry::triangulateStereo(z0, z1, secondToFirst, inverseDepth)) return false;
  point = Eigen::Vector3d(inverseDepth.x() / inverseDepth.z(), inverseDepth.y() / inverseDepth.z(),
                          1.0 / inverseDepth.z());
  return point.z() > 0.0;
}

}  // namespace tracker
