// Pinhole camera with optional three-coefficient radial distortion and an
// optional attached rotation (rectified virtual cameras).

#include <Eigen/Dense>

#include "tracker/camera/camera_base.h"
#include "util/logging.h"

namespace tracker {
namespace {

class PinholeCamera : public CameraBase {
 public:
  PinholeCamera(const CameraModelDefinition &definition, int width, int height,
                const Eigen::Matrix3d *rotation)
      : CameraBase(definition, width, height), coefficients(definition.distortionCoefficients) {
    const std::size_t n = coefficients.size();
    // Empty, a single zero (written by some calibration tools for "none") or
    // k1, k2, k3. A NaN single coefficient fails the == 0 test too.
    ORVANDEL_CHECK_CODE(n == 0 || (n == 1 && coefficients[0] == 0.0) || n == 3, 77);
    distorted = n == 3;
    if (rotation != nullptr && (*rotation - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
      rotated = true;
      R = *rotation;
    }
  }

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    const Eigen::Vector2d xd((pixel.x() - ppx()) / fx(), (pixel.y() - ppy()) / fy());
    Eigen::Vector2d x = xd;
    if (distorted) {
      x = invertDistortion(
          xd, [this](const Eigen::Vector2d &p, Eigen::Matrix2d &J) { return distort(p, J); });
    }
    ray = Eigen::Vector3d(x.x(), x.y(), 1.0).normalized();
    if (rotated) ray = R * ray;
    return true;
  }

  bool rayToPixel(const Eigen::Vector3d &input, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    const Eigen::Vector3d p = rotated ? Eigen::Vector3d(R.transpose() * input) : input;
    if (!(p.z() > 0.0)) return false;
    const Eigen::Vector2d x(p.x() / p.z(), p.y() / p.z());
    Eigen::Matrix2d Jd = Eigen::Matrix2d::Identity();
    const Eigen::Vector2d xd = distorted ? distort(x, Jd) : x;
    pixel = Eigen::Vector2d(fx() * xd.x() + ppx(), fy() * xd.y() + ppy());
    if (jacobian != nullptr) {
      const Eigen::Matrix2d F = Eigen::Vector2d(fx(), fy()).asDiagonal();
      *jacobian = F * Jd * perspectiveJacobian(p);
      if (rotated) *jacobian = *jacobian * R.transpose();
    }
    return true;
  }

  CameraModelDefinition getModelDefinition() const override {
    return makeDefinition(CameraModel::PINHOLE, coefficients);
  }

  Eigen::Matrix3d getRotation() const override { return R; }

 private:
  // f = 1 + k1 r2 + k2 r2^2 + k3 r2^3 scales (x, y); the Jacobian is
  // f I + 2 g (x, y)(x, y)^T with g = df/d(r2).
  Eigen::Vector2d distort(const Eigen::Vector2d &x, Eigen::Matrix2d &J) const {
    const double k1 = coefficients[0], k2 = coefficients[1], k3 = coefficients[2];
    const double r2 = x.squaredNorm();
    const double f = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double g = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);
    J = f * Eigen::Matrix2d::Identity() + 2.0 * g * x * x.transpose();
    return f * x;
  }

  std::vector<double> coefficients;
  bool distorted = false;
  bool rotated = false;
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
};

}  // namespace

std::unique_ptr<Camera> buildPinholeCamera(const CameraModelDefinition &definition, int width,
                                           int height, const Eigen::Matrix3d *rotation) {
  return std::make_unique<PinholeCamera>(definition, width, height, rotation);
}

}  // namespace tracker
