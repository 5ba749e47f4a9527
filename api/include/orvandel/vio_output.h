#ifndef ORVANDEL_VIO_OUTPUT_H_
#define ORVANDEL_VIO_OUTPUT_H_

// The odometry result for one frame or trigger, as the host receives it.
//
// This is the base every output record derives from; the records of the
// engine override `asJson`. Outputs are handed around as shared pointers to
// const: once delivered, a record is only read, from any thread.

#include <string>

namespace orvandel {

class VioOutput {
 public:
  virtual ~VioOutput() = default;

  // The output as one line of compact JSON text, without a trailing newline;
  // empty for the base.
  virtual std::string asJson() const { return std::string(); }
};

}  // namespace orvandel

#endif  // ORVANDEL_VIO_OUTPUT_H_
