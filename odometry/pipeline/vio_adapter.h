#ifndef ORVANDEL_ODOMETRY_PIPELINE_VIO_ADAPTER_H_
#define ORVANDEL_ODOMETRY_PIPELINE_VIO_ADAPTER_H_

// The odometry's current view of the world as the tracker, the mapping
// hand-over, the point clouds and the pose priors read it, whichever back end
// produced it: camera poses now and one frame ago, the trail of past poses
// with their times and frame ids, and the 3-D point of a track.
//
// Poses are addressed by trail index: -1 is the current pose (the newest
// window entry), 0 the previous frame set's pose, and so on. Orientations are
// filter quaternions (w, x, y, z) whose rotation maps world into IMU
// coordinates, so the IMU-to-world matrix of a pose is [R(q)^T | p]. X is a
// camera's IMU-to-camera matrix. The filter back end and the key-frame back
// end each implement this view; this header only declares it.

#include <Eigen/Core>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;

class VioAdapter {
 public:
  virtual ~VioAdapter() = default;
  // False when the pose queries below mean nothing (yet).
  virtual bool hasPoses() const = 0;
  virtual Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
  virtual Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
  // The identity when the pose's quaternion is all zeros.
  virtual Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &imuToCamera) const = 0;
  virtual Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &imuToCamera) const = 0;
  // The world point of a track (stereo, or triangulated from two views when
  // allowed) within the distance limits; worldPoint is untouched on false.
  virtual bool trackPoint(int trackId, bool allowTriangulation, double minTriangulatedDistance,
                          double minDistance, double maxDistance,
                          Eigen::Vector3d &worldPoint) const = 0;
  // Number of trail poses (index 0 .. poseCount() - 1).
  virtual int poseCount() const = 0;
  virtual Eigen::Vector3d posePosition(int i) const = 0;
  virtual Eigen::Vector4d poseOrientation(int i) const = 0;
  virtual double poseTime(int i) const = 0;
  virtual int poseFrameId(int i) const = 0;
  // Trail index of the pose nearest in time to t (-1: the current pose).
  virtual int nearestPose(double t) const = 0;
};

// The filter back end's view: it also refreshes its cache of trail camera
// poses for the frames of the current frame set.
class EKFVioAdapter : public VioAdapter {
 public:
  virtual void updateCameraPoses(const std::vector<tracker::Frame *> &frames) = 0;
};

// trackPoint with the configured distance limits: triangulation only without
// stereo and unless forbidden, both limits `triangulationMinDistance` and
// `triangulationMaxDistance`. With stereo on it only ever gives stereo points.
bool trackPointInRange(const VioAdapter &adapter, int trackId, const Parameters &parameters,
                       bool forbidTriangulation, Eigen::Vector3d &worldPoint);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_VIO_ADAPTER_H_
