#ifndef ORVANDEL_ODOMETRY_PIPELINE_FRONT_END_H_
#define ORVANDEL_ODOMETRY_PIPELINE_FRONT_END_H_

// The low-latency front end (`useFrontEnd`). A back-end output comes only
// after the whole visual pipeline has run on its frame; the front end answers
// every frame and trigger as soon as the inertial data up to its time has
// arrived, by dead-reckoning from the newest back-end output with the raw IMU
// stream. Each new back-end output re-anchors the propagation: the samples
// after it are integrated again from the new state. With `frontEndTimeBlend`
// the jump this causes is spread over a short time instead of being taken at
// once, as long as it is shorter than `frontEndBlendParameter` metres.
//
// The control feeds it (every paired IMU sample, frames and triggers from the
// input threads, back-end outputs and the time offset from the odometry
// thread) and pops the finished outputs after each input call:
//
//   frontEnd->addImu(sample);                  // input thread
//   frontEnd->addBackEndOutput(output, full);  // odometry thread
//   frontEnd->addTrigger(t, tag);
//   odometry::Output out;
//   while (frontEnd->popOutput(out)) deliver(out);
//
// Outputs are delivered while the back end's outputs count as full (under
// the control's status rules) and for one more request after the first one
// that does not. Requests that cannot be answered are dropped with a
// warning; nothing is reported to the callers. Thread safe: an input lock
// guards the propagation, an output lock the ready outputs (taken in that
// order).
//
// create() throws std::invalid_argument for a `frontEndBlendTime` that is not
// positive while `frontEndTimeBlend` is on (the blend time divides by it).

#include <cstddef>
#include <memory>

#include "odometry/pipeline/imu_sample.h"
#include "odometry/pipeline/output.h"

namespace odometry {

struct FrameVisualization;
struct Parameters;

class FrontEnd {
 public:
  // The IMU buffer holds the samples newer than the last applied back-end
  // output. While no back-end output arrives it would grow without end; past
  // this many samples (over eight minutes at 200 Hz) the oldest are dropped
  // with the warning "dropping frontEndImuSamples", printed on the first drop
  // and on every kImuBufferCap-th after it.
  static constexpr std::size_t kImuBufferCap = 100000;

  virtual ~FrontEnd() = default;

  virtual void addImu(const ImuSample &sample) = 0;
  // `full`: the output counts for delivery under the control's status rules.
  virtual void addBackEndOutput(const Output &output, bool full) = 0;
  // Subtracted from the times of later frames (not triggers). Lock free.
  virtual void setTimeOffset(double offset) = 0;
  // A request at t - time offset; its drawing record, when given, goes with
  // the output answered at exactly that time.
  virtual void addFrame(double t, int tag, std::unique_ptr<FrameVisualization> visualization) = 0;
  virtual void addTrigger(double t, int tag) = 0;
  // Takes the oldest finished output; false when there is none.
  virtual bool popOutput(Output &out) = 0;

  // Keeps its own copy of the parameters.
  static std::unique_ptr<FrontEnd> create(const Parameters &parameters);
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_FRONT_END_H_
