#ifndef ORVANDEL_ODOMETRY_PIPELINE_VIO_ADAPTER_H_
#define ORVANDEL_ODOMETRY_PIPELINE_VIO_ADAPTER_H_

// The odometry's current view of the world, read-only, for the components
// that must not care which back end produced it (tracker control, SLAM
// hand-over, point clouds, pose priors): camera poses now and one frame ago,
// the trail poses with their times and frame ids, and the 3-D point of a
// track.
//
// Poses are addressed by trail index: -1 the current pose (newest window
// entry), 0 the newest trail pose (previous frame set), ... Window entry k
// corresponds to trail index k - 1. Quaternions are (w, x, y, z) and map
// world into IMU coordinates; X below is a camera's IMU-to-camera matrix
// (tracker::Frame::getImuToCamera).

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

#include "odometry/visual_update/slam_result.h"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class TrackWindow;
struct Parameters;
struct TrackObservation;

// Results of VioAdapter::trackPoints and the work lists of its
// implementations, kept by the caller so that their storage is reused.
struct TrackPointBatch {
  // Per queried id: whether it has a point (1) or not (0), and the point.
  std::vector<char> known;
  std::vector<Eigen::Vector3d> worldPoints;

  // What the track window holds of one queried track: the entries it is in
  // (bit i for entry i), its observations in the newest and the oldest of
  // them, and its first observation with a stereo point. Null where there is
  // none.
  struct Track {
    int32_t id = 0;
    uint64_t entries = 0;
    int depthIndex = 0;
    const TrackObservation *depth = nullptr;
    const TrackObservation *newest = nullptr;
    const TrackObservation *oldest = nullptr;
  };
  std::vector<Track> tracks;
  // Per queried id, its index in `tracks`.
  std::vector<int32_t> trackOfQuery;
  // Open-addressing table from track id to index in `tracks` (-1: free).
  std::vector<int32_t> slots;
};

class VioAdapter {
 public:
  virtual ~VioAdapter() = default;

  // False: the pose queries mean nothing (callers fall back to pose-free
  // behaviour).
  virtual bool hasPoses() const = 0;
  // Camera-to-world of the camera mounted by X on the current pose / trail
  // pose 0, and their inverses.
  virtual Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &X) const = 0;
  virtual Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &X) const = 0;
  virtual Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &X) const = 0;
  virtual Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &X) const = 0;
  // The world point of a track: its newest stereo point, else (when allowed)
  // a two-view triangulation of its newest and oldest observation at least
  // |minTriangulatedDistance| away. minDistance / maxDistance limit the
  // distance from the observing camera (0 or less: no limit). False when
  // there is none; worldPoint is then untouched.
  virtual bool trackPoint(int trackId, bool allowTriangulation, double minTriangulatedDistance,
                          double minDistance, double maxDistance,
                          Eigen::Vector3d &worldPoint) const = 0;
  // trackPoint of every id, the same answers bit for bit, into batch.known
  // and batch.worldPoints (untouched where not known). This one asks
  // trackPoint id by id. Defined here: adapters of lower layers' tests
  // derive from this class without linking its library.
  virtual void trackPoints(const std::vector<int> &trackIds, bool allowTriangulation,
                           double minTriangulatedDistance, double minDistance, double maxDistance,
                           TrackPointBatch &batch) const {
    batch.known.assign(trackIds.size(), 0);
    batch.worldPoints.resize(trackIds.size());
    for (std::size_t q = 0; q < trackIds.size(); ++q) {
      batch.known[q] = trackPoint(trackIds[q], allowTriangulation, minTriangulatedDistance,
                                  minDistance, maxDistance, batch.worldPoints[q]);
    }
  }
  virtual int poseCount() const = 0;
  virtual Eigen::Vector3d posePosition(int i) const = 0;
  virtual Eigen::Vector4d poseOrientation(int i) const = 0;
  virtual double poseTime(int i) const = 0;
  virtual int poseFrameId(int i) const = 0;
  // Trail index of the pose nearest in time (-1: the newest).
  virtual int nearestPose(double t) const = 0;

  // trackPoint within the visual update's distance limits; it triangulates
  // only without stereo input and when not forbidden.
  static bool trackPointInRange(const VioAdapter &adapter, int trackId,
                                const Parameters &parameters, bool forbidTriangulation,
                                Eigen::Vector3d &worldPoint);
};

// The filter back end's adapter: answers from the filter, the track window
// and a cache of the camera poses of every window entry.
class EKFVioAdapter : public VioAdapter {
 public:
  // Refreshes the camera-pose cache for the frames of the current frame set
  // (indexed by camera index). trackPoint answers from the cache until the
  // next refresh.
  virtual void updateCameraPoses(const std::vector<tracker::Frame *> &frames) = 0;

  // The filter, window and parameters must outlive the adapter.
  static std::unique_ptr<EKFVioAdapter> create(const EKF &filter, const TrackWindow &window,
                                               const Parameters &parameters);
};

// Pixels of the map points in each frame (one list per frame, one entry per
// point in order; (-1, -1) where the point cannot be projected), for drawing.
void projectMapPoints(const VioAdapter &adapter, const std::vector<tracker::Frame *> &frames,
                      const std::vector<SlamMapPoint> &mapPoints,
                      std::vector<std::vector<Eigen::Vector2f>> &pixels);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_VIO_ADAPTER_H_
