#ifndef ORVANDEL_SLAM_FEATURES_FEATURES_TEST_HELPERS_H_
#define ORVANDEL_SLAM_FEATURES_FEATURES_TEST_HELPERS_H_

// Rendered images for the feature tests and benchmarks: a textured plane
// seen head-on by a pinhole camera, the simplest scene with real corners.

#include <memory>
#include <opencv2/core.hpp>

#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "testing/renderer.h"

namespace slam_test {

// The plane 2 m in front of a pinhole camera of the given size, moved by
// `position` and turned by `rotationVector` (camera-to-world).
inline cv::Mat renderPlaneImage(int width, int height,
                                const Eigen::Vector3d &rotationVector = Eigen::Vector3d::Zero(),
                                const Eigen::Vector3d &position = Eigen::Vector3d::Zero()) {
  static const std::shared_ptr<const testing_support::Scene> scene =
      testing_support::makePlaneViewScene();
  const auto camera =
      tracker::Camera::build(testing_support::pinholeDefinition(width, height), width, height);
  testing_support::Renderer renderer(scene);
  testing_support::RenderOptions options;
  options.supersampling = 2;
  options.threads = 2;
  return renderer.render(*camera, testing_support::cameraPose(rotationVector, position), options)
      .image;
}

}  // namespace slam_test

#endif  // ORVANDEL_SLAM_FEATURES_FEATURES_TEST_HELPERS_H_
