/*
 * Turns an external pose or GNSS sample into a pose prior by interpolating the adapter's pose
 * trail at the sample's time. interpolateTrailPose walks the trail intervals from newest to
 * oldest. It stops at the first interval whose older end is strictly before t, and can also give
 * the interpolated pose relative to a reference pose. makeExternalPosePrior asks for that relative
 * pose only when orientation is used. It then maps the sample pose through it and the
 * camera-to-IMU matrix, and scales both covariances by the square of the chosen scale.
 */
#include "odometry/pipeline/pose_prior.h"

#include <limits>
#include <stdexcept>

#include "odometry/pipeline/vio_adapter.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame.h"
#include "util/filter_pose.h"

namespace odometry {

bool interpolateTrailPose(const VioAdapter &adapter, bool useTrailTimes, double t,
                          double &referenceTime, util::Transform *relativePose) {
  // Defaults to the current pose's time, which is kept whenever useTrailTimes is false.
  referenceTime = adapter.poseTime(-1);
  if (adapter.poseCount() <= 0) return false;
  // Interval i runs from older pose i to newer pose i - 1, so i = 0 pairs trail pose 0 with the
  // current pose at index -1. For a trail of 3.0 (current), 2.9, 2.8, 2.7 and 2.6, t = 2.75 lands
  // in i = 2 with h = 0.05 / 0.1 = 0.5.
  for (int i = 0; i < adapter.poseCount(); ++i) {
    const int newer = i - 1;
    const double newerTime = adapter.poseTime(newer);
    if (useTrailTimes) referenceTime = newerTime;
    const double olderTime = adapter.poseTime(i);
    // When times fall along the trail, this can only trigger in the first interval, where t is
    // newer than the current pose.
    if (t > newerTime) return false;
    // A t equal to the older end moves on to the next interval, so t equal to the oldest trail
    // time gives false.
    if (!(t > olderTime)) continue;
    if (!relativePose) return true;
    // h = 0 when the two times are equal or out of order, which gives the older pose.
    const double h = newerTime > olderTime ? (t - olderTime) / (newerTime - olderTime) : 0.0;
    const Eigen::Vector3d olderPosition = adapter.posePosition(i);
    const Eigen::Vector3d p = olderPosition + h * (adapter.posePosition(newer) - olderPosition);
    const Eigen::Vector4d q =
        util::slerp(adapter.poseOrientation(i), adapter.poseOrientation(newer), h);
    const int reference = useTrailTimes ? newer : -1;
    const Eigen::Matrix4d referencePose =
        util::poseMatrix(adapter.posePosition(reference), adapter.poseOrientation(reference));
    *relativePose = util::Transform::fromMatrix(
        Eigen::Matrix4d(referencePose.inverse() * util::poseMatrix(p, q)));
    return true;
  }
  return false;
}

void makeExternalPosePrior(PosePrior &out, const ExternalPosePriorInput &input) {
  // Reset first so that every early return leaves an invalid prior without orientation.
  out.valid = false;
  out.hasOrientation = false;
  const SampleSync::PoseSample &sample = *input.sample;
  const Parameters &parameters = *input.parameters;
  // GNSS fixes never get orientation; other samples only do when the SLAM setting allows it.
  const bool useOrientation = !input.isGnss && parameters.slam.absolutePosePriorOrientation;
  double referenceTime = 0.0;
  util::Transform relative;
  if (!interpolateTrailPose(*input.adapter, input.keyFrameMode, sample.time, referenceTime,
                            useOrientation ? &relative : nullptr)) {
    return;
  }
  out.valid = true;
  out.time = referenceTime;
  out.transform.setIdentity();
  out.hasOrientation = useOrientation;
  const double s = input.isGnss
                       ? parameters.odometry.gnssCovarianceScale
                       : static_cast<double>(parameters.odometry.externalPoseCovarianceScale);
  // The squared scale applies to both covariances. For example, s = 0.01 multiplies them by 1e-4.
  const double s2 = s * s;
  out.positionCovariance = sample.positionCovariance * s2;

  double variance = std::numeric_limits<double>::infinity();
  if (useOrientation) {
    // Camera (or, in key-frame mode, IMU) to IMU.
    Eigen::Matrix4d toImu = Eigen::Matrix4d::Identity();
    if (!input.keyFrameMode) {
      if (!input.frames || input.frames->empty()) {
        // Checked before front() is called, so an empty or missing frame list throws instead of
        // indexing.
        throw std::out_of_range("invalid vector subscript");
      }
      toImu = input.frames->front()->getImuToCamera().inverse();
    }
    // The sample's pose, taken back from its time to the reference pose and
    // on to the camera.
    const Eigen::Vector4d &q = sample.orientation;  // w, x, y, z
    // The sample stores the quaternion as w, x, y, z, matching Eigen's (w, x, y, z) constructor
    // order.
    const util::Transform external(sample.position, Eigen::Quaterniond(q(0), q(1), q(2), q(3)));
    const util::Transform prior =
        external.compose(relative.inverse()).compose(util::Transform::fromMatrix(toImu));
    out.position = prior.position;
    out.orientation = prior.orientation;
    variance = sample.orientationVariance * s2;
  } else {
    out.position = sample.position;
    out.orientation = Eigen::Quaterniond::Identity();
  }
  // diag(v, v, v): the off-diagonal entries stay 0 even for v = infinity.
  out.orientationCovariance = Eigen::Matrix3d::Zero();
  out.orientationCovariance.diagonal().setConstant(variance);
}

}  // namespace odometry
