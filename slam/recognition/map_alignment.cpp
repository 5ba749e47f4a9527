#include "slam/recognition/map_alignment.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>

namespace slam {
namespace {

// The rotation taking the map's frame onto the odometry's at the newest key
// frame: R_odometry R_map^-1.
Eigen::Matrix3d newestKeyFrameRotation(const Map &map) {
  const KeyFrame &newest = *map.keyFramesReversed().begin();
  return newest.odometryPose.rotationMatrix() * newest.mapPose.rotationMatrix().inverse();
}

// The smallest rotation that turns the mean odometry down direction, as the
// key frames' map orientations see it, onto the map's down.
Eigen::Matrix3d gravityRotation(const Map &map) {
  const Eigen::Vector3d down(0.0, 0.0, -1.0);
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    sum +=
        keyFrame.mapPose.rotationMatrix() * keyFrame.odometryPose.rotationMatrix().inverse() * down;
  }
  if (sum.norm() > 0.0) sum.normalize();
  return Eigen::Quaterniond::FromTwoVectors(sum, down).toRotationMatrix();
}

}  // namespace

bool alignMapToOdometry(Map &map, bool newest, double minAngleDegrees, util::Transform *applied) {
  if (map.keyFrameCount() == 0) return false;
  const Eigen::Matrix3d rotation = newest ? newestKeyFrameRotation(map) : gravityRotation(map);

  // A rotation about the first key frame's position, which therefore stays.
  const Eigen::Vector3d pivot = map.keyFrames().begin()->mapPose.position;
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  transform.topLeftCorner<3, 3>() = rotation;
  transform.topRightCorner<3, 1>() = pivot - rotation * pivot;

  // Rounding can take the cosine a hair past 1 for a rotation of nothing.
  const double cosine = std::clamp((rotation.trace() - 1.0) * 0.5, -1.0, 1.0);
  const double angleDegrees = std::acos(cosine) / std::acos(-1.0) * 180.0;
  if (minAngleDegrees > angleDegrees) return false;
  const util::Transform change = util::Transform::fromMatrix(transform);
  transformMap(map, change);
  if (applied) *applied = change;
  return true;
}

void transformMap(Map &map, const util::Transform &transform) {
  for (KeyFrame &keyFrame : map.keyFrames()) keyFrame.mapPose = transform * keyFrame.mapPose;
  for (MapPoint &point : map.mapPoints()) point.position = transform * point.position;
}

}  // namespace slam
