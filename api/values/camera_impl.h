#ifndef ORVANDEL_API_VALUES_CAMERA_IMPL_H_
#define ORVANDEL_API_VALUES_CAMERA_IMPL_H_

#include <memory>

#include "orvandel/camera.h"
#include "tracker/camera/camera.h"

namespace api {

// The public camera over one of the engine's camera models. Shared by every
// camera pose that refers to it.
class CameraImpl : public orvandel::Camera {
 public:
  explicit CameraImpl(std::shared_ptr<const tracker::Camera> model);

  bool pixelToRay(const orvandel::PixelCoordinates &pixel, orvandel::Vector3d &ray) const override;
  bool rayToPixel(const orvandel::Vector3d &ray, orvandel::PixelCoordinates &pixel) const override;
  orvandel::Matrix3d getIntrinsicMatrix() const override;
  orvandel::Matrix4d getProjectionMatrixOpenGL(double nearPlane, double farPlane) const override;

  const std::shared_ptr<const tracker::Camera> &model() const { return model_; }

 private:
  std::shared_ptr<const tracker::Camera> model_;
};

}  // namespace api

#endif  // ORVANDEL_API_VALUES_CAMERA_IMPL_H_
