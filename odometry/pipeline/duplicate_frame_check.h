#ifndef ORVANDEL_ODOMETRY_PIPELINE_DUPLICATE_FRAME_CHECK_H_
#define ORVANDEL_ODOMETRY_PIPELINE_DUPLICATE_FRAME_CHECK_H_

// Some camera sources deliver the same image twice. The back end asks this
// check about every frame set before tracking and skips one that repeats the
// frame set just before it, so a repeated image neither feeds the tracker nor
// adds a trail pose. Dropping is bounded in time: a frame set is always
// accepted once more than 0.1 s have passed since the last accepted one.

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

struct Parameters;

class DuplicateFrameCheck {
 public:
  virtual ~DuplicateFrameCheck() = default;

  // False when the frame set repeats the previous one (compared with the
  // frame set of the previous call, accepted or not): some camera's image
  // (the frame set's image slots, else its tracking frames) equals that
  // camera's previous image within `duplicateFrameTolerance`. A frame set
  // with neither is always accepted, and so is the first.
  virtual bool accept(const std::shared_ptr<tracker::FrameSet> &frameSet) = 0;

  // The parameters must outlive the check.
  static std::unique_ptr<DuplicateFrameCheck> create(const Parameters &parameters);
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_DUPLICATE_FRAME_CHECK_H_
