#ifndef ORVANDEL_ODOMETRY_PIPELINE_SAMPLE_SYNC_H_
#define ORVANDEL_ODOMETRY_PIPELINE_SAMPLE_SYNC_H_

// The synchroniser of the odometry's timed inputs. Paired inertial samples,
// frame sets, GNSS, altitude, VPS and lidar samples, external poses and
// output triggers go into bounded queues under one mutex; one step
// (SyncedSample) is released per inertial sample, in inertial time order,
// carrying the frame set whose time lies between it and the next sample (the
// back end carries the filter on to the frame's own time) and the auxiliary
// samples of the time windows ending at it. A sample is held back until the
// frames up to its time have arrived, so that a frame is never processed
// after later inertial data.
//
// What is released, and with what, depends only on the inputs and their
// order, never on when the worker looks: the same inputs give the same steps
// with the worker and without it.
//
// Each released step goes to the callback, on the "vio" worker thread
// (`vioThread`) or, without it, on the thread that adds inertial samples or
// posts a task. Overload is never reported to the caller: full queues drop
// their oldest entries with a warning naming the queue.

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "odometry/pipeline/imu_sample.h"
#include "odometry/pipeline/synced_sample.h"
#include "orvandel/types.h"

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

struct Parameters;

class SampleSync {
 public:
  // An external pose measurement given by the application. The synchroniser
  // only orders it by time; the back end interprets it.
  struct PoseSample {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();  // w, x, y, z
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0.0;
  };

  // A request for one extra output at `time`, labelled with `tag`.
  struct Trigger {
    double time = 0.0;
    std::int32_t tag = 0;
  };

  // Processes one released step with the pose samples and triggers that
  // became due with it; returns true once outputs have started (triggers are
  // released only from then on).
  using Callback = std::function<bool(SyncedSample &, const std::vector<PoseSample> &,
                                      const std::vector<Trigger> &)>;

  // Stops and joins the worker; whatever is still queued, and a pending task,
  // is discarded. A caller blocked in runOnWorker(wait = true) is released.
  virtual ~SampleSync() = default;

  // Frame sets: the set's time is moved onto the IMU clock by the configured
  // `timeShift` (a constant: the estimated shift is the filter's) and its
  // frame number set to the count of frame sets accepted before it. A set
  // with exactly the time of the previous one is discarded. With
  // `blockingReplay` (and the worker) a full queue makes the call wait while
  // the worker can make progress; when the worker waits for IMU samples
  // (frames ahead of the IMU) the set is queued beyond the limit instead, up
  // to kBlockingFrameCapFactor times it, so that one thread may feed both.
  //
  // An exception thrown by a step on the worker (a host front end breaking
  // its contract, for one) stops the worker instead of the process; this
  // and every later addFrame and addImu rethrow it on the caller's thread.
  // Without a worker a step's exception reaches the caller directly.
  virtual void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
  virtual void addImu(const ImuSample &sample) = 0;
  virtual void addGnss(double time, const Eigen::Vector3d &enuPosition,
                       const Eigen::Matrix3d &covariance) = 0;
  virtual void addLidar(const std::shared_ptr<util::LidarSample> &sample) = 0;
  virtual void addAltitude(double time, float value) = 0;
  // The VPS time is shifted by the time offset when it is matched to a frame
  // (on the odometry thread).
  virtual void addVps(double time, const std::vector<orvandel::CameraRayTo3DMatch> &matches) = 0;
  virtual void addTrigger(double time, int tag) = 0;
  virtual void addPoseSample(const PoseSample &sample) = 0;
  // The camera-to-IMU time shift (estimated plus configured), subtracted
  // from VPS times; set on the odometry thread.
  virtual void setTimeOffset(double offset) = 0;
  // Runs `task` on the odometry thread before the next step, holding the
  // synchroniser's mutex (so it must not call the synchroniser). One task
  // is pending at a time; a second caller waits its turn. Without a worker
  // the calling thread runs it (and every step that is ready). With `wait`
  // the call returns once the task has run; called from the worker itself,
  // the task runs at once instead of waiting for the thread to reach it.
  virtual void runOnWorker(std::function<void()> task, bool wait) = 0;

  // Queues that the configuration leaves unbounded (a limit of 0) are capped
  // at this many entries, dropping their oldest with the queue's warning; so
  // is the inertial queue.
  static constexpr std::size_t kUnboundedQueueCap = 100000;
  // A frame queue without a configured limit holds at most this many frame
  // sets (their images are large).
  static constexpr std::size_t kUnboundedFrameCap = 1000;
  // With `blockingReplay`, frames that arrive ahead of the IMU samples of
  // their time are queued beyond the limit up to this many times it.
  static constexpr std::size_t kBlockingFrameCapFactor = 10;

  // The parameters must outlive the synchroniser. With `vioThread` the worker
  // starts before this returns.
  static std::unique_ptr<SampleSync> create(const Parameters &parameters, Callback callback);
};

// Frame rate over the last 15 times: (count - 1) / (newest - oldest).
class RateEstimator {
 public:
  void addSample(double time);
  // 0 with fewer than two times or no positive span.
  float rate() const;

 private:
  static constexpr int kSize = 15;
  double times_[kSize] = {};
  int write_ = 0;
  int count_ = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_SAMPLE_SYNC_H_
