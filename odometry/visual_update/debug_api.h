#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_DEBUG_API_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_DEBUG_API_H_

// A host's optional debug receiver for the odometry. The engine holds no
// implementation: whoever connects one supplies it, and nobody here owns it.
// Every operation is a notification without a result; the default bodies do
// nothing, so a receiver overrides only what it wants to see. Calls come from
// the odometry thread. It extends the trackers' part of the receiver, so the
// tracker control hands the same object to the trackers.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/vps_match.h"
#include "tracker/camera/debug_observer.h"

namespace reconstruction {
struct Mesh;
}
namespace slam {
class DebugPublisher;
}
namespace tracker {
class FrameSet;
}

namespace util {
struct PointCloud;
struct PointColors;
}  // namespace util

namespace odometry {

class VioAdapter;

class DebugAPI : public DebugObserver {
 public:
  ~DebugAPI() override = default;

  // All tracks of one tracker step (from the trackers).
  void onTracks(const std::vector<tracker::Feature> &tracks) override { (void)tracks; }
  // The observations of a track (normalised coordinates, one per ref) just
  // before the visual update forms its point.
  virtual void addTrackObservations(const VioAdapter &adapter,
                                    const std::vector<ObservationRef> &refs,
                                    const std::vector<Eigen::Vector2d> &observations) {
    (void)adapter;
    (void)refs;
    (void)observations;
  }
  // A candidate or intermediate world point of a triangulation.
  virtual void addTriangulationEstimate(const Eigen::Vector3f &point) { (void)point; }
  // A track's final world point.
  virtual void addTriangulatedPoint(const Eigen::Vector3f &point) { (void)point; }
  // A track whose update passed the gate, with the same arguments as
  // addTrackObservations.
  virtual void addUsedTrack(const VioAdapter &adapter, const std::vector<ObservationRef> &refs,
                            const std::vector<Eigen::Vector2d> &observations) {
    (void)adapter;
    (void)refs;
    (void)observations;
  }
  // A point cloud of a frame: kind 1 the raw view of a lidar sweep, 0 any
  // other cloud; `colors` is null for an empty cloud.
  virtual void addPointCloud(unsigned frameNumber, const util::PointCloud &cloud,
                             const util::PointColors *colors, int kind) {
    (void)frameNumber;
    (void)cloud;
    (void)colors;
    (void)kind;
  }
  // The public tracking status (0 INIT, 1 TRACKING, 2 LOST_TRACKING) of
  // every new back-end output.
  virtual void setTrackingStatus(int status) { (void)status; }
  // A frame set reaching the back end, before it is tracked.
  virtual void addFrame(double t, const VioAdapter &adapter, const tracker::FrameSet &frameSet) {
    (void)t;
    (void)adapter;
    (void)frameSet;
  }
  // The end of a processed step.
  virtual void endSample() {}
  // Per inertial sample: the bias-corrected angular velocity and specific
  // force, both turned into world coordinates.
  virtual void addImuDebug(double t, const Eigen::Vector3f &angularVelocity,
                           const Eigen::Vector3f &acceleration) {
    (void)t;
    (void)angularVelocity;
    (void)acceleration;
  }
  // The angular velocity and acceleration of an output (three floats each).
  virtual void addMotion(const float *angularVelocity, const float *acceleration) {
    (void)angularVelocity;
    (void)acceleration;
  }
  // The pose of a frame output, and of a trigger output.
  virtual void addFramePose(double t, const Eigen::Vector3d &position,
                            const Eigen::Vector4d &orientation) {
    (void)t;
    (void)position;
    (void)orientation;
  }
  virtual void addOutputPose(double t, const Eigen::Vector3d &position,
                             const Eigen::Vector4d &orientation) {
    (void)t;
    (void)position;
    (void)orientation;
  }
  // A VPS sample that reached the back end.
  virtual void addVps(double time, const std::vector<VpsMatch> &matches) {
    (void)time;
    (void)matches;
  }
  // The stereo initialisation's camera-to-world pose of one frame.
  virtual void addInitPose(const Eigen::Matrix4f &cameraToWorld) { (void)cameraToWorld; }
  // The stereo initialisation's reference points matched so far.
  virtual void addInitPoints(const std::vector<Eigen::Vector3f> &points) { (void)points; }
  // The receiver of the mapping side's debug output (null: none); asked when
  // the receiver is connected, and handed to the mapping step made next.
  virtual slam::DebugPublisher *slamDebugPublisher() { return nullptr; }
  // The mesh of the last applied mapping result.
  virtual void setSlamMesh(const std::shared_ptr<const reconstruction::Mesh> &mesh) { (void)mesh; }
  // The pose targets of one pose feedback of a mapping result: cleared, then
  // each target camera-to-world pose in turn.
  virtual void clearSlamPoseTargets() {}
  virtual void addSlamPoseTarget(const Eigen::Matrix4f &cameraToWorld) { (void)cameraToWorld; }
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_DEBUG_API_H_
