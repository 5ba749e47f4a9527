#include "odometry/pipeline/camera_motion_check.h"

#include <Eigen/Geometry>
#include <cmath>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/image/image.h"
#include "tracker/image/optical_flow.h"
#include "util/filter_pose.h"

namespace odometry {
namespace {

// How far (pixels) the flow back from where a feature was found may end from
// where the feature started: a flow that converged on something else does
// not lead back.
constexpr double kBackTolerance = 1.0;

}  // namespace

CameraMotionCheck::CameraMotionCheck(const TrackerParameters &parameters)
    : parameters_(parameters) {}

CameraMotionCheck::~CameraMotionCheck() = default;

bool CameraMotionCheck::track(const View &source, const View &target,
                              std::vector<tracker::Feature::Point> &from,
                              std::vector<tracker::Feature::Point> &to,
                              std::vector<int> &statuses) {
  if (source.image && target.image) {
    // The views may be frames apart and are followed both ways, which a host
    // front end (tracking only from the previous image into the current one)
    // is not asked to do: the engine's own flow follows them on the same
    // pixels.
    tracker::Image &sourceImage = source.image->flowImage();
    tracker::Image &targetImage = target.image->flowImage();
    // Images without pixels of their own (features tracked before input)
    // cannot be followed.
    if (sourceImage.skipsFeaturePrediction() || targetImage.skipsFeaturePrediction() ||
        !sourceImage.hasBitmap() || !targetImage.hasBitmap()) {
      return false;
    }
    targetImage.track(sourceImage, from, to, statuses, true, -1);
    return true;
  }
  if (source.pyramid && target.pyramid) {
    if (!flow_) flow_ = tracker::OpticalFlow::build(parameters_);
    flow_->track(*source.pyramid, *target.pyramid, from, to, statuses, true, -1);
    return true;
  }
  return false;
}

void CameraMotionCheck::compare(const Reference &reference, const View &view,
                                const std::vector<tracker::Feature> &features, const ImuPose *poses,
                                int count, Support *support) {
  for (int h = 0; h < count; ++h) support[h] = Support();
  if (!reference.valid() || !view.valid()) return;
  const bool hostTracks = reference.view.hostTracks && view.hostTracks;
  if (hostTracks) {
    // Where the host's tracks put each reference feature now.
    hostFound_.assign(reference.ids.size(), tracker::Feature::Point());
    hostSeen_.assign(reference.ids.size(), 0);
    for (const tracker::Feature &f : features) {
      if (f.cameras[0] != 0 || !tracker::isTracked(f.status[0])) continue;
      for (std::size_t i = 0; i < reference.ids.size(); ++i) {
        if (reference.ids[i] != f.id) continue;
        hostFound_[i] = f.points[0];
        hostSeen_[i] = 1;
        break;
      }
    }
  }
  const tracker::Camera &camera = *reference.camera;
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  const double cosTolerance = std::cos(kTolerance);
  for (int h = 0; h < count; ++h) {
    const Eigen::Matrix4d worldToCamera =
        util::worldToCameraMatrix(poses[h].position, poses[h].orientation, reference.imuToCamera);
    start_.clear();
    found_.clear();
    index_.clear();
    predicted_.clear();
    for (std::size_t i = 0; i < reference.pixels.size(); ++i) {
      const Eigen::Vector3d inCamera =
          (worldToCamera * reference.worldPoints[i].homogeneous()).head<3>();
      Eigen::Vector2d pixel;
      if (!(inCamera.z() > 0.0) || !camera.rayToPixel(inCamera, pixel) || !(pixel.x() >= 0.0) ||
          !(pixel.y() >= 0.0) || !(pixel.x() < width) || !(pixel.y() < height)) {
        continue;
      }
      start_.push_back(reference.pixels[i]);
      found_.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
      index_.push_back(static_cast<int>(i));
      predicted_.push_back(inCamera.normalized());
    }
    support[h].placed = static_cast<int>(start_.size());
    if (start_.empty()) continue;
    if (hostTracks) {
      for (std::size_t k = 0; k < start_.size(); ++k) {
        const std::size_t i = static_cast<std::size_t>(index_[k]);
        statuses_.resize(start_.size());
        statuses_[k] = hostSeen_[i] ? static_cast<int>(tracker::TrackStatus::TRACKED)
                                    : static_cast<int>(tracker::TrackStatus::FLOW);
        found_[k] = hostFound_[i];
      }
      backStatuses_ = statuses_;
      back_ = start_;
    } else {
      // Forwards from where the motion places each feature, then back from
      // where the flow ended towards where the feature started.
      if (!track(reference.view, view, start_, found_, statuses_)) return;
      back_ = start_;
      track(view, reference.view, found_, back_, backStatuses_);
    }
    for (std::size_t k = 0; k < start_.size(); ++k) {
      if (statuses_[k] != static_cast<int>(tracker::TrackStatus::TRACKED) ||
          backStatuses_[k] != static_cast<int>(tracker::TrackStatus::TRACKED)) {
        continue;
      }
      const double dx = back_[k].x - start_[k].x, dy = back_[k].y - start_[k].y;
      if (dx * dx + dy * dy > kBackTolerance * kBackTolerance) continue;
      Eigen::Vector3d ray;
      if (!camera.pixelToRay(Eigen::Vector2d(found_[k].x, found_[k].y), ray)) continue;
      if (ray.normalized().dot(predicted_[k]) >= cosTolerance) ++support[h].found;
    }
  }
}

}  // namespace odometry
