#ifndef ORVANDEL_ODOMETRY_FILTER_IMU_SPIKE_REJECTOR_H_
#define ORVANDEL_ODOMETRY_FILTER_IMU_SPIKE_REJECTOR_H_

// Drops spikes from one stream of 3-axis IMU readings: readings that no
// motion of the device could have produced. Nothing is measured in the
// readings' units: what counts as far is measured against the stream's own
// usual change from one reading to the next, and against the readings
// around it.
//
// A reading jumps when it lies farther than kJumpFactor usual changes from
// the last released reading. Only a jump can be a spike; a stream that is
// rough by nature (vibration) has a large usual change, so that its roughness
// never jumps.
//
// A jump is judged by the readings on both sides of it. A sensor measures
// through a band-limited response, so a real change shows in the readings
// around it too: a shock, however violent, rises and falls over several
// readings, and a step stays. A run of at most kMaxSpikeLength readings is a
// spike when it lies far off the curve through the two readings before it and
// the two after it (a cubic in time): farther than kSpikeFactor times the
// bend those four readings show (how much the slope across the run differs
// from the slopes before and after it, over one sample interval), and than
// kSpikeFactor usual changes. The readings on both sides then agree on a
// signal that the run leaves and returns to within two readings, which the
// sensor's bandwidth does not allow; the run is dropped. A smooth peak is no
// spike, however high: the readings beside it rise and fall with it, and the
// slopes around it bend as far as the peak stands off the curve. What cannot
// be told apart from a spike is an event that the readings show on one or
// two samples only, with calm readings on both sides.
//
// A jump that is no spike is released, marked as a jump: only the camera can
// tell whether it was motion. Readings are released in arrival order.
// Readings that do not jump pass at once; a jump holds the stream back until
// the readings after it decide (at most kMaxSpikeLength + 2 readings).
//
// A released jump also opens an unsettled stretch, which lasts until the
// stream is calm again: kCalmReadings readings in a row that each change by
// at most kCalmFactor usual changes (as the stream changed before the jump:
// the jumps inflate the running estimate) and that lie near where the stream
// left: within kJumpFactor usual changes, plus one for every reading since,
// as the motion may have moved on meanwhile at about its usual change. An
// edge that a sensor's output filter smooths, a return over several
// readings, a decay: each reading of them is part of the stretch, not only
// those that jump. A level held far from where the stream left (a stuck
// sensor, or a real step) stays unsettled until the allowance for motion
// reaches it; a return to where the stream left ends the stretch.

#include <Eigen/Core>
#include <memory>

namespace odometry {

class ImuSpikeRejector {
 public:
  static constexpr int kMaxSpikeLength = 2;
  static constexpr double kJumpFactor = 20.0;
  // How far off the curve through its neighbours a spike lies, in units of
  // the bend they show (or of the usual change, when that is larger).
  static constexpr double kSpikeFactor = 6.0;
  // Readings whose changes set the first usual change; until then nothing
  // jumps.
  static constexpr int kWarmUpReadings = 16;
  // When an unsettled stretch ends (see above).
  static constexpr int kCalmReadings = 4;
  static constexpr double kCalmFactor = 4.0;

  struct Reading {
    double t = 0.0;
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
    // Farther than kJumpFactor usual changes from the reading before it.
    bool jump = false;
    // Inside the stretch from a jump until the stream is calm again; the
    // reading that ends the stretch is settled.
    bool unsettled = false;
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
