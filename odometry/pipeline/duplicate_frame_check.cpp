/*
 * Decides whether each incoming frame set repeats the one received just before it, and reports it
 * as a duplicate only within a short time window. It compares the two sets camera by camera: it
 * uses the image slots when slot 0 holds an image, and otherwise builds and compares the pyramids
 * of the tracking frames. State kept across calls is the previous frame set and the time of the
 * last accepted one.
 */
#include "odometry/pipeline/duplicate_frame_check.h"

#include <vector>

#include "parameters/parameters.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/image.h"
#include "tracker/image/image_functions.h"
#include "tracker/image/image_pyramid.h"

namespace odometry {
namespace {

// A repeat is dropped only within this time of the last accepted frame set.
constexpr double kMaxDropSeconds = 0.1;

class DuplicateFrameCheckImplementation final : public DuplicateFrameCheck {
 public:
  explicit DuplicateFrameCheckImplementation(const Parameters &parameters)
      : parameters_(&parameters),
        pyramidFactory_(tracker::ImagePyramid::Factory::build(parameters.tracker)) {}

  bool accept(const std::shared_ptr<tracker::FrameSet> &frameSet) override {
    bool differs = true;
    if (previous_) differs = differsFromPrevious(*frameSet);
    // The previous set is replaced even on rejection, so a run of repeats is compared pair by
    // pair, not against the last accepted set.
    previous_ = frameSet;
    const double t = frameSet->time;
    // With frames 1/30 s apart and the last acceptance at 0, a repeat at 0.1 gives 0.1 > 0.1,
    // which is false, so it is dropped. A repeat at 4/30 ≈ 0.133 is accepted.
    if (differs || t - lastAcceptedTime_ > kMaxDropSeconds) {
      lastAcceptedTime_ = t;
      return true;
    }
    return false;
  }

 private:
  bool differsFromPrevious(tracker::FrameSet &current) {
    if (current.images[0]) {
      for (std::size_t slot = 0; slot < current.images.size(); ++slot) {
        if (!previous_->images[slot] || !current.images[slot]) continue;
        // A single matching camera is enough to mark the whole set as a repeat.
        if (!current.images[slot]->differsFrom(*previous_->images[slot])) return false;
      }
      return true;
    }
    if (current.hasTrackingFrames()) {
      previous_->getTrackingFrames(previousFrames_);
      current.getTrackingFrames(currentFrames_);
      for (std::size_t i = 0; i < previousFrames_.size() && i < currentFrames_.size(); ++i) {
        tracker::Frame &before = *previousFrames_[i];
        tracker::Frame &now = *currentFrames_[i];
        // A frame without pixels cannot be compared.
        if (!before.image || !now.image) continue;
        // Pyramids are built on demand, so a frame only gets one when it has pixels to compare.
        before.ensurePyramid(*pyramidFactory_);
        now.ensurePyramid(*pyramidFactory_);
        if (!tracker::pyramidsDiffer(before.pyramid->partialLevels(), now.pyramid->partialLevels(),
                                     parameters_->tracker.duplicateFrameTolerance)) {
          return false;
        }
      }
    }
    // This is also reached when the set has no tracking frames, so such a set counts as differing.
    return true;
  }

  const Parameters *parameters_;
  std::shared_ptr<tracker::FrameSet> previous_;
  std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory_;
  double lastAcceptedTime_ = 0.0;
  std::vector<tracker::Frame *> previousFrames_;
  std::vector<tracker::Frame *> currentFrames_;
};

}  // namespace

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::create(const Parameters &parameters) {
  return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

}  // namespace odometry
