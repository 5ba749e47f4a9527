#ifndef ORVANDEL_ODOMETRY_PIPELINE_IMU_SAMPLE_SYNC_H_
#define ORVANDEL_ODOMETRY_PIPELINE_IMU_SAMPLE_SYNC_H_

// Pairs the gyroscope and accelerometer streams into inertial samples. The
// gyroscope leads: every gyroscope reading becomes exactly one sample, in
// time order. The accelerometer follows: each sample takes the accelerometer
// reading nearest in time to its gyroscope reading (the earlier one on a
// tie), so one accelerometer reading may serve several samples and readings
// older than the last one before a gyroscope reading are dropped for good.
//
// Readings may arrive out of order and from different threads: both queues
// are time-ordered heaps, and the oldest gyroscope reading is paired only
// once `imuReorderSamples` of them are queued, two accelerometer readings are
// queued and the newest accelerometer reading is not older than it.
//
// A reading may carry the marks of the jump detector (jump, unsettled): they
// go with it into the sample that takes it, and those of an accelerometer
// reading dropped in the pairing into the next sample. A sample carries each
// jump once, although an accelerometer reading may serve several samples.

#include <Eigen/Core>
#include <memory>

#include "odometry/filter/imu_jump_detector.h"
#include "odometry/pipeline/imu_sample.h"

namespace odometry {

struct Parameters;

class ImuSampleSync {
 public:
  virtual ~ImuSampleSync() = default;
  using Marks = ImuJumpDetector::Marks;
  // Queues an accelerometer reading.
  virtual void addFollower(double time, const Eigen::Vector3d &value, Marks marks = Marks()) = 0;
  // Queues a gyroscope reading.
  virtual void addLeader(double time, const Eigen::Vector3d &value, Marks marks = Marks()) = 0;
  // Releases one paired sample when one is ready; false leaves `out` as it
  // was.
  virtual bool popSynced(ImuSample &out) = 0;

  // A queue that grows beyond 2 x `imuReorderSamples` + 500 readings prints
  // "Orvandel WARN: Long sample sync leader queue %zu" (or "follower") on
  // every reading; one that reaches `kQueueCap` readings also drops its
  // oldest, so a stream whose partner never arrives cannot exhaust memory.
  static constexpr std::size_t kQueueCap = 100000;

  // The parameters must outlive the pairing. Thread safe.
  static std::unique_ptr<ImuSampleSync> create(const Parameters &parameters);
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_IMU_SAMPLE_SYNC_H_
