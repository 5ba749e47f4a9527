#ifndef ORVANDEL_API_OUTPUT_OUTPUT_PROCESSOR_IMPL_H_
#define ORVANDEL_API_OUTPUT_OUTPUT_PROCESSOR_IMPL_H_

// Delivery of outputs to the host: odometry outputs and mapper outputs each
// go into a bounded ring queue, and delivery threads call the host's
// callbacks. By default one thread, "allOutput", serves both kinds; with
// separate threads "vioOutput" and "mapperOutput" do.
//
// A full queue either drops its oldest item with a warning or makes the
// producer wait, as configured. The host's callbacks run without any lock of
// the processor held, so a callback may replace callbacks; replacing a
// callback from any other thread returns only once a call of the old one that
// is running has finished, so the host may then release what it referred to.
//
// Items still queued when the processor is destroyed are not delivered;
// mapper tasks that are not delivered still get their completion call, so no
// producer waits for them forever. The processor must not be destroyed by one
// of its own callbacks.
//
// A host callback that throws does not end the delivery thread (which would
// end the process): its exception is kept for the host, and from then on
// nothing more is handed to either callback. Outputs after it are dropped and
// mapper tasks completed as they come, so no producer waits for a slot and no
// flush for a delivery. An exception never taken is printed as a warning when
// the processor is destroyed.

#include <exception>
#include <memory>

#include "odometry/pipeline/output_processor.h"

namespace api {

class OutputDelivery : public OutputProcessor {
 public:
  // Returns once every odometry output added before the call has been handed
  // to the host's callback (or dropped: discarded by a full queue, or taken
  // while no callback was set). On a delivery thread it returns at once.
  virtual void flush() = 0;
  // The texts of addShutdownFailure so far, one a line, and forgets them;
  // empty when there were none.
  virtual std::string takeShutdownFailures() = 0;
  // The exception the first host callback that threw left, once; null when
  // none threw or it was taken already.
  virtual std::exception_ptr takeCallbackError() = 0;
};

// Throws std::invalid_argument naming the parameter when a capacity is below 1.
std::unique_ptr<OutputDelivery> createOutputProcessor(int vioCapacity, int mapperCapacity,
                                                      bool discardOldest, bool separateThreads);

}  // namespace api

#endif  // ORVANDEL_API_OUTPUT_OUTPUT_PROCESSOR_IMPL_H_
