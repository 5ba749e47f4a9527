#ifndef ORVANDEL_TRACKER_IMAGE_IMAGE_TEST_HELPERS_H_
#define ORVANDEL_TRACKER_IMAGE_IMAGE_TEST_HELPERS_H_

// Small helpers shared by the tests of the image pipeline.

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "tracker/camera/camera.h"
#include "util/bitmap.h"

namespace tracker {
namespace test {

// The image size of the test cameras.
constexpr int kWidth = 640, kHeight = 480;

// A bitmap holding a copy of `image`.
inline std::shared_ptr<util::Bitmap> toBitmap(const cv::Mat &image) {
  std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
  image.copyTo(bitmap->getMat());
  return bitmap;
}

// An ideal pinhole camera with square pixels and the principal point at the
// image centre.
inline CameraModelDefinition pinholeModel(double focal, int width = kWidth, int height = kHeight) {
  CameraModelDefinition definition;
  definition.focalLengthX = definition.focalLengthY = focal;
  definition.principalPointX = width / 2.0;
  definition.principalPointY = height / 2.0;
  return definition;
}

inline std::shared_ptr<const Camera> pinhole(double focal, int width = kWidth,
                                             int height = kHeight) {
  return Camera::build(pinholeModel(focal, width, height), width, height);
}

// Every field equal, bit for bit, and in the same order.
inline void expectSameKeyPoints(const std::vector<cv::KeyPoint> &actual,
                                const std::vector<cv::KeyPoint> &expected,
                                const std::string &label) {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const cv::KeyPoint &a = actual[i], &e = expected[i];
    ASSERT_TRUE(a.pt == e.pt && a.response == e.response && a.size == e.size &&
                a.angle == e.angle && a.octave == e.octave && a.class_id == e.class_id)
        << label << ": key point " << i << " at (" << a.pt.x << ", " << a.pt.y << ") score "
        << a.response << ", expected (" << e.pt.x << ", " << e.pt.y << ") score " << e.response;
  }
}

// The textured plane rendered by a pinhole camera of the given size, seen
// from a position slightly off the plane's reference camera.
inline cv::Mat renderedPlane(int width, int height,
                             const Eigen::Vector3d &position = Eigen::Vector3d(0.03, -0.01, 0)) {
  static const auto scene = testing_support::makePlaneViewScene();
  static const testing_support::Renderer renderer(scene);
  const std::shared_ptr<const Camera> camera =
      Camera::build(testing_support::pinholeDefinition(width, height), width, height);
  return renderer.render(*camera, testing_support::cameraPose(Eigen::Vector3d::Zero(), position))
      .image;
}

// 8-bit grey noise of the given size, the same for the same seed.
inline cv::Mat randomImage(int width, int height, std::uint64_t seed) {
  cv::Mat image(height, width, CV_8UC1);
  cv::RNG random(seed);
  random.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Tests of whole images: a stereo rig whose cameras see the textured plane,
// made once for the suite.
class StereoRigImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new testing_support::CameraRig(testing_support::makeStereoRig());
    renderer_ = new testing_support::Renderer(testing_support::makePlaneViewScene());
  }
  static void TearDownTestSuite() {
    delete rig_;
    delete renderer_;
    rig_ = nullptr;
    renderer_ = nullptr;
  }

  // The plane seen by camera `index` of the stereo rig, the first camera at
  // `position`.
  static cv::Mat render(int index, const Eigen::Vector3d &position = Eigen::Vector3d::Zero(),
                        bool colour = false) {
    const Eigen::Matrix4d firstToCamera =
        rig_->cameras[index].imuToCamera * rig_->cameras[0].imuToCamera.inverse();
    Eigen::Matrix4d firstPose = Eigen::Matrix4d::Identity();
    firstPose.topRightCorner<3, 1>() = position;
    testing_support::RenderOptions options;
    options.colour = colour;
    return renderer_
        ->render(*rig_->cameras[index].camera, firstPose * firstToCamera.inverse(), options)
        .image;
  }
  static std::shared_ptr<const Camera> camera(int index) { return rig_->cameras[index].camera; }
  static std::vector<Eigen::Matrix4d> matrices() {
    return {rig_->cameras[0].imuToCamera, rig_->cameras[1].imuToCamera};
  }

  static inline testing_support::CameraRig *rig_ = nullptr;
  static inline testing_support::Renderer *renderer_ = nullptr;
};

}  // namespace test
}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_IMAGE_TEST_HELPERS_H_
