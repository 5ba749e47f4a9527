// The eight-coefficient rational (Brown-Conrady) camera model.

#include <Eigen/Dense>
#include <cmath>

#include "tracker/camera/camera_base.h"
#include "util/logging.h"

namespace tracker {

// Both polynomials are evaluated in Horner form in r2; k must point at eight values in the
// documented order.
Eigen::Vector2d rationalDistortion(const Eigen::Vector2d &x, const double *k, Eigen::Matrix2d &J) {
  const double k1 = k[0], k2 = k[1], p1 = k[2], p2 = k[3], k3 = k[4], k4 = k[5], k5 = k[6],
               k6 = k[7];
  const double u = x.x(), v = x.y();
  const double r2 = u * u + v * v;
  const double a = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
  const double b = 1.0 + r2 * (k4 + r2 * (k5 + r2 * k6));
  // da and db are the derivatives of numerator and denominator with respect to r2, e.g. d(1 + k1
  // r2 + k2 r2^2 + k3 r2^3)/dr2 = k1 + 2 k2 r2 + 3 k3 r2^2.
  const double da = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);
  const double db = k4 + r2 * (2.0 * k5 + 3.0 * k6 * r2);
  const double radial = a / b;
  const double dradial = (da * b - a * db) / (b * b);  // d radial / d r2
  // d r2 / du = 2u and d r2 / dv = 2v.
  J(0, 0) = radial + 2.0 * u * u * dradial + 2.0 * p1 * v + 6.0 * p2 * u;
  // The two off-diagonal entries are equal: d xd/dv and d yd/du both come out as 2uv dradial + 2
  // p1 u + 2 p2 v.
  J(0, 1) = 2.0 * u * v * dradial + 2.0 * p1 * u + 2.0 * p2 * v;
  J(1, 0) = 2.0 * u * v * dradial + 2.0 * p1 * u + 2.0 * p2 * v;
  J(1, 1) = radial + 2.0 * v * v * dradial + 6.0 * p1 * v + 2.0 * p2 * u;
  return Eigen::Vector2d(u * radial + 2.0 * p1 * u * v + p2 * (r2 + 2.0 * u * u),
                         v * radial + p1 * (r2 + 2.0 * v * v) + 2.0 * p2 * u * v);
}

namespace {

// Projects by applying the rational distortion and then the intrinsics, and unprojects by Newton
// inversion of that distortion. In both directions the field-of-view limit acts as a cone of
// half-angle thetaMax about the optical axis.
class BrownConradyCamera : public CameraBase {
 public:
  BrownConradyCamera(const CameraModelDefinition &definition, int width, int height, double fov)
      : CameraBase(definition, width, height), coefficients(definition.distortionCoefficients) {
    // A coefficient list of any other length is refused here.
    ORVANDEL_CHECK_CODE(coefficients.size() == 8, 102);
    // The limit is kept in three forms so each direction can test it without trigonometry: a
    // cosine for unit rays, a squared tangent for normalised coordinates. E.g. fov 180 gives
    // thetaMax = pi/2, a cosine of about 0 and a huge tangent, which admit every forward ray.
    thetaMax = halfFovRadians(fov);
    cosThetaMax = std::cos(thetaMax);
    const double t = std::tan(thetaMax);
    tanThetaMaxSquared = t * t;
  }

  // The ray is written also when it lies outside the field of view.
  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    // Distorted normalised coordinates come from the focal lengths and principal point alone.
    const Eigen::Vector2d xd((pixel.x() - ppx()) / fx(), (pixel.y() - ppy()) / fy());
    const Eigen::Vector2d x =
        invertDistortion(xd, [this](const Eigen::Vector2d &p, Eigen::Matrix2d &J) {
          return rationalDistortion(p, coefficients.data(), J);
        });
    // After normalisation ray.z() is the cosine of the ray's angle from the axis, so it compares
    // directly with cosThetaMax.
    ray = Eigen::Vector3d(x.x(), x.y(), 1.0).normalized();
    return ray.z() >= cosThetaMax;
  }

  bool rayToPixel(const Eigen::Vector3d &p, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    // Written as !(z > 0) so zero, negative and NaN depths are all refused before the division.
    if (!(p.z() > 0.0)) return false;
    const Eigen::Vector2d x(p.x() / p.z(), p.y() / p.z());
    // A squared-tangent comparison avoids atan: the point lies within the cone when |x|^2 <= tan^2
    // thetaMax.
    if (x.squaredNorm() > tanThetaMaxSquared) return false;
    Eigen::Matrix2d Jd;
    const Eigen::Vector2d xd = rationalDistortion(x, coefficients.data(), Jd);
    pixel = Eigen::Vector2d(fx() * xd.x() + ppx(), fy() * xd.y() + ppy());
    // Chain rule: pixel scaling times the distortion Jacobian times the perspective Jacobian gives
    // the 2x3 d(u, v)/d(X, Y, Z).
    if (jacobian != nullptr) {
      *jacobian = Eigen::Vector2d(fx(), fy()).asDiagonal() * Jd * perspectiveJacobian(p);
    }
    return true;
  }

  CameraModelDefinition getModelDefinition() const override {
    return makeDefinition(CameraModel::BROWN_CONRADY, coefficients);
  }

 private:
  std::vector<double> coefficients;  // k1, k2, p1, p2, k3, k4, k5, k6
  double thetaMax;
  double cosThetaMax;
  double tanThetaMaxSquared;
};

}  // namespace

std::unique_ptr<Camera> buildBrownConradyCamera(const CameraModelDefinition &definition, int width,
                                                int height, double fov) {
  return std::make_unique<BrownConradyCamera>(definition, width, height, fov);
}

}  // namespace tracker
