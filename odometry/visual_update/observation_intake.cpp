#include "odometry/visual_update/observation_intake.h"

#include <Eigen/Dense>
#include <cmath>

#include "odometry/visual_update/track_update.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/camera/stereo_triangulation.h"
#include "util/filter_pose.h"

namespace odometry {
namespace {

using tracker::Feature;

const tracker::Frame &frameAt(const std::vector<tracker::Frame *> &frames, int32_t index) {
  if (index < 0) throw std::out_of_range("invalid vector subscript");
  return *checkedAt(frames, static_cast<std::size_t>(index));
}

// Whether view k of an observation was seen by a camera.
bool viewObserved(const TrackObservation &o, int k) {
  return (k == 0 ? o.cameraIndex : o.stereoCameraIndex) >= 0;
}

// The inverse-depth form (x/z, y/z, 1/z) of a Euclidean point; the map is its
// own inverse.
Eigen::Vector3d inverseDepthOf(const Eigen::Vector3d &p) {
  return Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
}

// The transform from the partner camera of a stereo observation to its
// primary camera. The stereo features of a frame set share a few camera
// pairs, mostly one, so the transform (a 4x4 inverse and a product) is formed
// again only when the pair differs from the previous feature's.
class StereoTransforms {
 public:
  explicit StereoTransforms(const std::vector<tracker::Frame *> &frames) : frames_(&frames) {}

  const Eigen::Matrix4d &partnerToPrimary(int32_t primary, int32_t partner) {
    if (primary != primary_ || partner != partner_) {
      transform_ = frameAt(*frames_, primary).getImuToCamera() *
                   frameAt(*frames_, partner).getImuToCamera().inverse();
      primary_ = primary;
      partner_ = partner;
    }
    return transform_;
  }

 private:
  const std::vector<tracker::Frame *> *frames_;
  // No pair yet: a partner index of -1 never asks for a transform.
  int32_t primary_ = -1, partner_ = -1;
  Eigen::Matrix4d transform_ = Eigen::Matrix4d::Zero();
};

// Fills the views of a fresh observation from the feature; false when a
// pixel cannot be normalised or no view has a camera.
bool fillViews(const Feature &f, const std::vector<tracker::Frame *> &frames, TrackObservation &o) {
  o.cameraIndex = f.cameras[0];
  if (tracker::isTracked(f.status[1])) o.stereoCameraIndex = f.cameras[1];
  bool any = false;
  for (int v = 0; v < 2; ++v) {
    const int32_t c = v == 0 ? o.cameraIndex : o.stereoCameraIndex;
    if (c < 0) continue;
    const tracker::Frame &frame = frameAt(frames, c);
    TrackObservation::View &view = o.views[v];
    view.pixel = Eigen::Vector2d(f.points[v].x, f.points[v].y);
    if (!tracker::Camera::pixelToNormalized(*frame.camera, view.pixel, view.normalized)) {
      return false;
    }
    view.rawNormalized = view.normalized;
    const tracker::RollingShutter shutter = frame.getRollingShutter();
    view.shutterFraction = shutter.rollingShutterLeftToRight
                               ? view.pixel.x() / frame.getCameraWidth()
                               : view.pixel.y() / frame.getCameraHeight();
    any = true;
  }
  return any;
}

// Second triangulation after the readout correction: the stereo fields change
// only when it succeeds, so that a failed or non-finite result never replaces
// a good point.
void retriangulate(TrackObservation &o, const Eigen::Matrix4d &T) {
  Eigen::Vector3d point;
  Eigen::Matrix3d covariance;
  Eigen::Matrix<double, 3, 4> jacobian;
  if (triangulateStereo(o.views[0].normalized, o.views[1].normalized, T, point, &covariance,
                        &jacobian)) {
    o.inverseDepthPoint = point;
    o.inverseDepthCovariance = covariance;
    o.inverseDepthJacobian = jacobian;
  }
}

// Scales the uncertainty of a stereo point along the primary viewing ray u
// by s, leaving it across the ray as triangulated. A uniform scale of the
// whole covariance would change nothing: the fusion weighs the frames of a
// track against each other and the filter applies the fused point with the
// image noise, so only the shape of the covariance matters. In Euclidean
// coordinates E = g(I) with covariance Sigma = G C G^T (G = dE/dI):
//   Sigma' = Sigma + (s^2 - 1) (u^T Sigma u) u u^T,
// carried back into inverse-depth form with H = dI/dE (g is its own inverse).
void scaleRangeUncertainty(TrackObservation &o, const Eigen::Vector3d &u, double s) {
  Eigen::Matrix3d G, H;
  const Eigen::Vector3d E = util::inverseDepthProjection(o.inverseDepthPoint, G);
  util::inverseDepthProjection(E, H);
  const Eigen::Matrix3d Sigma = G * o.inverseDepthCovariance * G.transpose();
  const double rangeVariance = static_cast<float>(u.dot(Sigma * u));
  const Eigen::Matrix3d scaled = Sigma + (s * s - 1.0) * rangeVariance * u * u.transpose();
  o.inverseDepthCovariance = H * scaled * H.transpose();
}

// Stereo refinement once the velocities are known.
void refineStereo(TrackObservation &o, const Feature &f, const Eigen::Matrix4d &T,
                  const std::vector<tracker::Frame *> &frames, double readoutTime,
                  const OdometryParameters &p) {
  const Eigen::Vector2d &z = o.views[0].normalized;
  const Eigen::Vector3d ray(z.x(), z.y(), 1.0);
  if (p.stereoAsDepthObservation) {
    // One observation of the primary camera carrying the feature's depth.
    o.stereoCameraIndex = -1;
    o.inverseDepthPoint = Eigen::Vector3d(z.x(), z.y(), ray.norm() / f.depth);
  } else if (p.rollingShutterCompensation && readoutTime > 0.0) {
    const double partnerReadout =
        frameAt(frames, o.stereoCameraIndex).getRollingShutter().shutterRollTimeSeconds;
    if (!(partnerReadout > 0.0)) {
      // A global-shutter partner saw the point at mid-readout of the primary
      // only through the point itself: move its view onto the projection of
      // the point at the feature's depth along the corrected primary ray.
      const Eigen::Vector3d P = f.depth * ray.normalized();
      o.inverseDepthPoint = inverseDepthOf(P);
      const Eigen::Vector3d q = (T.inverse() * P.homogeneous()).head<3>();
      o.views[1].normalized = q.head<2>() / q.z();
    }
    retriangulate(o, T);
  }
  const double s = p.depthErrorScale;
  if (s != 1.0) {
    const Eigen::Vector2d &x = o.views[0].normalized;
    scaleRangeUncertainty(o, Eigen::Vector3d(x.x(), x.y(), 1.0).normalized(), s);
  }
}

}  // namespace

void addObservations(TrackWindow &window, std::vector<Feature> &features, float &focalLength,
                     std::vector<uint64_t> &accepted, const std::vector<tracker::Frame *> &frames,
                     const Parameters &parameters, FrameVisualization *visualization) {
  const OdometryParameters &p = parameters.odometry;
  focalLength = static_cast<float>(checkedAt(frames, 0)->camera->getFocalLength());
  accepted.clear();
  TrackWindow::Observations &newest = window.frame(0).observations;
  StereoTransforms transforms(frames);
  for (std::size_t k = 0; k < features.size(); ++k) {
    Feature &f = features[k];
    TrackObservation o;
    if (!fillViews(f, frames, o)) continue;
    Eigen::Matrix4d T = Eigen::Matrix4d::Zero();
    if (o.stereoCameraIndex >= 0) {
      T = transforms.partnerToPrimary(o.cameraIndex, o.stereoCameraIndex);
    }
    if (p.useStereoTriangulation && o.cameraIndex >= 0 && o.stereoCameraIndex >= 0) {
      if (!triangulateStereo(o.views[0].normalized, o.views[1].normalized, T, o.inverseDepthPoint,
                             &o.inverseDepthCovariance, &o.inverseDepthJacobian)) {
        continue;
      }
      const Eigen::Vector3d P = inverseDepthOf(o.inverseDepthPoint);
      if (f.depth < 0.0f) f.depth = static_cast<float>(P.norm());
      o.hasStereoDepth = true;
      if (p.limitStereoDepth && f.depth > p.stereoMaxDepth) {
        o.hasStereoDepth = false;
        o.stereoCameraIndex = -1;
        f.cameras[1] = -1;
        f.depth = -1.0f;
        f.status[1] = tracker::TrackStatus::NONE;
      }
    }
    // Refined where it is stored: nothing is inserted into the map in between
    // (the velocities only look tracks up), so the slot stays where it is.
    TrackObservation &stored = newest.try_emplace(f.id, o).first->second;
    const double readoutTime =
        frameAt(frames, o.cameraIndex).getRollingShutter().shutterRollTimeSeconds;
    window.updateVelocities(f.id, stored, readoutTime);
    if (p.useStereoTriangulation && stored.cameraIndex >= 0 && stored.stereoCameraIndex >= 0) {
      refineStereo(stored, f, T, frames, readoutTime, p);
    }
    accepted.push_back(k);
  }
  window.pruneObservations();
  if (visualization) window.collectTrackTrails(visualization->trackTrails);
}

bool TrackWindow::computeVelocity(int a, int b, const TrackObservation &oA,
                                  const TrackObservation &oB, int k, double readoutTime,
                                  bool correction, Eigen::Vector2d &velocity) const {
  const TrackObservation::View &A = oA.views[k];
  const TrackObservation::View &B = oB.views[k];
  double dt = frameTime(a) - frameTime(b);
  if (correction) dt += (A.shutterFraction - B.shutterFraction) * readoutTime;
  // A zero step would give an infinite velocity.
  if (!(dt > 0.0)) return false;
  velocity = (A.rawNormalized - B.rawNormalized) / dt;
  return true;
}

void TrackWindow::updateVelocities(int32_t trackId, TrackObservation &newest, double readoutTime) {
  if (frameCount() < 2) return;
  const double t0 = frameTime(0), t1 = frameTime(1);
  if (t1 >= t0) return;
  auto lookup = [&](int i) -> TrackObservation * {
    auto it = frames_[i].observations.find(trackId);
    return it == frames_[i].observations.end() ? nullptr : &it->second;
  };
  TrackObservation *o0 = &newest;
  TrackObservation *o1 = lookup(1);
  if (!o1) return;
  const TrackObservation *o2 = frameCount() >= 3 ? lookup(2) : nullptr;
  const bool correction = parameters_->odometry.rollingShutterCompensation && readoutTime > 0.0;
  for (int k = 0; k < 2; ++k) {
    // A view seen now but not before has no velocity: its older coordinates
    // are the unobserved placeholder.
    if (!viewObserved(*o0, k) || !viewObserved(*o1, k)) continue;
    Eigen::Vector2d velocity;
    if (!computeVelocity(0, 1, *o0, *o1, k, readoutTime, correction, velocity)) return;
    o0->views[k].velocity = velocity;
    if (o2 && viewObserved(*o2, k)) {
      if (frameTime(2) >= t0) return;
      if (!computeVelocity(0, 2, *o0, *o2, k, readoutTime, correction, velocity)) return;
    }
    o1->views[k].velocity = velocity;
  }
  if (!correction) return;
  for (TrackObservation *o : {o0, o1}) {
    for (int k = 0; k < 2; ++k) {
      if (!viewObserved(*o, k)) continue;
      TrackObservation::View &view = o->views[k];
      view.normalized =
          view.rawNormalized - (view.shutterFraction - 0.5) * readoutTime * view.velocity;
    }
  }
}

}  // namespace odometry
