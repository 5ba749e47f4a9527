#ifndef ORVANDEL_TRACKER_IMAGE_IMAGE_TEST_HELPERS_H_
#define ORVANDEL_TRACKER_IMAGE_IMAGE_TEST_HELPERS_H_

// Small helpers shared by the tests of the image pipeline.

#include <memory>
#include <opencv2/core.hpp>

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

}  // namespace test
}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_IMAGE_TEST_HELPERS_H_
