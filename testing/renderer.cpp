#include "testing/renderer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace testing_support {

Renderer::Renderer(std::shared_ptr<const Scene> scene) : scene_(std::move(scene)) {
  if (!scene_) throw std::invalid_argument("the renderer needs a scene");
}

namespace {

// Everything that determines a camera's rays: model, intrinsics,
// coefficients, size, attached rotation, and the sub-sampling.
std::vector<double> cameraKey(const tracker::Camera &camera, int supersampling) {
  const tracker::CameraModelDefinition d = camera.getModelDefinition();
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  std::vector<double> key = {static_cast<double>(d.model),
                             d.focalLengthX,
                             d.focalLengthY,
                             d.principalPointX,
                             d.principalPointY,
                             static_cast<double>(width),
                             static_cast<double>(height),
                             static_cast<double>(supersampling)};
  key.insert(key.end(), d.distortionCoefficients.begin(), d.distortionCoefficients.end());
  const Eigen::Matrix3d r = camera.getRotation();
  key.insert(key.end(), r.data(), r.data() + 9);
  // The definition does not carry the field-of-view limit, so the rays of a
  // 5 x 5 grid of pixels are part of the key as well.
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      Eigen::Vector3d ray = Eigen::Vector3d::Zero();
      const bool ok =
          camera.pixelToRay(Eigen::Vector2d(0.25 * j * (width - 1), 0.25 * i * (height - 1)), ray);
      key.push_back(ok ? 1.0 : 0.0);
      key.insert(key.end(), ray.data(), ray.data() + 3);
    }
  }
  return key;
}

Eigen::Vector3d rayOf(const tracker::Camera &camera, double x, double y) {
  Eigen::Vector3d ray;
  if (!camera.pixelToRay(Eigen::Vector2d(x, y), ray)) return Eigen::Vector3d::Zero();
  return ray.normalized();
}

}  // namespace

std::shared_ptr<const Renderer::RayTable> Renderer::rayTable(const tracker::Camera &camera,
                                                             int supersampling) const {
  const std::vector<double> key = cameraKey(camera, supersampling);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tables_.find(key);
    if (found != tables_.end()) return found->second;
  }
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  auto table = std::make_shared<RayTable>();
  const int s = supersampling;
  table->rays.reserve(static_cast<size_t>(width) * height * s * s);
  table->centres.reserve(static_cast<size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      table->centres.push_back(rayOf(camera, column, row));
      // Sub-pixels on a regular s x s grid centred on the pixel.
      for (int i = 0; i < s; ++i) {
        for (int j = 0; j < s; ++j) {
          table->rays.push_back(
              rayOf(camera, column + (j + 0.5) / s - 0.5, row + (i + 0.5) / s - 0.5));
        }
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A small cache (a 640x480 table with 2x2 supersampling takes about 36 MB):
  // tests use a camera or two at a time.
  if (tables_.size() >= 4) tables_.clear();
  tables_[key] = table;
  return table;
}

RenderedImage Renderer::render(const tracker::Camera &camera, const Eigen::Matrix4d &cameraToWorld,
                               const RenderOptions &options) const {
  if (options.supersampling < 1) throw std::invalid_argument("supersampling must be at least 1");
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  const int s = options.supersampling;
  const std::shared_ptr<const RayTable> table = rayTable(camera, s);
  const Eigen::Matrix3d rotation = cameraToWorld.topLeftCorner<3, 3>();
  const Eigen::Vector3d origin = cameraToWorld.topRightCorner<3, 1>();

  RenderedImage result;
  result.image = cv::Mat(height, width, options.colour ? CV_8UC3 : CV_8UC1);
  if (options.depth) result.depth = cv::Mat::zeros(height, width, CV_32FC1);
  const float weight = 1.0f / static_cast<float>(s * s);
  const Eigen::Vector3d *ray = table->rays.data();
  RayHit hit;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      Eigen::Vector3f sum = Eigen::Vector3f::Zero();
      for (int k = 0; k < s * s; ++k, ++ray) {
        if (ray->z() == 0.0 && ray->squaredNorm() == 0.0) continue;  // not unprojectable
        if (!scene_->intersect(origin, rotation * *ray, hit)) continue;
        if (options.colour) {
          sum += scene_->colour(hit);
        } else {
          sum.x() += scene_->luminance(hit);
        }
      }
      sum *= weight;
      if (options.colour) {
        cv::Vec3b &pixel = result.image.at<cv::Vec3b>(row, column);
        for (int c = 0; c < 3; ++c) pixel[c] = cv::saturate_cast<uchar>(255.0f * sum(c));
      } else {
        result.image.at<uchar>(row, column) = cv::saturate_cast<uchar>(255.0f * sum.x());
      }
      if (options.depth) {
        const Eigen::Vector3d &centre = table->centres[static_cast<size_t>(row) * width + column];
        if (centre.z() > 0.0 && scene_->intersect(origin, rotation * centre, hit)) {
          result.depth.at<float>(row, column) = static_cast<float>(hit.distance * centre.z());
        }
      }
    }
  }
  return result;
}

}  // namespace testing_support
