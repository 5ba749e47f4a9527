#ifndef ORVANDEL_TRACKER_IMAGE_FRONTEND_IMAGE_H_
#define ORVANDEL_TRACKER_IMAGE_FRONTEND_IMAGE_H_

// Tracker images whose features are detected and tracked by the host's
// external front end (orvandel::Frontend) on the grey pixels the plain image
// factory prepares. They have no depth.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "orvandel/frontend.h"
#include "tracker/image/image.h"

namespace tracker {

class Image::FrontendFactory {
 public:
  // The public interface calls it with camera index 0 for the first camera
  // and 1 for the second.
  virtual std::unique_ptr<Image> makeImage(util::Bitmap &bitmap,
                                           std::shared_ptr<const Camera> camera, int cameraIndex,
                                           const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
  virtual ~FrontendFactory() = default;

  // Takes the front end over for the factory's life. The parameters must
  // outlive the factory.
  static std::unique_ptr<FrontendFactory> build(std::unique_ptr<orvandel::Frontend> frontend,
                                                const odometry::Parameters &parameters);
  static std::unique_ptr<FrontendFactory> build(std::unique_ptr<orvandel::Frontend>,
                                                const odometry::Parameters &&) = delete;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_FRONTEND_IMAGE_H_
