#ifndef ORVANDEL_RECONSTRUCTION_RECONSTRUCTION_TEST_HELPERS_H_
#define ORVANDEL_RECONSTRUCTION_RECONSTRUCTION_TEST_HELPERS_H_

// Key frames rendered by the scene kit for the dense-reconstruction tests and
// benchmark: public point clouds and frame sets over rendered colour and
// depth images, a room with boxes, camera poses, and the truth a mesh is
// compared with (distance to the scene's surfaces, colour there).

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "orvandel/bitmap.h"
#include "orvandel/camera.h"
#include "orvandel/mapping.h"
#include "testing/camera_rig.h"
#include "testing/path_room.h"
#include "testing/renderer.h"
#include "testing/scene.h"

namespace reconstruction {
namespace testing_helpers {

// A point cloud held in plain lists.
class VectorPointCloud : public orvandel::mapping::PointCloud {
 public:
  std::vector<orvandel::Vector3f> positions;
  std::vector<orvandel::Vector3f> normals;
  std::vector<std::array<std::uint8_t, 3>> colors;

  std::size_t size() const override { return positions.size(); }
  bool empty() const override { return positions.empty(); }
  bool hasNormals() const override { return !normals.empty(); }
  bool hasColors() const override { return !colors.empty(); }
  orvandel::Vector3f getPosition(std::uint64_t i) const override { return positions.at(i); }
  orvandel::Vector3f getNormal(std::uint64_t i) const override { return normals.at(i); }
  std::array<std::uint8_t, 3> getRGB24(std::uint64_t i) const override { return colors.at(i); }
  const float *getPositionData() const override {
    return positions.empty() ? nullptr : &positions.front().x;
  }
  const float *getNormalData() const override {
    return normals.empty() ? nullptr : &normals.front().x;
  }
  const std::uint8_t *getRGB24Data() const override {
    return colors.empty() ? nullptr : colors.front().data();
  }
};

// The frames of a rendered key frame. Depth is rendered aligned to the colour
// camera and cameras are pinhole, so both operations hand back what exists.
class RenderedFrameSet : public orvandel::mapping::FrameSet {
 public:
  std::shared_ptr<orvandel::mapping::Frame> getAlignedDepthFrame(
      const std::shared_ptr<const orvandel::mapping::Frame> &target) const override {
    if (!target || !depthFrame || target->cameraPose.camera != depthFrame->cameraPose.camera) {
      throw std::invalid_argument("depth is aligned only to its own camera");
    }
    return depthFrame;
  }
  std::shared_ptr<orvandel::mapping::Frame> getUndistortedFrame(
      const std::shared_ptr<const orvandel::mapping::Frame> &frame) const override {
    return std::const_pointer_cast<orvandel::mapping::Frame>(frame);
  }
};

inline orvandel::CameraPose cameraPoseOf(const Eigen::Matrix4d &cameraToWorld,
                                         std::shared_ptr<const orvandel::Camera> camera) {
  const Eigen::Quaterniond q(Eigen::Matrix3d(cameraToWorld.topLeftCorner<3, 3>()));
  orvandel::CameraPose pose;
  pose.pose.time = 0.0;
  pose.pose.position = {cameraToWorld(0, 3), cameraToWorld(1, 3), cameraToWorld(2, 3)};
  pose.pose.orientation = {q.x(), q.y(), q.z(), q.w()};
  pose.camera = std::move(camera);
  return pose;
}

// A public bitmap holding a copy of the image (8-bit RGB or float depth).
inline std::shared_ptr<orvandel::Bitmap> bitmapOf(const cv::Mat &image) {
  const orvandel::ColorFormat format =
      image.type() == CV_8UC3 ? orvandel::ColorFormat::RGB
                              : (image.type() == CV_32FC1 ? orvandel::ColorFormat::FLOAT32
                                                          : orvandel::ColorFormat::GRAY);
  std::shared_ptr<orvandel::Bitmap> bitmap =
      orvandel::Bitmap::create(image.cols, image.rows, format);
  cv::Mat view = bitmap->asOpenCV(false);
  image.copyTo(view);
  return bitmap;
}

// Camera to world for a camera at `position` looking at `target` with its
// image rows level (camera x right, y down, z forward; world z up).
inline Eigen::Matrix4d lookAt(const Eigen::Vector3d &position, const Eigen::Vector3d &target) {
  const Eigen::Vector3d z = (target - position).normalized();
  const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 0) = x;
  pose.block<3, 1>(0, 1) = y;
  pose.block<3, 1>(0, 2) = z;
  pose.block<3, 1>(0, 3) = position;
  return pose;
}

// Renders key frames of a scene through one pinhole colour camera with depth.
class KeyFrameMaker {
 public:
  KeyFrameMaker(std::shared_ptr<const testing_support::Scene> scene, int width, int height,
                double fovDegrees = 75.0)
      : renderer(std::move(scene)), width(width), height(height) {
    const tracker::CameraModelDefinition definition =
        testing_support::pinholeDefinition(width, height, fovDegrees);
    trackerCamera = tracker::Camera::build(definition, width, height);
    const orvandel::Matrix3d k = {{{definition.focalLengthX, 0.0, definition.principalPointX},
                                   {0.0, definition.focalLengthY, definition.principalPointY},
                                   {0.0, 0.0, 1.0}}};
    camera = orvandel::Camera::buildPinhole(k, width, height);
  }

  struct Options {
    // Every stride-th pixel of every stride-th row becomes a point.
    int stride = 2;
    bool colors = true;
    // Where the primary camera (the point cloud's frame) sits in the colour
    // camera's coordinates; identity makes the colour frame the primary one.
    Eigen::Matrix4d colorFromPrimary = Eigen::Matrix4d::Identity();
    bool withColorFrame = true;
    int threads = 2;
  };

  orvandel::mapping::KeyFrame make(std::int64_t id, const Eigen::Matrix4d &colorToWorld,
                                   const Options &options) const {
    testing_support::RenderOptions renderOptions;
    renderOptions.colour = true;
    renderOptions.depth = true;
    renderOptions.threads = options.threads;
    const testing_support::RenderedImage rendered =
        renderer.render(*trackerCamera, colorToWorld, renderOptions);

    const Eigen::Matrix4d primaryFromColor = options.colorFromPrimary.inverse();
    auto cloud = std::make_shared<VectorPointCloud>();
    for (int y = 0; y < height; y += options.stride) {
      for (int x = 0; x < width; x += options.stride) {
        const float z = rendered.depth.at<float>(y, x);
        if (!(z > 0.0f)) continue;
        Eigen::Vector3d ray;
        if (!trackerCamera->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
        const Eigen::Vector3d inColor = ray * (z / ray.z());
        const Eigen::Vector3d p = (primaryFromColor * inColor.homogeneous()).head<3>();
        cloud->positions.push_back(
            {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())});
        if (options.colors) {
          const cv::Vec3b rgb = rendered.image.at<cv::Vec3b>(y, x);
          cloud->colors.push_back({rgb[0], rgb[1], rgb[2]});
        }
      }
    }

    auto frameSet = std::make_shared<RenderedFrameSet>();
    auto color = std::make_shared<orvandel::mapping::Frame>();
    color->cameraPose = cameraPoseOf(colorToWorld, camera);
    color->image = bitmapOf(rendered.image);
    auto depth = std::make_shared<orvandel::mapping::Frame>();
    depth->cameraPose = color->cameraPose;
    depth->image = bitmapOf(rendered.depth);
    depth->depthScale = 1.0;
    if (options.colorFromPrimary.isIdentity()) {
      frameSet->primaryFrame = color;
    } else {
      auto primary = std::make_shared<orvandel::mapping::Frame>();
      primary->cameraPose = cameraPoseOf(colorToWorld * options.colorFromPrimary, camera);
      frameSet->primaryFrame = primary;
    }
    if (options.withColorFrame) frameSet->rgbFrame = color;
    frameSet->depthFrame = depth;

    orvandel::mapping::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.frameSet = frameSet;
    keyFrame.pointCloud = cloud;
    return keyFrame;
  }

  testing_support::Renderer renderer;
  int width;
  int height;
  std::shared_ptr<const tracker::Camera> trackerCamera;
  std::shared_ptr<const orvandel::Camera> camera;
};

// Five textured faces (no bottom) of a box standing on the floor.
inline void addBox(testing_support::Scene &scene, std::uint64_t seed,
                   const Eigen::Vector3d &floorCentre, const Eigen::Vector3d &size,
                   const testing_support::TextureScale &scale) {
  const Eigen::Vector3d ex = Eigen::Vector3d::UnitX(), ey = Eigen::Vector3d::UnitY(),
                        ez = Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d low = floorCentre - 0.5 * size.x() * ex - 0.5 * size.y() * ey;
  const double sx = size.x(), sy = size.y(), sz = size.z();
  scene.addPlane(
      testing_support::makeTexturedRectangle(seed + 0, low + sz * ez, ex, ey, sx, sy, scale));
  scene.addPlane(testing_support::makeTexturedRectangle(seed + 1, low, ex, ez, sx, sz, scale));
  scene.addPlane(
      testing_support::makeTexturedRectangle(seed + 2, low + sy * ey, ex, ez, sx, sz, scale));
  scene.addPlane(testing_support::makeTexturedRectangle(seed + 3, low, ey, ez, sy, sz, scale));
  scene.addPlane(
      testing_support::makeTexturedRectangle(seed + 4, low + sx * ex, ey, ez, sy, sz, scale));
}

// A 6 m x 5 m x 3 m room with two boxes on its floor (planes 0 to 5 are the
// room's, 6 to 10 the first box's with its top first, 11 to 15 the second
// box's). Coarse colour textures: a vertex colour, averaged over a few
// centimetres, can match them.
inline std::shared_ptr<testing_support::Scene> roomWithBoxes(double finestFeature = 0.3) {
  testing_support::RoomOptions room;
  room.seed = 7;
  room.boards = 0;
  room.texelsPerMetre = 40.0;
  room.finestFeature = finestFeature;
  auto scene = std::make_shared<testing_support::Scene>(testing_support::makeRoomScene(room));
  const testing_support::TextureScale scale{40.0, finestFeature, true};
  addBox(*scene, 101, Eigen::Vector3d(1.3, 0.9, 0.0), Eigen::Vector3d(0.8, 0.6, 0.7), scale);
  addBox(*scene, 201, Eigen::Vector3d(-1.2, -1.0, 0.0), Eigen::Vector3d(0.6, 0.6, 0.5), scale);
  return scene;
}

// The nearest scene surface to a point: its distance and the scene's colour
// there (red, green, blue in 0..1).
struct SurfaceTruth {
  double distance = std::numeric_limits<double>::infinity();
  Eigen::Vector3f color = Eigen::Vector3f::Zero();
  int plane = -1;
};

inline SurfaceTruth nearestSurface(const testing_support::Scene &scene, const Eigen::Vector3d &p) {
  SurfaceTruth truth;
  const auto &planes = scene.planes();
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const testing_support::TexturedPlane &plane = planes[i];
    const double width = plane.luminance.cols / plane.texelsPerMetre;
    const double height = plane.luminance.rows / plane.texelsPerMetre;
    const double d = testing_support::distanceToRectangle(p, plane.origin, plane.uAxis, plane.vAxis,
                                                          width, height);
    if (d >= truth.distance) continue;
    truth.distance = d;
    truth.plane = static_cast<int>(i);
    testing_support::RayHit hit;
    hit.plane = static_cast<int>(i);
    hit.a = std::clamp((p - plane.origin).dot(plane.uAxis), 0.0, width);
    hit.b = std::clamp((p - plane.origin).dot(plane.vAxis), 0.0, height);
    hit.point = plane.origin + hit.a * plane.uAxis + hit.b * plane.vAxis;
    truth.color = scene.colour(hit);
  }
  return truth;
}

// Camera poses around the room's middle: `count` headings on a circle of
// radius 0.3 m at 1.4 m height, alternately looking level and down at the
// floor, so that walls, floor and boxes are all seen.
inline std::vector<Eigen::Matrix4d> roomTour(int count) {
  std::vector<Eigen::Matrix4d> poses;
  for (int i = 0; i < count; ++i) {
    const double heading = 2.0 * M_PI * i / count;
    const Eigen::Vector3d direction(std::cos(heading), std::sin(heading), 0.0);
    const Eigen::Vector3d position = Eigen::Vector3d(0.0, 0.0, 1.4) + 0.3 * direction;
    const double drop = (i % 2 == 0) ? 0.6 : 1.6;
    poses.push_back(lookAt(position, position + 2.0 * direction - Eigen::Vector3d(0, 0, drop)));
  }
  return poses;
}

}  // namespace testing_helpers
}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_RECONSTRUCTION_TEST_HELPERS_H_
