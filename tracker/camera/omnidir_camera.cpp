// The unified omnidirectional camera model: a ray is projected onto the unit
// sphere, then perspectively from a centre shifted by xi along the axis, then
// distorted (two radial, two tangential coefficients) and mapped through K,
// which carries a skew.

#include <Eigen/Dense>
#include <cmath>

#include "tracker/camera/camera_base.h"
#include "util/logging.h"

namespace tracker {
namespace {

class OmnidirCamera : public CameraBase {
 public:
  OmnidirCamera(const CameraModelDefinition &definition, int width, int height, double fov)
      : CameraBase(definition, width, height) {
    thetaMax = halfFovRadians(fov);
    cosThetaMax = std::cos(thetaMax);
    const std::vector<double> &c = definition.distortionCoefficients;
    ORVANDEL_CHECK_CODE(c.size() == 6, 88);
    k1 = c[0];
    k2 = c[1];
    xi = c[3];
    p1 = c[4];
    p2 = c[5];
    Eigen::Matrix3d withSkew = K;
    withSkew(0, 1) = c[2];
    setIntrinsics(withSkew);
    ORVANDEL_CHECK_CODE(xi >= 0.0 && xi <= 1.0, 97);  // also refuses NaN
  }

  // Nothing is written when the ray lies outside the field of view.
  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    const Eigen::Vector2d x = invertDistortion(
        normalize(pixel),
        [this](const Eigen::Vector2d &p, Eigen::Matrix2d &J) { return distort(p, J); });
    // Lift the normalised point back onto the unit sphere.
    const double r2 = x.squaredNorm();
    const double zs = (std::sqrt(1.0 + (1.0 - xi * xi) * r2) - xi * r2) / (r2 + 1.0);
    if (!(zs >= cosThetaMax)) return false;
    ray = Eigen::Vector3d((zs + xi) * x.x(), (zs + xi) * x.y(), zs);
    return true;
  }

  bool rayToPixel(const Eigen::Vector3d &p, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    const double lengthSquared = p.squaredNorm();
    if (!(lengthSquared > 1.0000000000000002e-10)) return false;
    const double length = std::sqrt(lengthSquared);
    const Eigen::Vector3d q = p / length;
    if (!(q.z() >= cosThetaMax)) return false;
    // A limit wider than 180 degrees could reach the projection centre.
    const double denominator = q.z() + xi;
    if (!(denominator > 0.0)) return false;
    const Eigen::Vector2d x(q.x() / denominator, q.y() / denominator);
    Eigen::Matrix2d Jd;
    const Eigen::Vector2d xd = distort(x, Jd);
    pixel = (K * Eigen::Vector3d(xd.x(), xd.y(), 1.0)).head<2>();
    if (jacobian != nullptr) {
      Eigen::Matrix<double, 2, 3> dxdq;
      dxdq << 1.0 / denominator, 0.0, -x.x() / denominator,  //
          0.0, 1.0 / denominator, -x.y() / denominator;
      const Eigen::Matrix3d dqdp = (Eigen::Matrix3d::Identity() - q * q.transpose()) / length;
      *jacobian = K.topLeftCorner<2, 2>() * Jd * dxdq * dqdp;
    }
    return true;
  }

  CameraModelDefinition getModelDefinition() const override {
    return makeDefinition(CameraModel::OMNIDIR, {k1, k2, K(0, 1), xi, p1, p2});
  }

 private:
  Eigen::Vector2d distort(const Eigen::Vector2d &x, Eigen::Matrix2d &J) const {
    // The rational model without a denominator and without k3.
    const double k[8] = {k1, k2, p1, p2, 0.0, 0.0, 0.0, 0.0};
    return rationalDistortion(x, k, J);
  }

  double k1 = 0.0, k2 = 0.0, xi = 0.0, p1 = 0.0, p2 = 0.0;
  double thetaMax;
  double cosThetaMax;
};

}  // namespace

std::unique_ptr<Camera> buildOmnidirCamera(const CameraModelDefinition &definition, int width,
                                           int height, double fov) {
  return std::make_unique<OmnidirCamera>(definition, width, height, fov);
}

}  // namespace tracker
