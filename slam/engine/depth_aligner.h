#ifndef ORVANDEL_SLAM_ENGINE_DEPTH_ALIGNER_H_
#define ORVANDEL_SLAM_ENGINE_DEPTH_ALIGNER_H_

// Re-projection of a 16-bit depth image into another camera ("aligned
// depth"): every depth pixel becomes a 3-D point through the depth camera's
// ray, is moved into the target camera and projected there; each projected
// value is spread over a small square when the target image is larger than
// the depth image, and the nearest value wins where points meet.
//
// Built once per target camera with the rays of every depth pixel; after
// that immutable, so any number of threads may align with one aligner.

#include <Eigen/Core>
#include <memory>
#include <utility>
#include <vector>

#include "orvandel/bitmap.h"
#include "orvandel/camera.h"

namespace slam {

class Aligner {
 public:
  // `depthToTarget` maps depth-camera coordinates into target-camera
  // coordinates. Sizes must be at least 1 (std::invalid_argument).
  Aligner(std::shared_ptr<const orvandel::Camera> depthCamera, const Eigen::Matrix4d &depthToTarget,
          int targetWidth, int targetHeight, int depthWidth, int depthHeight);

  // A new GRAY16 image of the target size holding depth values in units of
  // `depthScale` metres as seen from `targetCamera`; 0 where no depth point
  // lands. `depth` must be a GRAY16 image of the depth size
  // (std::invalid_argument otherwise). Depth pixels of value 0, without a ray,
  // that the target camera cannot project or whose aligned value does not fit
  // in 16 bits are left out.
  std::shared_ptr<orvandel::Bitmap> align(const orvandel::Bitmap &depth, double depthScale,
                                          const orvandel::Camera &targetCamera) const;

  int spreadRadiusX() const { return radiusX; }
  int spreadRadiusY() const { return radiusY; }
  const Eigen::Matrix4d &depthToTarget() const { return transform; }

 private:
  std::shared_ptr<const orvandel::Camera> depthCamera;
  // (x / z, y / z) of each depth pixel's ray, index x + y * depth width;
  // (-1, -1) for a pixel without a forward ray.
  std::vector<std::pair<double, double>> rays;
  Eigen::Matrix4d transform;
  int targetWidth, targetHeight, depthWidth, depthHeight;
  int radiusX = 0, radiusY = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_DEPTH_ALIGNER_H_
