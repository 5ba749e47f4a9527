#ifndef ORVANDEL_TESTING_CAMERA_RIG_H_
#define ORVANDEL_TESTING_CAMERA_RIG_H_

// Synthetic camera rigs: cameras of the tracker's camera models rigidly fixed
// to the IMU, with calibration-style extrinsics.
//
// imuToCamera maps IMU coordinates into the camera's coordinates (x right,
// y down, z forward), as a calibration's "imuToCamera" does. The default rig is
// deliberately skewed: the IMU is rotated by 90 degree axis swaps plus a 20
// degree tilt against the cameras and sits a few centimetres away, so that a
// transposed rotation, an inverted transform or a wrong gravity direction
// shows up in any test that uses it.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "tracker/camera/camera.h"

namespace testing_support {

struct RigCamera {
  std::shared_ptr<const tracker::Camera> camera;
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
};

struct CameraRig {
  std::vector<RigCamera> cameras;
};

// Pinhole intrinsics with the given horizontal field of view and the principal
// point at the image centre.
tracker::CameraModelDefinition pinholeDefinition(int width, int height,
                                                 double horizontalFovDegrees = 75.0);
// Kannala-Brandt fisheye (four coefficients, mild distortion) whose image
// width spans `fovDegrees`: the left and right borders are at theta = fov / 2.
// With 150 degrees on a 4:3 image the corners lie just beyond the model's
// 90 degree limit and render black.
tracker::CameraModelDefinition fisheyeDefinition(int width, int height, double fovDegrees = 150.0);

// The default skewed IMU-to-camera transform of the first camera.
Eigen::Matrix4d defaultImuToCamera();

struct CameraRigOptions {
  tracker::CameraModelDefinition definition = pinholeDefinition(640, 480);
  int width = 640;
  int height = 480;
  Eigen::Matrix4d imuToFirstCamera = defaultImuToCamera();
  // Stereo: the second camera's centre sits `baseline` metres along the first
  // camera's x axis, and its axes are turned by a small rotation (rotation
  // vector, radians) against the first camera's, as on a real device.
  double baseline = 0.08;
  Eigen::Vector3d secondCameraRotation = Eigen::Vector3d(0.004, -0.006, 0.003);
};

CameraRig makeMonoRig(const CameraRigOptions &options = CameraRigOptions());
CameraRig makeStereoRig(const CameraRigOptions &options = CameraRigOptions());

// A multi-camera rig whose optical axes fan out in the first camera's
// horizontal plane: camera k is turned by k x yawStep (radians; positive turns
// to the right) about the first camera's y axis, and every camera sits
// `radius` metres in front of a common centre along its own optical axis (the
// first camera at the first camera's origin). With a step smaller than the
// horizontal field of view neighbouring cameras share part of their views;
// their baseline is 2 radius sin(step / 2). All cameras are of
// `options.definition`; `options.baseline` and the stereo rotation are unused.
CameraRig makeFanRig(const CameraRigOptions &options, int count, double yawStep, double radius);

// IMU-to-world rotation that makes a camera with the given imuToCamera look
// along `forward` (world) with its image rows horizontal (camera y pointing
// down as far as possible). forward must not be vertical.
Eigen::Matrix3d imuToWorldLookingAlong(const Eigen::Matrix4d &imuToCamera,
                                       const Eigen::Vector3d &forward);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_CAMERA_RIG_H_
