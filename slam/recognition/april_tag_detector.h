#ifndef ORVANDEL_SLAM_RECOGNITION_APRIL_TAG_DETECTOR_H_
#define ORVANDEL_SLAM_RECOGNITION_APRIL_TAG_DETECTOR_H_

// The AprilTag library behind a small owning interface: one tag family and a
// detector for it (two bits of error correction, one thread, edge refinement
// on), detection on 8-bit grey images with each detection's pose from its
// homography.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace slam {

// One detected tag. Corner pixels are in the library's order (see
// april_tag.h for the tag frame they belong to).
struct AprilTagImageDetection {
  std::int32_t id = 0;
  std::array<Eigen::Vector2d, 4> corners;
  // Homography from the tag's corner square ((-1, 1) ... (-1, -1)) to pixels.
  Eigen::Matrix3d homography = Eigen::Matrix3d::Identity();
};

class AprilTagDetector {
 public:
  // The family names the library offers.
  static const std::vector<std::string> &familyNames();

  // Null for a name that is not one of `familyNames()` (compared exactly).
  // An out-of-memory condition of the library while preparing the decoder
  // stops the process.
  static std::unique_ptr<AprilTagDetector> create(const std::string &family);

  virtual ~AprilTagDetector() = default;

  // Detections in the library's order. `image` must be 8-bit, one channel.
  virtual void detect(const cv::Mat &image, std::vector<AprilTagImageDetection> &out) = 0;

  // The pose of the tag (edge length `size`) in the camera, [R | t], from the
  // detection's homography and the pinhole intrinsics.
  virtual void estimatePose(const AprilTagImageDetection &detection, double size, double fx,
                            double fy, double cx, double cy, Eigen::Matrix3d &rotation,
                            Eigen::Vector3d &translation) const = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_RECOGNITION_APRIL_TAG_DETECTOR_H_
