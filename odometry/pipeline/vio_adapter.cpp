#include "odometry/pipeline/vio_adapter.h"

#include <Eigen/Geometry>

#include "odometry/filter/ekf.h"
#include "odometry/visual_update/track_update.h"
#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/trail_camera_pose.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "util/filter_pose.h"

namespace odometry {
namespace {

class EKFVioAdapterImpl final : public EKFVioAdapter {
 public:
  EKFVioAdapterImpl(const EKF &filter, const TrackWindow &window, const Parameters &parameters)
      : parameters_(&parameters), filter_(&filter), window_(&window) {}

  bool hasPoses() const override { return true; }

  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &X) const override {
    return util::cameraToWorldMatrix(filter_->position(), filter_->orientation(), X);
  }
  Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &X) const override {
    return util::cameraToWorldMatrix(filter_->posePosition(0), filter_->poseOrientation(0), X);
  }
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &X) const override {
    return util::worldToCameraMatrix(filter_->position(), filter_->orientation(), X);
  }
  Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &X) const override {
    return util::worldToCameraMatrix(filter_->posePosition(0), filter_->poseOrientation(0), X);
  }

  bool trackPoint(int trackId, bool allowTriangulation, double minTriangulatedDistance,
                  double minDistance, double maxDistance,
                  Eigen::Vector3d &worldPoint) const override;

  int poseCount() const override { return window_->frameCount() - 1; }
  Eigen::Vector3d posePosition(int i) const override { return filter_->posePosition(i); }
  Eigen::Vector4d poseOrientation(int i) const override { return filter_->poseOrientation(i); }
  double poseTime(int i) const override { return filter_->poseTime(i); }
  int poseFrameId(int i) const override { return window_->frameId(i + 1); }
  int nearestPose(double t) const override { return window_->nearestFrame(t) - 1; }

  void updateCameraPoses(const std::vector<tracker::Frame *> &frames) override {
    cameraPoses_.resize(frames.size());
    for (std::size_t j = 0; j < frames.size(); ++j) {
      window_->frameIndexList(scratchRefs_, static_cast<int64_t>(j));
      computeCameraPoses(*filter_, frames, scratchRefs_, cameraPoses_[j]);
    }
  }

 private:
  const Parameters *parameters_;
  const EKF *filter_;
  const TrackWindow *window_;
  std::vector<ObservationRef> scratchRefs_;
  // Per frame, the camera pose at every window entry.
  std::vector<std::vector<TrailCameraPose>> cameraPoses_;
};

bool EKFVioAdapterImpl::trackPoint(int trackId, bool allowTriangulation,
                                   double minTriangulatedDistance, double minDistance,
                                   double maxDistance, Eigen::Vector3d &worldPoint) const {
  std::size_t k = 0;
  int32_t c = 0;
  Eigen::Vector3d pc;
  if (!window_->findObservationWithDepth(trackId, k, c, pc, 0, 0)) {
    if (!allowTriangulation) return false;
    std::size_t oldest = 0;
    Eigen::Vector2d newestZ, oldestZ;
    if (!window_->findFirstAndLastObservation(trackId, k, oldest, c, newestZ, oldestZ)) {
      return false;
    }
    const std::vector<TrailCameraPose> &poses =
        checkedAt(cameraPoses_, static_cast<std::size_t>(c));
    if (k >= poses.size() || oldest >= poses.size()) return false;
    TwoViewTriangulationInput input;
    input.cameraA = &poses[k];
    input.cameraB = &poses[oldest];
    input.observationA = &newestZ;
    input.observationB = &oldestZ;
    pc = triangulateTwoViews(input, nullptr);
    if (!(pc.z() > 0.0)) return false;
    if (minTriangulatedDistance * minTriangulatedDistance > pc.squaredNorm()) return false;
  }
  const double d2 = pc.squaredNorm();
  if (minDistance > 0.0 && minDistance * minDistance > d2) return false;
  if (maxDistance > 0.0 && d2 > maxDistance * maxDistance) return false;
  const std::vector<TrailCameraPose> &poses = checkedAt(cameraPoses_, static_cast<std::size_t>(c));
  if (k >= poses.size()) return false;
  const TrailCameraPose &camera = poses[k];
  const Eigen::Vector3d world = camera.center + camera.worldToCamera.transpose() * pc;
  // A non-finite point must not leave the odometry.
  if (!world.allFinite()) return false;
  worldPoint = world;
  return true;
}

}  // namespace

bool VioAdapter::trackPointInRange(const VioAdapter &adapter, int trackId,
                                   const Parameters &parameters, bool forbidTriangulation,
                                   Eigen::Vector3d &worldPoint) {
  const double minDistance = parameters.odometry.triangulationMinDistance;
  return adapter.trackPoint(trackId, !parameters.tracker.useStereo && !forbidTriangulation,
                            minDistance, minDistance, parameters.odometry.triangulationMaxDistance,
                            worldPoint);
}

std::unique_ptr<EKFVioAdapter> EKFVioAdapter::create(const EKF &filter, const TrackWindow &window,
                                                     const Parameters &parameters) {
  return std::make_unique<EKFVioAdapterImpl>(filter, window, parameters);
}

void projectMapPoints(const VioAdapter &adapter, const std::vector<tracker::Frame *> &frames,
                      const std::vector<SlamMapPoint> &mapPoints,
                      std::vector<std::vector<Eigen::Vector2f>> &pixels) {
  pixels.resize(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<Eigen::Vector2f> &list = pixels[i];
    list.clear();
    const Eigen::Matrix4d W = adapter.worldToCamera(frames[i]->getImuToCamera());
    for (const SlamMapPoint &m : mapPoints) {
      const Eigen::Vector3d pc = (W * m.position.homogeneous()).head<3>();
      Eigen::Vector2d pixel;
      if (frames[i]->camera->rayToPixel(pc, pixel)) {
        list.push_back(pixel.cast<float>());
      } else {
        list.emplace_back(-1.0f, -1.0f);
      }
    }
  }
}

}  // namespace odometry
