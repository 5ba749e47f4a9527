#ifndef ORVANDEL_SLAM_RECOGNITION_APRIL_TAG_TEST_HELPERS_H_
#define ORVANDEL_SLAM_RECOGNITION_APRIL_TAG_TEST_HELPERS_H_

// For the AprilTag tests and benchmark: tags drawn by the library itself
// (`apriltag_to_image`) and cast into a camera image at a known pose, and
// definition files.

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagStandard41h12.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker/camera/camera.h"
#include "util/transform.h"

namespace slam {
namespace april_tag_test {

using Family = std::shared_ptr<apriltag_family_t>;

inline Family makeFamily(const std::string &name) {
  if (name == "tagStandard41h12")
    return Family(tagStandard41h12_create(), tagStandard41h12_destroy);
  if (name == "tag36h11") return Family(tag36h11_create(), tag36h11_destroy);
  throw std::invalid_argument("no test family " + name);
}

struct TagPlacement {
  int id = 0;
  double size = 0.2;  // edge of the outer black square, metres
  // The tag's frame (x right, y down across its picture, z into it) in the
  // camera's frame.
  util::SE3 tagToCamera;
};

// The scene a camera sees: the tags, printed with their white margin, in
// front of `backdrop` (an 8-bit image of the camera's size) or, without one,
// a mid-grey background; each pixel averages `supersampling`^2 rays.
inline cv::Mat renderTags(const tracker::Camera &camera, apriltag_family_t *family,
                          const std::vector<TagPlacement> &tags, int supersampling = 3,
                          const cv::Mat &backdrop = cv::Mat()) {
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  struct Picture {
    image_u8_t *image;
    double cell;  // metres per picture pixel
    util::SE3 cameraToTag;
  };
  std::vector<Picture> pictures;
  // Only pixels near a picture need rays.
  cv::Mat near = cv::Mat::zeros(height, width, CV_8UC1);
  for (const TagPlacement &tag : tags) {
    const Picture picture{apriltag_to_image(family, tag.id), tag.size / family->width_at_border,
                          tag.tagToCamera.inverse()};
    pictures.push_back(picture);
    const double half = picture.cell * picture.image->width / 2.0;
    double left = INFINITY, right = -INFINITY, top = INFINITY, bottom = -INFINITY;
    for (const Eigen::Vector3d &corner :
         {Eigen::Vector3d(-half, -half, 0), Eigen::Vector3d(half, -half, 0),
          Eigen::Vector3d(half, half, 0), Eigen::Vector3d(-half, half, 0)}) {
      Eigen::Vector2d pixel;
      if (!camera.rayToPixel(tag.tagToCamera * corner, pixel)) {
        left = top = -INFINITY;
        right = bottom = INFINITY;
        break;
      }
      left = std::min(left, pixel.x());
      right = std::max(right, pixel.x());
      top = std::min(top, pixel.y());
      bottom = std::max(bottom, pixel.y());
    }
    const int x0 = static_cast<int>(std::max(0.0, std::floor(left) - 2));
    const int y0 = static_cast<int>(std::max(0.0, std::floor(top) - 2));
    const int x1 = static_cast<int>(std::min<double>(width, std::ceil(right) + 3));
    const int y1 = static_cast<int>(std::min<double>(height, std::ceil(bottom) + 3));
    if (x1 > x0 && y1 > y0) near(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(1);
  }
  cv::Mat image =
      backdrop.empty() ? cv::Mat(height, width, CV_8UC1, cv::Scalar(150)) : backdrop.clone();
  const int s = supersampling;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      if (near.at<std::uint8_t>(row, column) == 0) continue;
      double sum = 0.0;
      for (int k = 0; k < s * s; ++k) {
        const Eigen::Vector2d pixel(column + ((k % s) + 0.5) / s - 0.5,
                                    row + ((k / s) + 0.5) / s - 0.5);
        Eigen::Vector3d ray;
        double value = image.at<std::uint8_t>(row, column), nearest = INFINITY;
        if (camera.pixelToRay(pixel, ray)) {
          for (const Picture &picture : pictures) {
            const Eigen::Vector3d origin = picture.cameraToTag.position;
            const Eigen::Vector3d direction = picture.cameraToTag.rotationMatrix() * ray;
            if (std::abs(direction.z()) < 1e-12) continue;
            const double distance = -origin.z() / direction.z();
            if (distance <= 0.0 || distance >= nearest) continue;
            const Eigen::Vector3d p = origin + distance * direction;
            const int w = picture.image->width;
            const int c = static_cast<int>(std::floor(p.x() / picture.cell + w / 2.0));
            const int r = static_cast<int>(std::floor(p.y() / picture.cell + w / 2.0));
            if (c < 0 || r < 0 || c >= w || r >= w) continue;
            nearest = distance;
            value = picture.image->buf[r * picture.image->stride + c];
          }
        }
        sum += value;
      }
      image.at<std::uint8_t>(row, column) = static_cast<std::uint8_t>(std::lround(sum / (s * s)));
    }
  }
  for (const Picture &picture : pictures) image_u8_destroy(picture.image);
  return image;
}

// A tag `distance` metres ahead of the camera, `right` and `down` metres off
// its axis, facing it and turned by the rotation vector `turn` (radians).
inline util::SE3 tagAhead(double distance, double right, double down, const Eigen::Vector3d &turn) {
  const double angle = turn.norm();
  const Eigen::Quaterniond rotation =
      angle > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, turn / angle))
                : Eigen::Quaterniond::Identity();
  return util::SE3(Eigen::Vector3d(right, down, distance), rotation);
}

struct Definition {
  int id;
  double size;
  std::string family;
  Eigen::Matrix4d tagToWorld;
};

inline void writeDefinitions(const std::string &path, const std::vector<Definition> &definitions) {
  std::ofstream out(path);
  out.precision(17);
  out << "[";
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    const Definition &d = definitions[i];
    out << (i ? "," : "") << "{\"id\": " << d.id << ", \"size\": " << d.size << ", \"family\": \""
        << d.family << "\", \"tagToWorld\": [";
    for (int r = 0; r < 4; ++r) {
      out << (r ? "," : "") << "[";
      for (int c = 0; c < 4; ++c) out << (c ? "," : "") << d.tagToWorld(r, c);
      out << "]";
    }
    out << "]}";
  }
  out << "]";
}

}  // namespace april_tag_test
}  // namespace slam

#endif  // ORVANDEL_SLAM_RECOGNITION_APRIL_TAG_TEST_HELPERS_H_
