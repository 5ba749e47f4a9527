#ifndef ORVANDEL_ODOMETRY_PIPELINE_BACK_END_H_
#define ORVANDEL_ODOMETRY_PIPELINE_BACK_END_H_

// The part of the odometry that owns the estimator. The control creates one
// back end, hands it every synchronised step on the odometry thread, asks it
// for outputs (frame outputs while stepping, trigger outputs on request) and
// replaces it by a fresh one on a reset. What survives a reset travels in
// SessionResources: the output-list pools, the output processor, the
// debug-receiver slot and the mapping hand-over's factory and store.
//
// The filter back end runs an extended Kalman filter over the inertial state
// and a trail of camera poses, corrected by feature tracks; see
// filter_session.h for its per-step order. The key-frame back end
// (`useKeyFrameBackEnd`, key_frame_session.h) leaves the estimation to a
// key-frame engine handed down from outside.
//
// Quaternions are (w, x, y, z) and map world into IMU coordinates.

#include <Eigen/Core>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "odometry/pipeline/output.h"
#include "odometry/pipeline/sample_sync.h"
#include "odometry/pipeline/slam_handler.h"
#include "odometry/pipeline/synced_sample.h"
#include "util/allocator.h"

namespace api {
class OutputProcessor;
}

namespace odometry {

class DebugAPI;
class EKF;
struct ImuFaults;
struct Parameters;

class BackEndBase {
 public:
  virtual ~BackEndBase() = default;
  virtual void lockBiases() = 0;
  virtual void conditionOnLastPose() = 0;
  // `debugApi` points at the caller's receiver pointer, which the back end
  // reads again later (null pointer, or a slot holding null: none).
  virtual void connectDebugAPI(DebugAPI **debugApi) = 0;
  virtual std::string statusString() = 0;
};

// What a back end chain keeps across resets.
struct SessionResources {
  SessionResources(const Parameters &parameters, api::OutputProcessor *outputProcessor,
                   SlamHandlerFactory slamHandlerFactory);

  const Parameters *parameters;
  api::OutputProcessor *outputProcessor;
  DebugAPI **debugApi = nullptr;
  // Feature lists of outputs, pool "session point cloud".
  util::Allocator<std::vector<PointFeature>> pointListPool;
  // Makes the mapping hand-over; empty when none was handed down.
  SlamHandlerFactory slamHandlerFactory;
  // The mapping hand-over's own store that outlives a reset (its pool of
  // key-frame inputs, "SLAM input store"); the hand-over fills it.
  std::shared_ptr<void> slamInputStore;
  // What the filter back end knows of faulty IMU readings (imu_faults.h):
  // kept over every reset; made by the first back end that needs it.
  std::shared_ptr<ImuFaults> imuFaults;

  DebugAPI *connectedDebugApi() const { return debugApi ? *debugApi : nullptr; }
};

class BackEnd : public BackEndBase {
 public:
  // One step. Returns 0 when no output was produced, 1 when `out` holds a
  // new frame output, 2 when in addition the mapping hand-over took the frame
  // as a key-frame candidate.
  virtual int processSample(SyncedSample &sample, Output &out) = 0;
  virtual void addPoseSample(const SampleSync::PoseSample &sample) = 0;
  // Fills `out` for time t; with `interpolate`, a t inside the pose trail
  // gets the pose interpolated between the trail poses around it.
  virtual void fillOutput(double t, Output &out, bool interpolate) = 0;
  // False for a back end that cannot tell the pose at an arbitrary time: its
  // fillOutput leaves the output as it was, and the control then delivers
  // no trigger output.
  virtual bool answersTriggers() const { return true; }
  // True once the estimate has diverged (a state that is not finite, or a
  // speed or bias beyond a physical bound): the back end has reported it
  // with a lost-tracking output and must be replaced, keeping the last good
  // pose (storedPosition, orientation).
  virtual bool diverged() const { return false; }
  // True while the back end holds tracking back although the camera tracks
  // (a faulty IMU it waits to trust again): its outputs say it does not
  // track (lost when it found the fault), yet it is no start that failed and
  // no loss a reset would mend.
  virtual bool holdsTrackingForImu() const { return false; }
  // Applied at the first step (position and heading) and once more, by
  // translation, when tracking first succeeds.
  virtual void setInitialPose(const Eigen::Vector3d &position,
                              const Eigen::Vector4d &orientation) = 0;
  // The time of the last step; false before the first.
  virtual bool latestPoseTime(double &t) const = 0;
  virtual double timeShift() const = 0;
  // The position set by setInitialPose, later the filter position at the last
  // frame with good tracking (filter coordinates).
  virtual Eigen::Vector3d storedPosition() const = 0;
  virtual Eigen::Vector4d orientation() const = 0;
  virtual Eigen::MatrixXd covariance() const = 0;
  virtual int pointBlockStart() const = 0;
  // The inertial state of the output filter (output coordinates).
  virtual void outputInertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const = 0;

  // Hands the resources over to the next back end of the chain (reset).
  virtual std::unique_ptr<SessionResources> takeResources() = 0;

  // A filter back end with new resources. Throws std::invalid_argument, naming
  // the key, for settings it cannot run with (see filter_session.h). With
  // `useKeyFrameBackEnd` the key-frame back end, which needs a key-frame engine
  // that is not handed down here: that throws (key_frame_session.h; tests and
  // hosts with an engine use createKeyFrameBackEnd).
  static std::unique_ptr<BackEnd> create(const Parameters &parameters,
                                         api::OutputProcessor *outputProcessor,
                                         SlamHandlerFactory slamHandlerFactory = {});
  // A fresh back end of the same kind on the previous one's resources (or
  // key-frame state); the previous one is destroyed after the new one is built. A debug receiver
  // connected to the previous one is connected to the new one.
  static std::unique_ptr<BackEnd> recreate(const Parameters &parameters,
                                           std::unique_ptr<BackEnd> previous);
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_BACK_END_H_
