#ifndef ORVANDEL_ODOMETRY_PIPELINE_SLAM_H_
#define ORVANDEL_ODOMETRY_PIPELINE_SLAM_H_

// The mapping driver as the odometry's hand-over sees it, and the three
// records that pass between them: one key-frame candidate (`Input`), what one
// mapping step gives back (`Result`) and the handle through which a result is
// collected (`AsyncResult`). The mapping layer implements the driver; the
// records live here, below it, because the odometry fills and reads them.
//
// All three records are pooled and handed around by shared pointer. A pooled
// object keeps what its previous use left in it: whoever takes one fills it
// (the hand-over an Input, the mapping step a Result after `clear`), and
// `acquireAsyncResult` installs a fresh promise in every handle it hands out.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "odometry/pipeline/pose_prior.h"
#include "odometry/pipeline/tracker_control.h"
#include "util/allocator.h"
#include "util/point_cloud.h"

namespace tracker {
class FrameSet;
}
namespace reconstruction {
struct Mesh;
}

namespace slam {

class DebugPublisher;

class Slam {
 public:
  // One key-frame candidate. A freshly made Input is all zero.
  struct Input {
    struct PoseTrailEntry {
      // World-to-camera transform of the primary camera (odometry world),
      // 4x4 column-major.
      Eigen::Matrix4d pose = Eigen::Matrix4d::Zero();
      // Uncertainty of the motion from this trail pose to the next older one:
      // values 0-8 orientation, 9-17 position; all zero for the oldest entry.
      std::array<double, 18> uncertainty = {};
      double time = 0.0;
      std::int32_t frameNumber = 0;
    };

    std::shared_ptr<tracker::FrameSet> frameSet;
    // Copy of the candidate's tracker output. The depth of every feature is
    // the distance from its camera's centre to the odometry's 3-D point of the
    // track, or -1 when there is none.
    odometry::TrackerControl::Output trackerOutput;
    // Newest first: from the candidate frame back to the oldest trail pose.
    std::vector<PoseTrailEntry> poseTrail;
    // From buffered lidar samples; empty when there is none.
    util::PointCloud pointCloud;
    // Absolute pose prior at the candidate's time; `valid` is the present flag.
    odometry::PosePrior posePrior;
    // Absolute external poses are being fused by the odometry.
    bool externalPoseActive = false;
    std::int32_t frameNumber = 0;
  };

  // What one mapping step gives back. A fresh Result is zeroed.
  struct Result {
    struct MapPoint {
      std::int32_t id = 0;
      // The live feature track associated with the map point; -1 when none.
      std::int32_t trackId = -1;
      Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map coordinates
      // (index into `keyFrames`, index into that key frame's `observations`).
      std::vector<std::pair<std::int64_t, std::int64_t>> observations;
    };

    struct Observation {
      std::int64_t mapPointIndex = 0;  // index into `mapPoints`
      // The observation's first key point in normalised image coordinates.
      float x = 0.0f;
      float y = 0.0f;
    };

    struct KeyFrame {
      double time = 0.0;
      std::int32_t frameNumber = 0;
      // Inverse of the key frame's map pose, 4x4 column-major.
      Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
      std::vector<Observation> observations;
    };

    // Back to the state of a fresh Result; vectors keep their capacity.
    void clear();

    bool localized = false;
    std::vector<MapPoint> mapPoints;
    // The new key frame first, then up to four predecessors along the chain.
    std::vector<KeyFrame> keyFrames;
    // Latest mesh of the dense reconstruction; empty when it is off.
    std::shared_ptr<reconstruction::Mesh> mesh;
    // ICP between this key frame and the previous one refined the odometry
    // constraint.
    bool icpApplied = false;
  };

  // The handle of one submitted input. A freshly made one holds a promise and
  // an empty future; `acquireAsyncResult` gives it a fresh pair.
  struct AsyncResult {
    std::promise<std::shared_ptr<Result>> promise;
    std::future<std::shared_ptr<Result>> future;
  };

  virtual ~Slam() = default;
  // Queues (or, without a worker thread, runs) one candidate.
  virtual std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) = 0;
  // Stored for the mapping step made by the first input; null means none. A
  // later change does not reach a step that already exists.
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;

  // The three pools, named as the engine reports them, each starting empty:
  // "SLAM input store" (owned by the odometry's hand-over), "SLAM result
  // store" and "SLAM async result store" (owned by the driver).
  static std::unique_ptr<util::Allocator<Input>> makeInputStore();
  static std::unique_ptr<util::Allocator<Result>> makeResultStore();
  static std::unique_ptr<util::Allocator<AsyncResult>> makeAsyncResultStore();

  // A handle from the pool with a new promise and that promise's future, so a
  // handle reused from the pool never carries an old result.
  static std::shared_ptr<AsyncResult> acquireAsyncResult(util::Allocator<AsyncResult> &store);
};

}  // namespace slam

#endif  // ORVANDEL_ODOMETRY_PIPELINE_SLAM_H_
