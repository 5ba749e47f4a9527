// Output filling of the filter back end: the output frame's filter, the pose
// trail, trigger interpolation, the status label and the point list.

#include <algorithm>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/filter_output.h"
#include "odometry/pipeline/filter_session.h"
#include "odometry/visual_update/track_window.h"
#include "parameters/parameters.h"
#include "util/filter_pose.h"
#include "util/logging.h"
#include "util/transform.h"

namespace odometry {
namespace {

Eigen::Vector3f toFloat(const Eigen::Vector3d &v) { return v.cast<float>(); }

void setAngularVelocity(Output &out, const Eigen::Vector3d &w) {
  const Eigen::Vector3f f = toFloat(w);
  for (int k = 0; k < 3; ++k) out.angularVelocity[k] = f[k];
}

}  // namespace

void fillOutputFromFilter(Output &out, const EKF &filter, const TrackWindow &window,
                          std::shared_ptr<std::vector<Output::PoseTrailPose>> trail) {
  out.velocity = filter.velocity();
  out.positionCovariance = filter.positionCovariance();
  out.velocityCovariance = filter.velocityCovariance();
  out.gyroscopeBias = filter.gyroBias();
  out.accelerometerBias = filter.accBias();
  out.accelerometerScale = filter.accScale();
  out.gyroscopeBiasVariance = filter.gyroBiasVariance();
  out.accelerometerBiasVariance = filter.accBiasVariance();
  out.accelerometerScaleVariance = filter.accScaleVariance();
  out.currentPose.position = filter.position();
  out.currentPose.orientation = filter.orientation();
  if (trail) {
    trail->clear();
    const int n = std::min(filter.trailSize(), window.frameCount());
    for (int i = 1; i < n && i + 1 < window.frameCount(); ++i) {
      trail->push_back({window.frameTime(i), window.frameId(i + 1), filter.posePosition(i),
                        filter.poseOrientation(i)});
    }
  }
  out.poseTrail = std::move(trail);
  if (window.frameCount() < 2) {
    setAngularVelocity(out, Eigen::Vector3d::Zero());
  } else {
    setAngularVelocity(out, util::angularVelocity(filter.poseOrientation(0), filter.orientation(),
                                                  window.frameTime(0) - window.frameTime(1)));
  }
}

Eigen::Matrix4d Session::worldToCamera(const Eigen::Vector3d &p, const Eigen::Vector4d &q) const {
  return util::worldToCameraMatrix(p, q, coordinateTransformer.imuToCamera);
}

// The output filter takes the main filter's inertial state, moved rigidly
// into the output frame.
void Session::syncOutputFilter() {
  CoordinateTransformer &c = coordinateTransformer;
  filter->inertialState(c.inertialMean, c.inertialCovariance);
  c.outputFilter->setInertialState(c.inertialMean, c.inertialCovariance);
  const Eigen::Matrix4d W =
      worldToCamera(c.outputFilter->position(), c.outputFilter->orientation()) * c.poseTransform;
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  // IMU-to-world of the moved pose: W^-1 X.
  util::relativePose(W, c.imuToCamera, p, q);
  c.outputFilter->transform(p, q, -1);
}

// Trail entry i is the pose of window entry i + 1 (filter trail pose i) in
// the output frame.
void Session::fillTrailFromMainFilter(Output &out) {
  const int n = trackWindow.frameCount() - 1;
  if (out.poseTrailSize() >= n) return;
  const CoordinateTransformer &c = coordinateTransformer;
  for (int i = 0; i < n; ++i) {
    ORVANDEL_CHECK_CODE(c.imuToCameraSet, 44);
    const Eigen::Matrix4d W =
        worldToCamera(filter->posePosition(i), filter->poseOrientation(i)) * c.poseTransform;
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    util::relativePose(W, c.imuToCamera, p, q);
    out.setPoseTrailPose(i, trackWindow.frameTime(i + 1), p, q);
    if (out.poseTrail)
      (*out.poseTrail)[static_cast<std::size_t>(i)].frameNumber = trackWindow.frameId(i + 1);
  }
}

// The pose at t between the two trail poses around it (positions linearly,
// orientations by spherical interpolation).
void Session::interpolate(double t, double filterTime, Output &out) {
  Eigen::Vector3d newerPosition = out.currentPose.position;
  Eigen::Vector4d newerOrientation = out.currentPose.orientation;
  double tNewer = filterTime;
  for (const Output::PoseTrailPose &older : *out.poseTrail) {
    if (t > older.time) {
      double x = t - older.time;
      if (tNewer > older.time) x /= tNewer - older.time;
      out.currentPose.position = older.position + (newerPosition - older.position) * x;
      out.currentPose.orientation =
          util::slerp(older.orientation, newerOrientation, x).normalized();
      setAngularVelocity(
          out, util::angularVelocity(older.orientation, newerOrientation, tNewer - older.time));
      return;
    }
    newerPosition = older.position;
    newerOrientation = older.orientation;
    tNewer = older.time;
  }
}

void Session::fillOutput(double t, Output &out, bool interpolateAtTime) {
  out.time = t;
  out.currentPose.time = t;
  syncOutputFilter();
  fillOutputFromFilter(out, *coordinateTransformer.outputFilter, trackWindow,
                       coordinateTransformer.poseTrailPool.acquire());
  fillTrailFromMainFilter(out);

  if (out.poseTrailSize() > 0) {
    double tf = 0.0;
    ORVANDEL_CHECK_CODE(filter->time(tf), 543);
    if (interpolateAtTime && t < tf) {
      interpolate(t, tf, out);
    } else {
      // Over the older of the two newest trail entries when there are two;
      // with only one, over that one (the output filter's own trail pose
      // never moves and would give a meaningless value).
      const int k = out.poseTrailSize() > 1 ? 1 : 0;
      setAngularVelocity(
          out, util::angularVelocity(out.poseTrailOrientation(k), out.currentPose.orientation,
                                     tf - out.poseTrailTime(k)));
    }
  }

  const SlamParameters &slam = parameters->slam;
  int status = trackingQuality->statusLabel();
  // Tracking on IMU readings the camera refuted is not reported as such
  // until the camera confirms them again.
  if (status == 2 && faults_->faulty) status = 0;
  if (status == 2 && slam.useSlam &&
      (slam.fixedMap || slam.useLandmarks || slam.useAbsolutePosePrior) && slamHandler &&
      !slamHandler->isLocalized()) {
    status = 1;
  }
  if (parameters->odometry.waitForExternalPose && !externalPoseAligned_) status = 0;
  out.statusLabel = status;
  out.stationaryVisual = false;
  out.stationaryImu = filter->isStationary();
  if (gnssState) out.globalPose = gnssState->enuOutput(*filter);
  double tf = 0.0;
  if (!filter->time(tf) && initialPosePending_) {
    // Not stepped yet (a trigger answered right after a reset): the pose the
    // reset kept, not the empty filter's origin.
    out.currentPose.position = storedPosition_;
    out.currentPose.orientation = storedOrientation_;
  }
}

void Session::fillPointList(std::vector<PointFeature> &list) {
  list.clear();
  const std::vector<SlamMapPoint> &mapPoints =
      slamHandler ? slamHandler->mapPoints() : noMapPoints_;
  const auto &trackIndex = slamHandler ? slamHandler->trackToMapPoint() : noTrackToMapPoint_;
  for (const SlamMapPoint &m : mapPoints) {
    Eigen::Vector2f pixel(-1.0f, -1.0f);
    std::size_t index = 0;
    int32_t camera = -1;
    const bool found = trackWindow.findRecentObservation(m.trackId, pixel, index, camera);
    if (found && camera != 0) continue;
    list.push_back({m.trackId >= 0 ? m.trackId : -m.id, 3, pixel.x(), pixel.y(), m.position});
  }
  for (const PointFeature &f : featurePoints_) {
    if (trackIndex.find(f.id) == trackIndex.end()) list.push_back(f);
  }
  const Eigen::Matrix4d &T = coordinateTransformer.pointTransform;
  for (PointFeature &f : list) f.position = (T * f.position.homogeneous()).head<3>();
}

}  // namespace odometry
