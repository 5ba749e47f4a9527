#ifndef ORVANDEL_TRACKER_IMAGE_STEREO_RECTIFIER_H_
#define ORVANDEL_TRACKER_IMAGE_STEREO_RECTIFIER_H_

// The rectification of a stereo pair, computed once per camera set-up: two
// distortion-free cameras whose image rows are aligned, each turned so that
// its images can be resampled from the real camera's images, and the matrix
// that turns a pixel of the first rectified image with its disparity into a
// point in the first real camera's frame.

#include <Eigen/Core>
#include <array>
#include <memory>
#include <vector>

#include "tracker/camera/camera.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class StereoRectifier {
 public:
  virtual ~StereoRectifier() = default;
  virtual std::array<std::shared_ptr<const Camera>, 2> getCameras() const = 0;
  // Maps (column, row, disparity, 1) of the first rectified image to a
  // homogeneous point in the first real camera's frame.
  virtual Eigen::Matrix4d getDisparityToPointMatrix() const = 0;

  // Width and height of the real images; both cameras are taken to have that
  // size. Cameras at the same position stop the process.
  static std::unique_ptr<StereoRectifier> build(int width, int height,
                                                const CameraModelDefinition &first,
                                                const CameraModelDefinition &second,
                                                const std::vector<Eigen::Matrix4d> &imuToCameras,
                                                const odometry::Parameters &parameters);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_STEREO_RECTIFIER_H_
