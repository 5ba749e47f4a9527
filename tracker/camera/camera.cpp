/*
 * Implements the parts that all camera models share and the factory that hands a definition to one
 * model's builder. CameraBase keeps K together with a closed-form inverse, and setIntrinsics
 * recomputes that inverse whenever K is replaced. Camera::build first relabels an
 * eight-coefficient pinhole definition as Brown-Conrady. It then checks per model whether a
 * rotation is allowed before calling that model's builder. pixelToNormalized works on top of any
 * model's pixelToRay.
 */
#include "tracker/camera/camera.h"

#include <Eigen/Dense>
#include <cmath>

#include "tracker/camera/camera_base.h"
#include "util/logging.h"

namespace tracker {

CameraBase::CameraBase(const CameraModelDefinition &definition, int width, int height)
    : width(width), height(height) {
  Eigen::Matrix3d intrinsics;
  intrinsics << definition.focalLengthX, 0.0, definition.principalPointX,  //
      0.0, definition.focalLengthY, definition.principalPointY,            //
      0.0, 0.0, 1.0;
  setIntrinsics(intrinsics);
}

void CameraBase::setIntrinsics(const Eigen::Matrix3d &intrinsics) {
  K = intrinsics;
  // Upper triangular with unit last row: the inverse in closed form.
  const double fx = K(0, 0), fy = K(1, 1), s = K(0, 1), cx = K(0, 2), cy = K(1, 2);
  // Back-substitution on the upper-triangular K. E.g. fx = fy = 400, s = 0, cx = 320, cy = 240
  // gives Kinv = [[1/400, 0, -0.8], [0, 1/400, -0.6], [0, 0, 1]].
  Kinv << 1.0 / fx, -s / (fx * fy), (s * cy - cx * fy) / (fx * fy),  //
      0.0, 1.0 / fy, -cy / fy,                                       //
      0.0, 0.0, 1.0;
}

Eigen::Vector2d CameraBase::normalize(const Eigen::Vector2d &pixel) const {
  // The last row of Kinv keeps the third entry at 1, so the first two are the normalised
  // coordinates; e.g. pixel (720, 240) with the numbers above gives (1.0, 0).
  return (Kinv * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0)).head<2>();
}

bool CameraBase::isValidPixel(const Eigen::Vector2d &pixel) const {
  // std::round rounds half away from zero, as the pixel convention asks.
  const double x = std::round(pixel.x());
  const double y = std::round(pixel.y());
  // E.g. width 640: x = -0.5 rounds to -1 (outside), 639.49 rounds to 639 (inside) and 639.5
  // rounds to 640 (outside).
  return x >= 0.0 && x < width && y >= 0.0 && y < height;
}

double CameraBase::getFocalLength() const { return 0.5 * (K(0, 0) + K(1, 1)); }

void CameraBase::getImageSize(int &w, int &h) const {
  w = width;
  h = height;
}

// CameraBase itself carries no rotation.
Eigen::Matrix3d CameraBase::getRotation() const { return Eigen::Matrix3d::Identity(); }

// The coefficients are taken by value and moved in; fov keeps its default, which is why every
// model reports 180.
CameraModelDefinition CameraBase::makeDefinition(CameraModel model,
                                                 std::vector<double> coefficients) const {
  CameraModelDefinition definition;
  definition.focalLengthX = fx();
  definition.focalLengthY = fy();
  definition.principalPointX = ppx();
  definition.principalPointY = ppy();
  definition.model = static_cast<int>(model);
  definition.distortionCoefficients = std::move(coefficients);
  return definition;
}

// E.g. 180 degrees gives pi/2 and 90 gives pi/4.
double halfFovRadians(double fovDegrees) { return fovDegrees * 0.5 / 180.0 * M_PI; }

std::unique_ptr<Camera> Camera::build(const CameraModelDefinition &definition, int width,
                                      int height, const Eigen::Matrix3d *rotation) {
  const double fov = definition.fov;
  // A local copy so the relabelling below can change the code without touching the definition.
  int model = definition.model;
  // The eight-coefficient rational model is often labelled pinhole.
  if (model == static_cast<int>(CameraModel::PINHOLE) &&
      definition.distortionCoefficients.size() == 8) {
    model = static_cast<int>(CameraModel::BROWN_CONRADY);
  }
  switch (model) {
    case static_cast<int>(CameraModel::PINHOLE):
      return buildPinholeCamera(definition, width, height, rotation);
    case static_cast<int>(CameraModel::KANNALA_BRANDT):
      ORVANDEL_CHECK_CODE(rotation == nullptr, 530);
      // Eighteen coefficients select the full Kannala-Brandt model; any other count goes to the
      // fisheye builder.
      if (definition.distortionCoefficients.size() == 18) {
        return buildFullKannalaBrandtCamera(definition, width, height, fov);
      }
      return buildFisheyeCamera(definition, width, height, fov);
    case static_cast<int>(CameraModel::BROWN_CONRADY):
      ORVANDEL_CHECK_CODE(rotation == nullptr, 137);
      return buildBrownConradyCamera(definition, width, height, fov);
    case static_cast<int>(CameraModel::CYLINDRICAL):
      // Only the pinhole and cylindrical builders receive the rotation.
      return buildCylindricalCamera(definition, width, height, fov, rotation);
    case static_cast<int>(CameraModel::OMNIDIR):
      ORVANDEL_CHECK_CODE(rotation == nullptr, 161);
      return buildOmnidirCamera(definition, width, height, fov);
    default:
      // Reached by any code other than the five listed.
      util::fatal("unrecognized camera model %d", model);
  }
}

bool Camera::pixelToNormalized(const Camera &camera, const Eigen::Vector2d &pixel,
                               Eigen::Vector2d &normalized) {
  Eigen::Vector3d ray;
  // A refused ray, or one with z at or below zero or NaN, has no usable perspective division.
  if (!camera.pixelToRay(pixel, ray) || !(ray.z() > 0.0)) return false;
  normalized = ray.head<2>() / ray.z();
  return true;
}

}  // namespace tracker
