#include "api/values/camera_impl.h"

#include "api/values/conversions.h"

namespace orvandel {

Camera::~Camera() = default;

std::unique_ptr<Camera> Camera::buildPinhole(const Matrix3d &m, int width, int height) {
  tracker::CameraModelDefinition definition;
  definition.focalLengthX = m[0][0];
  definition.focalLengthY = m[1][1];
  definition.principalPointX = m[0][2];
  definition.principalPointY = m[1][2];
  definition.model = static_cast<int>(tracker::CameraModel::PINHOLE);
  return std::make_unique<api::CameraImpl>(tracker::Camera::build(definition, width, height));
}

}  // namespace orvandel

namespace api {

CameraImpl::CameraImpl(std::shared_ptr<const tracker::Camera> model) : model_(std::move(model)) {}

bool CameraImpl::pixelToRay(const orvandel::PixelCoordinates &pixel,
                            orvandel::Vector3d &ray) const {
  // Models that cannot unproject a pixel may leave the ray unwritten.
  Eigen::Vector3d r = Eigen::Vector3d::Zero();
  const bool ok = model_->pixelToRay(pixelToEigen(pixel), r);
  ray = toVector3d(r);
  return ok;
}

bool CameraImpl::rayToPixel(const orvandel::Vector3d &ray,
                            orvandel::PixelCoordinates &pixel) const {
  Eigen::Vector2d p;
  const bool ok = model_->rayToPixel(fromVector3d(ray), p);
  // The model writes the pixel only on success.
  if (ok) pixel = pixelFromEigen(p);
  return ok;
}

namespace {

Eigen::Matrix3d intrinsics(const tracker::Camera &model) {
  const tracker::CameraModelDefinition d = model.getModelDefinition();
  Eigen::Matrix3d K;
  K << d.focalLengthX, 0.0, d.principalPointX,  //
      0.0, d.focalLengthY, d.principalPointY,   //
      0.0, 0.0, 1.0;
  return K;
}

}  // namespace

orvandel::Matrix3d CameraImpl::getIntrinsicMatrix() const {
  return matrix3ToArray(intrinsics(*model_));
}

orvandel::Matrix4d CameraImpl::getProjectionMatrixOpenGL(double n, double f) const {
  int w = 0, h = 0;
  model_->getImageSize(w, h);
  // Pixels to normalised device coordinates: x from [0, w] to [-1, 1], y from
  // [0, h] to [1, -1] (rows grow downwards), depth n to -1 and f to +1 with
  // clip w = camera z.
  Eigen::Matrix4d clip;
  clip << 2.0 / w, 0.0, -1.0, 0.0,                          //
      0.0, -2.0 / h, 1.0, 0.0,                              //
      0.0, 0.0, (n + f) / (f - n), -2.0 * f * n / (f - n),  //
      0.0, 0.0, 1.0, 0.0;
  Eigen::Matrix4d K = Eigen::Matrix4d::Identity();
  K.topLeftCorner<3, 3>() = intrinsics(*model_);
  return matrix4ToArray(clip * K);
}

}  // namespace api
