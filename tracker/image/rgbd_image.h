#ifndef ORVANDEL_TRACKER_IMAGE_RGBD_IMAGE_H_
#define ORVANDEL_TRACKER_IMAGE_RGBD_IMAGE_H_

// Tracker images of an RGB-D camera: a colour (or grey) image with a depth
// image. The primary image tracks features with the plain image's detector
// and optical flow and carries the depth; the secondary image's features are
// the primary's, projected into the second camera through the depth.

#include <Eigen/Core>
#include <memory>
#include <utility>
#include <vector>

#include "tracker/image/image.h"

namespace tracker {

class Image::RGBDFactory {
 public:
  // (primary, secondary). `depthCamera` empty: the depth image is aligned
  // with the camera image. The depth bitmap is copied (one 16-bit channel).
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeImages(
      std::shared_ptr<const Camera> imageCamera, util::Bitmap &image,
      std::shared_ptr<const Camera> depthCamera, util::Bitmap &depth, double depthScale,
      const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
  virtual ~RGBDFactory() = default;

  // The parameters must outlive the factory.
  static std::unique_ptr<RGBDFactory> build(const odometry::Parameters &parameters,
                                            const std::vector<Eigen::Matrix4d> &imuToCameras);
  static std::unique_ptr<RGBDFactory> build(const odometry::Parameters &&,
                                            const std::vector<Eigen::Matrix4d> &) = delete;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_RGBD_IMAGE_H_
