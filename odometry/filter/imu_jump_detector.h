#ifndef ORVANDEL_ODOMETRY_FILTER_IMU_JUMP_DETECTOR_H_
#define ORVANDEL_ODOMETRY_FILTER_IMU_JUMP_DETECTOR_H_

// Marks the readings of one stream of 3-axis IMU readings (gyroscope or
// accelerometer) that jump far beyond the stream's usual change, and the
// stretch that follows until the stream is calm again. Nothing is measured
// in the readings' units: what counts as far is measured against the
// stream's own usual change from one reading to the next.
//
// A reading jumps when it lies farther than kJumpFactor usual changes from
// the reading before it. A stream that is rough by nature (vibration) has a
// large usual change, so that its roughness never jumps. A jump may be a
// faulty sensor or a violent but genuine motion (a shock, a hard stop, a
// turn that starts at once): the readings alone cannot tell, even a jump of
// one reading that comes straight back (a stop within one reading reads
// so). Nothing is dropped; the marks go to the back end, which asks the
// camera.
//
// A jump opens an unsettled stretch, which lasts until the stream is calm
// again: kCalmReadings readings in a row that each change by at most
// kCalmFactor usual changes (as the stream changed before the jump: the
// jumps inflate the running estimate) and that lie near where the stream
// left: within kJumpFactor usual changes, plus one for every reading since,
// as the motion may have moved on meanwhile at about its usual change. An
// edge that a sensor's output filter smooths, a return over several
// readings, a decay: each reading of them is part of the stretch, not only
// those that jump. A level held far from where the stream left (a stuck
// sensor, or a real step) stays unsettled until the allowance for motion
// reaches it; a return to where the stream left ends the stretch. The
// readings of a stretch may only raise the usual change: a stuck sensor's
// constant level would otherwise shrink it until the motion after it jumps
// at every reading.
//
// A reading after a gap in the stream (more than kGapIntervals of its usual
// interval since the reading before) is compared with nothing: the motion may
// have changed in any way meanwhile, and a gap is no fault of the readings.

#include <Eigen/Core>
#include <memory>

namespace odometry {

class ImuJumpDetector {
 public:
  static constexpr double kJumpFactor = 20.0;
  // Readings whose changes set the first usual change; until then nothing
  // jumps.
  static constexpr int kWarmUpReadings = 16;
  // When an unsettled stretch ends (see above).
  static constexpr int kCalmReadings = 4;
  static constexpr double kCalmFactor = 4.0;
  static constexpr double kGapIntervals = 5.0;

  struct Marks {
    // Farther than kJumpFactor usual changes from the reading before it.
    bool jump = false;
    // Inside the stretch from a jump until the stream is calm again; the
    // reading that ends the stretch is settled.
    bool unsettled = false;
  };

  // `minimumChange` is the smallest usual change assumed (in the readings'
  // units): a stream that does not change at all (a simulated one at rest)
  // would make every later difference a jump.
  static std::unique_ptr<ImuJumpDetector> create(double minimumChange);
  virtual ~ImuJumpDetector() = default;
  // The marks of the next reading, which must be finite. Readings come in
  // the stream's order.
  virtual Marks add(double t, const Eigen::Vector3d &value) = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_IMU_JUMP_DETECTOR_H_
