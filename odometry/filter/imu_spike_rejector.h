#ifndef ORVANDEL_ODOMETRY_FILTER_IMU_SPIKE_REJECTOR_H_
#define ORVANDEL_ODOMETRY_FILTER_IMU_SPIKE_REJECTOR_H_

// Drops spikes from one stream of 3-axis IMU readings without a threshold in
// the readings' units: what counts as far is measured against the stream's
// own usual change from one reading to the next.
//
// A reading jumps when it lies farther than kJumpFactor usual changes from the
// last accepted reading. A run of at most kMaxSpikeLength jumping readings
// after which the stream returns near where it was (the reading after the run
// lies within the usual range of the last accepted one, and several times
// nearer to it than the run) is a spike: the run is dropped. No motion of a
// device does that: a real change, however fast, does not come back in the
// next reading or two from a far excursion; and a stream that is rough by
// nature (vibration) has a large usual change, so that its roughness never
// jumps. A jump that persists is released, marked as a jump: only the camera
// can tell whether it was motion.
//
// Readings are released in arrival order. Readings that do not jump pass at
// once; a jump holds the stream back until the readings after it decide (at
// most kMaxSpikeLength readings).

#include <Eigen/Core>
#include <memory>

namespace odometry {

class ImuSpikeRejector {
 public:
  static constexpr int kMaxSpikeLength = 2;
  static constexpr double kJumpFactor = 20.0;
  // The reading after a spike lies at least this many times nearer to the
  // last accepted reading than every reading of the spike.
  static constexpr double kReturnFactor = 4.0;
  // Readings whose changes set the first usual change; until then nothing
  // jumps.
  static constexpr int kWarmUpReadings = 16;

  struct Reading {
    double t = 0.0;
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
    // Farther than kJumpFactor usual changes from the reading before it.
    bool jump = false;
  };

  // `sensor` names the stream in the warnings ("gyroscope"), `unit` its unit.
  // `minimumChange` is the smallest usual change assumed (in the readings'
  // units): a stream that does not change at all (a simulated one at rest)
  // would make every later difference a jump.
  static std::unique_ptr<ImuSpikeRejector> create(const char *sensor, const char *unit,
                                                  double minimumChange);
  virtual ~ImuSpikeRejector() = default;
  // Offers one finite reading. Dropped spikes are reported with a warning.
  virtual void add(double t, const Eigen::Vector3d &value) = 0;
  // The oldest released reading; false when there is none.
  virtual bool pop(Reading &out) = 0;
  // Readings dropped so far.
  virtual int droppedCount() const = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_IMU_SPIKE_REJECTOR_H_
