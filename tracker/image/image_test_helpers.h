#ifndef ORVANDEL_TRACKER_IMAGE_IMAGE_TEST_HELPERS_H_
#define ORVANDEL_TRACKER_IMAGE_IMAGE_TEST_HELPERS_H_

// Small helpers shared by the tests of the image pipeline.

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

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

}  // namespace test
}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_IMAGE_TEST_HELPERS_H_
