#ifndef ORVANDEL_SLAM_MAP_MAP_RECORDS_H_
#define ORVANDEL_SLAM_MAP_MAP_RECORDS_H_

// The plain records the map stores: key frames, map points, observations of
// map points and landmarks, landmarks, odometry constraints between
// consecutive key frames, loop-closure links and key-frame attachments. The
// cameras are in slam/map/camera.h, the descriptor observations beside the
// trackers (tracker/features/descriptor_observation.h), which make them too.
//
// Ids are 32-bit signed integers; records refer to each other by id, except a
// key frame's `previous`, a non-owning pointer into the map's key-frame table.
//
// Frames of reference: a key frame's poses map its own frame (that of its
// camera 0) into the map; a camera's pose maps camera-0 coordinates into that
// camera's coordinates. A point X in camera c of key frame k lies at
// mapPose(k) * inverse(pose(c)) * X in the map.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "odometry/pipeline/pose_prior.h"
#include "slam/map/camera.h"
#include "tracker/features/descriptor_observation.h"
#include "util/point_cloud.h"
#include "util/transform.h"

namespace slam {

class Map;

// Two 3x3 blocks summed over pose-trail entries: values 0-8 describe the
// orientation uncertainty, 9-17 the position uncertainty.
using Uncertainty = std::array<float, 18>;

struct KeyFrame {
  // Set by the map; ids grow with creation order.
  std::int32_t id = 0;
  std::int32_t frameNumber = 0;
  // Time of the newest pose-trail entry when the key frame was made (s).
  double time = 0.0;
  // The odometry pose at creation, in map coordinates through the creator's
  // odometry-to-map correction.
  util::SE3 odometryPose;
  // Chained from the previous key frame at creation, refined by optimisation.
  util::SE3 mapPose;
  // The key frame takes part in the odometry absolute prior of the map
  // optimisation.
  bool vioPrior = false;
  // The key frame this one follows in the chain; null for the first of a chain.
  KeyFrame *previous = nullptr;
  // Optional cloud (positions, normals, colours), shared with mapper outputs.
  std::shared_ptr<util::PointCloud> pointCloud;
};

struct MapPoint {
  std::int32_t id = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map coordinates
};

// One key point of an observation, in the measurement coordinates of the
// camera's model (normalised image coordinates for cameras made from tracker
// cameras).
struct CameraKeyPoint {
  std::int32_t camera = 0;  // camera id in the map
  float x = 0.0f;
  float y = 0.0f;
};

// A key frame's observation of a map point; the map keys it by (key frame id,
// map point id).
struct MapPointObservation {
  std::int32_t mapPoint = 0;
  // Distance of the point from the camera along the viewing ray (m), for the
  // camera of the first key point; negative = unknown.
  float depth = -1.0f;
  // The depth enters optimisation as a measurement.
  bool useDepth = false;
  std::vector<CameraKeyPoint> keyPoints;

  // Map position of the observed point from its depth: keyFramePose *
  // inverse(camera pose) * (depth * unit ray of the first key point). False,
  // leaving `out` untouched, for a negative depth or a key point that does
  // not unproject; an observation without key points stops the process
  // (consistency check x:17). Callers pass the key frame's `mapPose`.
  bool pointFromDepth(const util::SE3 &keyFramePose, const Map &map, Eigen::Vector3d &out) const;
};

// A fixed landmark such as an AprilTag.
struct Landmark {
  std::int32_t id = 0;
  util::SE3 pose;  // landmark to map
  // Corner positions in map coordinates (four for a tag).
  std::vector<Eigen::Vector3d> corners;
};

// A key frame's observation of a landmark; keyed by (key frame id, landmark id).
struct LandmarkObservation {
  std::int32_t landmark = -1;
  std::int32_t camera = -1;  // the observing camera
  // Pose of the landmark relative to the observing camera, as detected.
  util::SE3 pose;
  // Detected corners, in the measurement coordinates of the camera's model.
  std::vector<Eigen::Vector2f> corners;
  bool hasCornerDepths = false;
  // Distance of each corner from the camera.
  std::vector<float> cornerDepths;
};

// Odometry constraint from an older key frame (`from`) to a newer one (`to`);
// the map keys it by the pair.
class VioConstraint {
 public:
  // An empty constraint, as the map creates one (`valid` 0).
  VioConstraint() = default;
  // A constraint carrying data (`valid` 1). The relative pose maps the older
  // key frame's frame into the newer one's: inverse(odometry pose of `to`) *
  // odometry pose of `from`.
  VioConstraint(const util::SE3 &relativePose, const Uncertainty &uncertainty)
      : valid(1), relativePose_(relativePose), uncertainty_(uncertainty) {}

  util::SE3 relativePose() const { return relativePose_; }
  Uncertainty uncertainty() const { return uncertainty_; }

  // Takes `valid` from the other and exchanges pose and uncertainty with it.
  void swap(VioConstraint &other) {
    valid = other.valid;
    std::swap(relativePose_, other.relativePose_);
    std::swap(uncertainty_, other.uncertainty_);
  }

  // The constraint carries data.
  std::uint32_t valid = 0;

 private:
  util::SE3 relativePose_;
  Uncertainty uncertainty_ = {};
};

// A link between two key frames found by loop closure or registration; the
// map stores it under `from`, then `to`.
struct LoopClosureLink {
  std::int32_t from = 0;
  std::int32_t to = 0;
  // All zero (not a rotation) until the component adding the link sets it.
  util::SE3 relativePose{Eigen::Vector3d::Zero(), Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0)};
  Uncertainty uncertainty = {};
  // Robust weight in [0, 1]; 1 = fully trusted.
  double weight = 1.0;
};

// Extra per-key-frame data; a key frame may have several.
struct KeyFrameAttachment {
  // Kinds: 1 a pose prior; the map optimisation also knows 2 and skips it.
  static constexpr std::uint32_t kPosePrior = 1;

  KeyFrameAttachment() = default;
  // A pose-prior attachment (kind 1) holding a copy of the prior.
  explicit KeyFrameAttachment(const odometry::PosePrior &prior)
      : kind(kPosePrior), posePrior(prior) {}

  const odometry::PosePrior *data() const { return &posePrior; }
  odometry::PosePrior *data() { return &posePrior; }

  std::uint32_t kind = 0;
  odometry::PosePrior posePrior;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_MAP_RECORDS_H_
