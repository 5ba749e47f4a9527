#include "slam/engine/undistorter.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/values/camera_impl.h"
#include "slam/engine/bitmap_pixels.h"
#include "tracker/camera/camera.h"
#include "util/image_remap.h"

namespace slam {
namespace {

// The source point of a target pixel: through the target camera's ray into
// the source camera. (-1, -1), which the remap renders black, when either
// camera cannot take the step or the ray points backwards.
util::ImageRemap::Point sourcePoint(const orvandel::Camera &target, const orvandel::Camera &source,
                                    int x, int y) {
  const util::ImageRemap::Point none{-1.0f, -1.0f};
  orvandel::Vector3d ray;
  if (!target.pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) || !(ray.z > 0.0)) {
    return none;
  }
  orvandel::PixelCoordinates pixel;
  if (!source.rayToPixel(ray, pixel)) return none;
  return {pixel.x, pixel.y};
}

// The value at 95 % of a side's values sorted ascending (or descending):
// the few most extreme boundary pixels do not decide the zoom.
float orderStatistic(std::vector<float> &values, bool descending) {
  if (descending) {
    std::sort(values.begin(), values.end(), std::greater<float>());
  } else {
    std::sort(values.begin(), values.end());
  }
  const float position = 0.95f * static_cast<float>(values.size() - 1);
  return values[static_cast<std::size_t>(position)];
}

}  // namespace

Undistorter::Undistorter(std::shared_ptr<const orvandel::Camera> sourceCamera, int width,
                         int height)
    : source(std::move(sourceCamera)), width_(width), height_(height) {
  if (width < 1 || height < 1) {
    throw std::invalid_argument("Cannot undistort an image of " + std::to_string(width) + "x" +
                                std::to_string(height) + " pixels");
  }
  const orvandel::Matrix3d K = source->getIntrinsicMatrix();
  const double fx = K[0][0], fy = K[1][1], cx = K[0][2], cy = K[1][2];
  if (cx == static_cast<double>(width / 2) && cy == static_cast<double>(height / 2) && fx == fy) {
    target = source;
    return;
  }
  const std::shared_ptr<const orvandel::Camera> unscaled =
      pinholeCamera(*source, 1.0, width, height);
  scale = computeScale(*unscaled);
  target = pinholeCamera(*source, scale, width, height);
  const orvandel::Camera &from = *target;
  const orvandel::Camera &to = *source;
  remap = util::ImageRemap::create(width, height, width, height,
                                   [&](int x, int y) { return sourcePoint(from, to, x, y); });
}

Undistorter::~Undistorter() = default;

std::shared_ptr<const orvandel::Camera> Undistorter::pinholeCamera(const orvandel::Camera &source,
                                                                   double scale, int width,
                                                                   int height) {
  const orvandel::Matrix3d K = source.getIntrinsicMatrix();
  tracker::CameraModelDefinition definition;
  definition.focalLengthX = definition.focalLengthY = (K[0][0] + K[1][1]) * scale * 0.5;
  definition.principalPointX = static_cast<double>(width / 2);
  definition.principalPointY = static_cast<double>(height / 2);
  definition.model = static_cast<int>(tracker::CameraModel::PINHOLE);
  return std::make_shared<api::CameraImpl>(tracker::Camera::build(definition, width, height));
}

// Each boundary pixel of the source image is carried into the unzoomed
// pinhole camera. On each side the 95th-percentile point nearest the centre,
// moved two pixels further in, says how much of the half-size the distorted
// image still covers there; the zoom makes the least-covered side fill the
// image. Boundary pixels that a camera cannot carry are left out; a side
// that keeps none does not limit the zoom.
double Undistorter::computeScale(const orvandel::Camera &unscaled) const {
  std::vector<float> values;
  // Collects coordinate `axis` (0 = x, 1 = y) of the carried pixels (x, y)
  // for x from x0 to x1 and y from y0 to y1; false when none was carried.
  const auto collect = [&](int x0, int x1, int y0, int y1, int axis) {
    values.clear();
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        orvandel::Vector3d ray;
        if (!source->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray)) continue;
        orvandel::PixelCoordinates q;
        if (!unscaled.rayToPixel(ray, q)) continue;
        values.push_back(axis == 0 ? q.x : q.y);
      }
    }
    return !values.empty();
  };
  const int w = width_, h = height_;
  const float hh = static_cast<float>(h) * 0.5f;
  const float hw = static_cast<float>(w) * 0.5f;
  float least = std::numeric_limits<float>::infinity();
  if (collect(0, w - 1, 0, 0, 1)) {
    const float top = orderStatistic(values, false) + 2.0f;
    least = std::min(least, (hh - top) / hh);
  }
  if (collect(0, w - 1, h - 1, h - 1, 1)) {
    const float bottom = orderStatistic(values, true) - 2.0f;
    least = std::min(least, (bottom - static_cast<float>(h) - 1.0f + hh) / hh);
  }
  if (collect(0, 0, 0, h - 1, 0)) {
    const float left = orderStatistic(values, false) + 2.0f;
    least = std::min(least, (hw - left) / hw);
  }
  if (collect(w - 1, w - 1, 0, h - 1, 0)) {
    const float right = orderStatistic(values, true) - 2.0f;
    least = std::min(least, (right - static_cast<float>(w) - 1.0f + hw) / hw);
  }
  if (std::isinf(least)) return 1.0;
  const double result = 1.0 / static_cast<double>(least);
  if (!(result > 0.0) || std::isinf(result)) {
    throw std::runtime_error(
        "Cannot undistort: the camera's image boundary does not enclose the image centre");
  }
  return result;
}

std::shared_ptr<orvandel::Bitmap> Undistorter::undistort(const orvandel::Bitmap &image) const {
  if (!remap) throw std::logic_error("undistort called for a camera without distortion");
  if (image.getWidth() != width_ || image.getHeight() != height_) {
    throw std::invalid_argument("getUndistortedFrame: an image of " +
                                std::to_string(image.getWidth()) + "x" +
                                std::to_string(image.getHeight()) + " for a camera of " +
                                std::to_string(width_) + "x" + std::to_string(height_));
  }
  const cv::Mat pixels = packedPixels(image);
  std::shared_ptr<orvandel::Bitmap> result =
      orvandel::Bitmap::create(width_, height_, image.getColorFormat());
  const int bytesPerChannel = static_cast<int>(pixels.elemSize1());
  remap->remap(pixels.data, pixels.channels(), bytesPerChannel, bytesPerChannel == 1,
               result->getData());
  return result;
}

}  // namespace slam
