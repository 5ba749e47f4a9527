#ifndef ORVANDEL_SLAM_FEATURES_FEATURES_TEST_HELPERS_H_
#define ORVANDEL_SLAM_FEATURES_FEATURES_TEST_HELPERS_H_

// Rendered images for the feature tests and benchmarks: a textured plane
// seen head-on by a pinhole camera, the simplest scene with real corners.

#include <list>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "parameters/parameters.h"
#include "slam/features/multi_level_key_point.h"
#include "slam/map/map.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "testing/renderer.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"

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

// A 752 x 480 pinhole camera with the EuRoC focal length (458 px).
inline std::shared_ptr<const tracker::Camera> eurocLikeCamera() {
  tracker::CameraModelDefinition definition = testing_support::pinholeDefinition(752, 480);
  definition.focalLengthX = definition.focalLengthY = 458.0;
  return tracker::Camera::build(definition, 752, 480);
}

// The default textured room (6 x 5 x 3 m with boards inside), made once.
inline std::shared_ptr<const testing_support::Scene> roomScene() {
  static const std::shared_ptr<const testing_support::Scene> scene =
      std::make_shared<const testing_support::Scene>(testing_support::makeRoomScene());
  return scene;
}

// Camera-to-world pose of a camera at `position` looking along the
// horizontal direction `yaw` (radians from the world x axis) with level rows,
// pitched down by `pitch` (radians).
inline Eigen::Matrix4d lookingPose(const Eigen::Vector3d &position, double yaw,
                                   double pitch = 0.0) {
  const Eigen::Vector3d forward(std::cos(yaw) * std::cos(pitch), std::sin(yaw) * std::cos(pitch),
                                -std::sin(pitch));
  const Eigen::Vector3d right = forward.cross(Eigen::Vector3d::UnitZ()).normalized();
  const Eigen::Vector3d down = forward.cross(right);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 0) = right;
  pose.block<3, 1>(0, 1) = down;
  pose.block<3, 1>(0, 2) = forward;
  pose.block<3, 1>(0, 3) = position;
  return pose;
}

inline testing_support::RenderedImage renderRoom(const tracker::Camera &camera,
                                                 const Eigen::Matrix4d &cameraToWorld,
                                                 bool depth = false) {
  testing_support::Renderer renderer(roomScene());
  testing_support::RenderOptions options;
  options.supersampling = 2;
  options.threads = 2;
  options.depth = depth;
  return renderer.render(camera, cameraToWorld, options);
}

// The scene point seen through `pixel` by the camera at `cameraToWorld`.
inline bool scenePoint(const testing_support::Scene &scene, const tracker::Camera &camera,
                       const Eigen::Matrix4d &cameraToWorld, const Eigen::Vector2d &pixel,
                       Eigen::Vector3d &point) {
  Eigen::Vector3d ray;
  if (!camera.pixelToRay(pixel, ray)) return false;
  testing_support::RayHit hit;
  if (!scene.intersect(cameraToWorld.block<3, 1>(0, 3),
                       (cameraToWorld.topLeftCorner<3, 3>() * ray).normalized(), hit)) {
    return false;
  }
  point = hit.point;
  return true;
}

// Whether the camera at `cameraToWorld` sees `point` (in its image, in front,
// not hidden by a nearer surface); writes its pixel.
inline bool seesPoint(const testing_support::Scene &scene, const tracker::Camera &camera,
                      const Eigen::Matrix4d &cameraToWorld, const Eigen::Vector3d &point,
                      Eigen::Vector2d &pixel) {
  const Eigen::Matrix4d worldToCamera = cameraToWorld.inverse();
  const Eigen::Vector3d inCamera =
      worldToCamera.topLeftCorner<3, 3>() * point + worldToCamera.block<3, 1>(0, 3);
  if (inCamera.z() <= 0.0 || !camera.rayToPixel(inCamera, pixel)) return false;
  if (!camera.isValidPixel(pixel)) return false;
  const Eigen::Vector3d centre = cameraToWorld.block<3, 1>(0, 3);
  testing_support::RayHit hit;
  if (!scene.intersect(centre, (point - centre).normalized(), hit)) return false;
  return hit.distance > (point - centre).norm() - 0.01;
}

// Whether the depth image (camera z, 0 where nothing is seen) jumps by more
// than 5 % between neighbouring pixels within `radius` of `pixel`: the
// window straddles the edge of a nearer surface.
inline bool depthJumps(const cv::Mat &depth, const Eigen::Vector2f &pixel, float radius) {
  const int x0 = std::max(0, int(pixel.x() - radius)),
            x1 = std::min(depth.cols - 1, int(pixel.x() + radius));
  const int y0 = std::max(0, int(pixel.y() - radius)),
            y1 = std::min(depth.rows - 1, int(pixel.y() + radius));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const float d = depth.at<float>(y, x);
      if (d <= 0.0f) return true;
      if (x < x1 && std::abs(depth.at<float>(y, x + 1) - d) > 0.05f * d) return true;
      if (y < y1 && std::abs(depth.at<float>(y + 1, x) - d) > 0.05f * d) return true;
    }
  }
  return false;
}

// A frame set made of grey images (kept alive here: the frames wrap their
// pixels), as the engine builds one, with the rig's cameras.
struct TestFrameSet {
  TestFrameSet(const std::vector<cv::Mat> &greyImages, const testing_support::CameraRig &rig,
               const odometry::Parameters &parameters) {
    std::vector<orvandel::InputFrame> inputs;
    std::vector<Eigen::Matrix4d> imuToCamera;
    for (std::size_t i = 0; i < greyImages.size(); ++i) {
      images.push_back(greyImages[i].clone());
      orvandel::InputFrame frame;
      frame.data = images.back().data;
      frame.width = images.back().cols;
      frame.height = images.back().rows;
      frame.colorFormat = orvandel::ColorFormat::GRAY;
      inputs.push_back(frame);
      imuToCamera.push_back(rig.cameras[i].imuToCamera);
    }
    orvandel::InputFrameSet input;
    input.frames = inputs.data();
    input.frameCount = inputs.size();
    input.time = 1.0;
    frameSet->setFromInputFrames(input, nullptr, -1);
    for (std::size_t i = 0; i < greyImages.size(); ++i) {
      frameSet->frames[i]->camera = rig.cameras[i].camera;
    }
    auto config = tracker::FrameSetConfig::create();
    config->build(*frameSet, imuToCamera, {}, parameters);
    frameSet->config = std::move(config);
  }

  std::list<cv::Mat> images;
  std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();
};

// The map cameras of a rig, as key-frame creation makes them: camera i wraps
// the rig's camera and sits at imuToCamera_i inverse(imuToCamera_0).
inline void addRigCameras(slam::Map &map, const testing_support::CameraRig &rig,
                          const odometry::SlamParameters &parameters) {
  for (std::size_t i = 0; i < rig.cameras.size(); ++i) {
    slam::Camera &camera = map.addCamera(int(i));
    camera.model = slam::Camera::Model::fromTrackerCamera(parameters, rig.cameras[i].camera);
    camera.pose = util::SE3::fromMatrix(
        Eigen::Matrix4d(rig.cameras[i].imuToCamera * rig.cameras[0].imuToCamera.inverse()));
  }
}

// A stereo rig of two EuRoC-like cameras on an 11 cm baseline.
inline testing_support::CameraRig eurocLikeStereoRig() {
  testing_support::CameraRigOptions options;
  options.definition = testing_support::pinholeDefinition(752, 480);
  options.definition.focalLengthX = options.definition.focalLengthY = 458.0;
  options.width = 752;
  options.height = 480;
  options.baseline = 0.11;
  return testing_support::makeStereoRig(options);
}

// Camera-to-world poses of the rig's cameras when camera 0 is at
// `firstCameraToWorld`.
inline std::vector<Eigen::Matrix4d> rigCameraPoses(const testing_support::CameraRig &rig,
                                                   const Eigen::Matrix4d &firstCameraToWorld) {
  const Eigen::Matrix4d imuToWorld = firstCameraToWorld * rig.cameras[0].imuToCamera;
  std::vector<Eigen::Matrix4d> poses;
  for (const auto &camera : rig.cameras) poses.push_back(imuToWorld * camera.imuToCamera.inverse());
  return poses;
}

// Map points at the scene points of a view's key points (those that are
// scene points: not on the edge of a nearer surface), observed by key frame
// `keyFrameId` (at the view's pose; staged points when `staged`) through
// camera 0, with the
// key points' descriptors seen from there. Returns the map-point ids, which
// are the key points' indices plus `firstId`.
inline std::vector<std::int32_t> addViewMapPoints(
    slam::Map &map, std::int32_t keyFrameId, const std::vector<slam::MultiLevelKeyPoint> &keyPoints,
    const testing_support::RenderedImage &view, const Eigen::Matrix4d &cameraToWorld,
    const tracker::Camera &camera, std::int32_t firstId, bool staged = false) {
  std::vector<std::int32_t> ids;
  const Eigen::Vector3d centre = cameraToWorld.block<3, 1>(0, 3);
  for (std::size_t i = 0; i < keyPoints.size(); ++i) {
    const slam::MultiLevelKeyPoint &keyPoint = keyPoints[i];
    const float scale = std::pow(1.2f, keyPoint.descriptors[0].level);
    Eigen::Vector3d point;
    if (depthJumps(view.depth, keyPoint.position, 16.0f * scale) ||
        !scenePoint(*roomScene(), camera, cameraToWorld, keyPoint.position.cast<double>(), point)) {
      continue;
    }
    const std::int32_t id = firstId + std::int32_t(i);
    (staged ? map.addNewMapPoint(id) : map.addMapPoint(id)).position = point;
    slam::MapPointObservation &observation = map.addObservation(keyFrameId, id);
    Eigen::Vector2d normalised;
    tracker::Camera::pixelToNormalized(camera, keyPoint.position.cast<double>(), normalised);
    observation.keyPoints.push_back({0, float(normalised.x()), float(normalised.y())});
    observation.depth = float((point - centre).norm());
    const Eigen::Vector3f direction = (point - centre).normalized().cast<float>();
    for (const auto &entry : keyPoint.descriptors) {
      slam::DescriptorObservationImpl<32> descriptor;
      descriptor.bytes = entry.descriptor;
      descriptor.direction = {direction.x(), direction.y(), direction.z()};
      descriptor.logDistance = float(std::log((point - centre).norm() / camera.getFocalLength() *
                                              std::pow(1.2f, entry.level)));
      map.addDescriptor(id, descriptor, 32);
    }
    ids.push_back(id);
  }
  return ids;
}

}  // namespace slam_test

#endif  // ORVANDEL_SLAM_FEATURES_FEATURES_TEST_HELPERS_H_
