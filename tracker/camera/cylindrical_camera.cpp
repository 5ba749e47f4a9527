// Cylindrical camera: columns are azimuth angles about the vertical (y) axis,
// rows are heights per unit horizontal distance. Used as the target of
// wide-angle undistortion and rectification, optionally with a rotation.

#include <Eigen/Dense>
#include <cmath>

#include "tracker/camera/camera_base.h"

namespace tracker {
namespace {

class CylindricalCamera : public CameraBase {
 public:
  CylindricalCamera(const CameraModelDefinition &definition, int width, int height, double fov,
                    const Eigen::Matrix3d *rotation)
      : CameraBase(definition, width, height),
        R(rotation != nullptr ? *rotation : Eigen::Matrix3d::Identity()),
        thetaMax(halfFovRadians(fov)) {}

  // Nothing is written when the azimuth lies outside the field of view.
  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    const Eigen::Vector2d n = normalize(pixel);
    const double alpha = n.x();
    const double h = n.y();
    if (std::abs(alpha) > thetaMax) return false;
    ray = R * Eigen::Vector3d(std::sin(alpha), h, std::cos(alpha)) / std::sqrt(1.0 + h * h);
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d &pixel) const override {
    Eigen::Vector3d ray;
    return CameraBase::isValidPixel(pixel) && pixelToRay(pixel, ray);
  }

  // No field-of-view test: rays beside or behind the camera map to azimuths up
  // to pi.
  bool rayToPixel(const Eigen::Vector3d &input, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    const Eigen::Vector3d p = R.transpose() * input;
    const double rho2 = p.x() * p.x() + p.z() * p.z();
    if (!(rho2 >= 1e-12)) return false;
    const double rho = std::sqrt(rho2);
    const double alpha = std::atan2(p.x(), p.z());
    const double h = p.y() / rho;
    pixel = Eigen::Vector2d(fx() * alpha + ppx(), fy() * h + ppy());
    if (jacobian != nullptr) {
      // d alpha = (Z dX - X dZ) / rho^2, dh = dY / rho - Y (X dX + Z dZ) / rho^3.
      Eigen::Matrix<double, 2, 3> J;
      const double rho3 = rho2 * rho;
      J << p.z() / rho2, 0.0, -p.x() / rho2,  //
          -p.y() * p.x() / rho3, 1.0 / rho, -p.y() * p.z() / rho3;
      *jacobian = Eigen::Vector2d(fx(), fy()).asDiagonal() * J * R.transpose();
    }
    return true;
  }

  CameraModelDefinition getModelDefinition() const override {
    return makeDefinition(CameraModel::CYLINDRICAL, {});
  }

  Eigen::Matrix3d getRotation() const override { return R; }

 private:
  Eigen::Matrix3d R;
  double thetaMax;
};

}  // namespace

std::unique_ptr<Camera> buildCylindricalCamera(const CameraModelDefinition &definition, int width,
                                               int height, double fov,
                                               const Eigen::Matrix3d *rotation) {
  return std::make_unique<CylindricalCamera>(definition, width, height, fov, rotation);
}

}  // namespace tracker
