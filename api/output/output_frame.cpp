#include "api/output/output_frame.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>

#include "api/values/conversions.h"

namespace api {

namespace {

// Rotation of a (w, x, y, z) quaternion of the filter: world into IMU. An
// all-zero quaternion (a pose not yet set) stands for no rotation.
Eigen::Matrix3d worldToImu(const Eigen::Vector4d &q) {
  if (q.isZero(0.0)) return Eigen::Matrix3d::Identity();
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

}  // namespace

OutputFrame::OutputFrame(const Eigen::Matrix4d &imuToOutput)
    : imuToOutput(imuToOutput),
      outputToImu(imuToOutput.inverse()),
      identity(imuToOutput == Eigen::Matrix4d::Identity()) {}

orvandel::Pose OutputFrame::toOutputPose(double time, const Eigen::Vector3d &p,
                                         const Eigen::Vector4d &q) const {
  if (identity) return poseFromOdometry(time, p, q);
  // output-to-world = IMU-to-world * output-to-IMU.
  // With an all-zero q the composed transform is taken as the identity.
  Eigen::Matrix4d outputToWorld = Eigen::Matrix4d::Identity();
  if (!q.isZero(0.0)) {
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    imuToWorld.topLeftCorner<3, 3>() = worldToImu(q).transpose();
    imuToWorld.block<3, 1>(0, 3) = p;
    outputToWorld = imuToWorld * outputToImu;
  }
  const Eigen::Vector3d position = outputToWorld.block<3, 1>(0, 3);
  const Eigen::Quaterniond worldToOutput(outputToWorld.topLeftCorner<3, 3>().transpose());
  const Eigen::Vector4d r(worldToOutput.w(), worldToOutput.x(), worldToOutput.y(),
                          worldToOutput.z());
  // A diverged state gives numbers that are not finite; the output
  // conversion drops such outputs.
  return poseFromOdometry(time, position, r);
}

void OutputFrame::leverArmMotion(const Eigen::Vector4d &q, const Eigen::Vector3d &v,
                                 const Eigen::Vector3d &omega, const Eigen::Vector3d &a,
                                 Eigen::Vector3d &outVelocity,
                                 Eigen::Vector3d &outAcceleration) const {
  const Eigen::Vector3d t = imuToOutput.block<3, 1>(0, 3);
  if (t.dot(t) < 1e-12) {
    outVelocity = v;
    outAcceleration = a;
    return;
  }
  // The output frame's origin in IMU coordinates, then as a world-frame arm.
  const Eigen::Vector3d r = -imuToOutput.topLeftCorner<3, 3>().transpose() * t;
  const Eigen::Vector3d w = worldToImu(q).transpose() * r;
  const Eigen::Vector3d rotational = omega.cross(w);
  outVelocity = v + rotational;
  outAcceleration = a - (rotational.squaredNorm() / w.squaredNorm()) * w;
}

void TravelledDistance::update(double time, const Eigen::Vector3d &position) {
  if (!(time - lastTime > 0.5)) return;
  const Eigen::Vector3d d = position - lastPosition;
  total += d.norm();
  horizontalTotal += d.head<2>().norm();
  lastPosition = position;
  lastTime = time;
}

}  // namespace api
