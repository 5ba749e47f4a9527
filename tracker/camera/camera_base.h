#ifndef ORVANDEL_TRACKER_CAMERA_CAMERA_BASE_H_
#define ORVANDEL_TRACKER_CAMERA_CAMERA_BASE_H_

// What every camera model shares: the image size and the intrinsic matrix
// K = [[fx, s, ppx], [0, fy, ppy], [0, 0, 1]] with its inverse. Internal to the
// camera models; everything else holds cameras through tracker::Camera.

#include <Eigen/Core>
#include <cmath>
#include <memory>

#include "tracker/camera/camera.h"

namespace tracker {

class CameraBase : public Camera {
 public:
  CameraBase(const CameraModelDefinition &definition, int width, int height);

  // Rounded coordinates inside the image, nothing else.
  bool isValidPixel(const Eigen::Vector2d &pixel) const override;
  double getFocalLength() const override;
  void getImageSize(int &width, int &height) const override;
  Eigen::Matrix3d getRotation() const override;

 protected:
  // A definition holding this camera's intrinsics, the given code and
  // coefficients, and the default field-of-view limit.
  CameraModelDefinition makeDefinition(CameraModel model, std::vector<double> coefficients) const;
  // Replaces K (the omnidirectional model adds a skew) and recomputes its inverse.
  void setIntrinsics(const Eigen::Matrix3d &intrinsics);
  // K^-1 (px, py, 1), first two entries.
  Eigen::Vector2d normalize(const Eigen::Vector2d &pixel) const;
  double fx() const { return K(0, 0); }
  double fy() const { return K(1, 1); }
  double ppx() const { return K(0, 2); }
  double ppy() const { return K(1, 2); }

  int width;
  int height;
  Eigen::Matrix3d K;
  Eigen::Matrix3d Kinv;
};

// Inverts a 2x2 distortion d(x) = target by Newton's method from x = target:
// each step solves J delta = target - d(x) in closed form and adds delta; the
// iteration ends after the step whose norm is at most 1e-5, after 100 steps,
// or when J is singular (a step would not be finite). The last estimate is
// returned either way. `distort(x, J)` returns d(x) and writes its Jacobian.
template <typename Distortion>
Eigen::Vector2d invertDistortion(const Eigen::Vector2d &target, const Distortion &distort) {
  Eigen::Vector2d x = target;
  Eigen::Matrix2d J;
  for (int step = 0; step < 100; ++step) {
    const Eigen::Vector2d residual = target - distort(x, J);
    const double det = J(0, 0) * J(1, 1) - J(0, 1) * J(1, 0);
    if (det == 0.0 || !std::isfinite(det)) break;
    const Eigen::Vector2d delta((J(1, 1) * residual.x() - J(0, 1) * residual.y()) / det,
                                (-J(1, 0) * residual.x() + J(0, 0) * residual.y()) / det);
    if (!delta.allFinite()) break;
    x += delta;
    if (delta.norm() <= 1e-5) break;
  }
  return x;
}

// Derivative of the perspective division (X / Z, Y / Z) with respect to the ray.
inline Eigen::Matrix<double, 2, 3> perspectiveJacobian(const Eigen::Vector3d &p) {
  const double iz = 1.0 / p.z();
  Eigen::Matrix<double, 2, 3> J;
  J << iz, 0.0, -p.x() * iz * iz,  //
      0.0, iz, -p.y() * iz * iz;
  return J;
}

// The rational radial and tangential distortion in OpenCV's coefficient order
// k = (k1, k2, p1, p2, k3, k4, k5, k6), with r2 = x^2 + y^2:
//   radial = (1 + k1 r2 + k2 r2^2 + k3 r2^3) / (1 + k4 r2 + k5 r2^2 + k6 r2^3)
//   xd = x radial + 2 p1 x y + p2 (r2 + 2 x^2)
//   yd = y radial + p1 (r2 + 2 y^2) + 2 p2 x y
// Returns (xd, yd) and writes the exact 2x2 Jacobian d(xd, yd) / d(x, y).
Eigen::Vector2d rationalDistortion(const Eigen::Vector2d &x, const double *k, Eigen::Matrix2d &J);

// Half a field-of-view limit given in degrees, in radians.
double halfFovRadians(double fovDegrees);

// The concrete models, one per source file.
std::unique_ptr<Camera> buildPinholeCamera(const CameraModelDefinition &definition, int width,
                                           int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildBrownConradyCamera(const CameraModelDefinition &definition, int width,
                                                int height, double fov);
std::unique_ptr<Camera> buildFisheyeCamera(const CameraModelDefinition &definition, int width,
                                           int height, double fov);
std::unique_ptr<Camera> buildFullKannalaBrandtCamera(const CameraModelDefinition &definition,
                                                     int width, int height, double fov);
std::unique_ptr<Camera> buildCylindricalCamera(const CameraModelDefinition &definition, int width,
                                               int height, double fov,
                                               const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildOmnidirCamera(const CameraModelDefinition &definition, int width,
                                           int height, double fov);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_CAMERA_BASE_H_
