#ifndef ORVANDEL_TESTING_PLANE_VIEW_H_
#define ORVANDEL_TESTING_PLANE_VIEW_H_

// The simplest rendered scene for image-level tests: one large textured plane
// facing a camera that sits at the world origin looking along +z (x right,
// y down), so that the world frame is the reference camera's frame. A camera
// moved by a known pose sees the plane move by a known amount; truth comes
// from the camera model's own projection of the plane points.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <memory>

#include "testing/renderer.h"
#include "testing/scene.h"

namespace testing_support {

struct PlaneViewOptions {
  std::uint64_t seed = 3;
  double depth = 2.0;             // metres from the reference camera to the plane
  double halfSize = 2.0;          // the plane spans [-h, h] in x and y
  double texelsPerMetre = 400.0;  // finer than a pixel at 2 m for a 640-wide 75 degree view
  double finestFeature = 0.02;    // metres, about four pixels at 2 m
};

inline std::shared_ptr<const Scene> makePlaneViewScene(
    const PlaneViewOptions &options = PlaneViewOptions()) {
  TexturedPlane plane;
  plane.origin = Eigen::Vector3d(-options.halfSize, -options.halfSize, options.depth);
  plane.uAxis = Eigen::Vector3d::UnitX();
  plane.vAxis = Eigen::Vector3d::UnitY();
  plane.texelsPerMetre = options.texelsPerMetre;
  const int texels = static_cast<int>(2.0 * options.halfSize * options.texelsPerMetre);
  plane.luminance = makeRandomTexture(options.seed, texels, texels, options.texelsPerMetre,
                                      options.finestFeature);
  auto scene = std::make_shared<Scene>();
  scene->addPlane(std::move(plane));
  return scene;
}

// Camera-to-world pose from a rotation vector (radians) and a position.
inline Eigen::Matrix4d cameraPose(const Eigen::Vector3d &rotationVector,
                                  const Eigen::Vector3d &position) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  if (rotationVector.norm() > 0.0) {
    pose.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(rotationVector.norm(), rotationVector.normalized()).toRotationMatrix();
  }
  pose.topRightCorner<3, 1>() = position;
  return pose;
}

// Where the plane point seen at `pixel` by a camera at `fromPose` appears in a
// camera at `toPose`. False when the pixel misses the plane or does not
// project into the second camera.
inline bool transferPixel(const Scene &scene, const tracker::Camera &fromCamera,
                          const Eigen::Matrix4d &fromPose, const tracker::Camera &toCamera,
                          const Eigen::Matrix4d &toPose, const Eigen::Vector2d &pixel,
                          Eigen::Vector2d &transferred) {
  Eigen::Vector3d ray;
  if (!fromCamera.pixelToRay(pixel, ray)) return false;
  const Eigen::Vector3d direction = (fromPose.topLeftCorner<3, 3>() * ray).normalized();
  RayHit hit;
  if (!scene.intersect(fromPose.topRightCorner<3, 1>(), direction, hit)) return false;
  const Eigen::Matrix4d worldToCamera = toPose.inverse();
  const Eigen::Vector3d inCamera =
      worldToCamera.topLeftCorner<3, 3>() * hit.point + worldToCamera.topRightCorner<3, 1>();
  return toCamera.rayToPixel(inCamera, transferred);
}

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_PLANE_VIEW_H_
