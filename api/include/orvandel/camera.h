#ifndef ORVANDEL_CAMERA_H_
#define ORVANDEL_CAMERA_H_

// Cameras and camera poses: projection between pixels and rays, and between
// pixels and world points through a pose.

#include <memory>

#include "orvandel/export.h"
#include "orvandel/types.h"

namespace orvandel {

class ORVANDEL_EXPORT Camera {
 public:
  // The ray through a pixel, in the camera's frame (x right, y down, z
  // forward), in the model's own scale. False when the model cannot unproject
  // the pixel.
  virtual bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const = 0;
  // The pixel of a ray in the camera's frame. False when the model cannot
  // project it (behind the camera, outside its field of view).
  virtual bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const = 0;
  // [[fx, 0, ppx], [0, fy, ppy], [0, 0, 1]].
  virtual Matrix3d getIntrinsicMatrix() const = 0;
  // The OpenGL projection of the camera's intrinsics for the depth range
  // [near, far]: depth near maps to -1, far to +1, image rows grow downwards.
  virtual Matrix4d getProjectionMatrixOpenGL(double nearPlane, double farPlane) const = 0;
  virtual ~Camera();

  // An undistorted pinhole camera from fx = m[0][0], fy = m[1][1],
  // ppx = m[0][2] and ppy = m[1][2]; the other entries are not read.
  static std::unique_ptr<Camera> buildPinhole(const Matrix3d &intrinsics, int width, int height);
};

// The pose of one camera (camera to world) and its intrinsic model.
struct ORVANDEL_EXPORT CameraPose {
  Pose pose;
  std::shared_ptr<const Camera> camera;

  // The pose's asMatrix().
  Matrix4d getCameraToWorldMatrix() const;
  // The general inverse of the camera-to-world matrix.
  Matrix4d getWorldToCameraMatrix() const;
  Vector3d getPosition() const;
  // The world ray through a pixel: the origin is the camera's position, the
  // direction the camera's ray rotated into the world (not normalised). Both
  // are written even when the camera cannot unproject the pixel, in which
  // case the result is false.
  bool pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const;
  // The pixel of a world point; the camera model decides what it can project.
  bool worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const;
};

}  // namespace orvandel

#endif  // ORVANDEL_CAMERA_H_
