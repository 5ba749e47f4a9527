/*
 * Turns the counts of each visual update into a good or bad verdict and a four-state tracking
 * status. update classifies the step and pushes the verdict into a long and a short ring window,
 * each sized in visual-update frames. Leaving INIT or LOST needs a short window that is full
 * enough, a high enough good fraction and a time past the minimum init time. Once the long window
 * is more than half full, its mean chooses between TRACKING, DEGRADED and LOST. The accessors only
 * read the stored state and the last verdict.
 */
#include "odometry/pipeline/tracking_quality.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {
namespace {

// Fixed-capacity ring of 0/1 verdicts.
class VerdictWindow {
 public:
  explicit VerdictWindow(std::size_t capacity) : values_(capacity, 0.0f) {}

  void push(float value) {
    values_[write_] = value;
    // The write index wraps, and fill_ stops at capacity, so a full ring holds the latest
    // verdicts.
    write_ = (write_ + 1) % values_.size();
    if (fill_ < values_.size()) ++fill_;
  }
  std::size_t fill() const { return fill_; }
  std::size_t capacity() const { return values_.size(); }
  // Mean of the stored verdicts (single precision); 0 when empty.
  float ratio() const {
    if (fill_ == 0) return 0.0f;
    float sum = 0.0f;
    // Summing the first fill_ slots is correct: they are the written ones while filling, and all
    // slots once full.
    for (std::size_t i = 0; i < fill_; ++i) sum += values_[i];
    return sum / static_cast<float>(fill_);
  }

 private:
  std::vector<float> values_;
  std::size_t write_ = 0;
  std::size_t fill_ = 0;
};

// Frames in `seconds` of visual-update frames, at least 1.
std::size_t windowLength(const Parameters &parameters, float seconds) {
  // A non-positive frame rate falls back to 30. For example, 30 fps, stride 2 and 2.5 s give 37.5,
  // which truncates to 37 frames.
  const double rate = parameters.tracker.frameRate > 0.0 ? parameters.tracker.frameRate : 30.0;
  const double frames =
      rate / parameters.odometry.visualUpdateFrameStride * static_cast<double>(seconds);
  // Also a negative or NaN length becomes one frame.
  if (!(frames >= 1.0)) return 1;
  return static_cast<std::size_t>(frames);
}

class TrackingQualityEstimatorImpl final : public TrackingQualityEstimator {
 public:
  explicit TrackingQualityEstimatorImpl(const Parameters &parameters)
      : parameters_(&parameters),
        longWindow_(windowLength(parameters, parameters.odometry.qualityLongWindowSeconds)),
        shortWindow_(windowLength(parameters, parameters.odometry.qualityShortWindowSeconds)) {}

  int statusLabel() const override {
    switch (state_) {
      case INIT:
        return 0;
      case TRACKING:
      case DEGRADED:
        // DEGRADED reports the same label as TRACKING.
        return 2;
      case LOST:
        return 3;
    }
    util::fatal("invalid state %d", state_);
  }

  bool isTracking() const override { return state_ == TRACKING; }

  std::string qualityText() const override {
    switch (state_) {
      case INIT:
        return "INIT";
      case TRACKING:
        return "";
      case DEGRADED:
        return "DEGRADED";
      case LOST:
        return "LOST";
    }
    util::fatal("invalid state %d", state_);
  }

  void update(bool visualStationary, const Counts &counts, double t) override;
  bool lastUpdateGood() const override { return lastGood_; }

 private:
  const Parameters *parameters_;
  VerdictWindow longWindow_;
  VerdictWindow shortWindow_;
  int state_ = INIT;
  bool started_ = false;
  bool lastGood_ = false;
  double initEndTime_ = 0.0;
};

void TrackingQualityEstimatorImpl::update(bool visualStationary, const Counts &counts, double t) {
  const OdometryParameters &p = parameters_->odometry;
  const float processed = static_cast<float>(counts.processed);
  const float used = static_cast<float>(counts.used);
  // A stationary view is always good. Otherwise, for example, maxSuccessfulVisualUpdates 20 with
  // ratio 0.5 needs used ≥ 10, and processed 20 with failed ratio 0.3 needs fewer than 6 failures.
  // Zero processed updates is bad.
  const bool good = visualStationary || (used >= static_cast<float>(p.maxSuccessfulVisualUpdates) *
                                                     p.qualityGoodUpdateRatio &&
                                         processed * p.qualityMaxFailedRatio > processed - used);
  lastGood_ = good;
  if (!started_) {
    started_ = true;
    // Fixed by the first update only.
    initEndTime_ = t + static_cast<double>(p.qualityMinInitSeconds);
  }
  longWindow_.push(good ? 1.0f : 0.0f);
  shortWindow_.push(good ? 1.0f : 0.0f);

  const int entry = state_;
  if (entry != TRACKING) {
    const float threshold = entry == INIT ? p.qualityInitRatio : p.qualityRecoverRatio;
    const bool shortFull = static_cast<double>(shortWindow_.fill()) >=
                           static_cast<double>(shortWindow_.capacity()) * p.qualityShortWindowFill;
    // The comparison with initEndTime_ is strict, and it also applies when recovering from LOST or
    // DEGRADED.
    if (shortFull && shortWindow_.ratio() >= threshold && t > initEndTime_) {
      state_ = TRACKING;
    } else if (entry == INIT || entry == LOST) {
      // INIT and LOST stay put without promotion. DEGRADED falls through to the long-window test.
      return;
    }
  }
  if (2 * longWindow_.fill() > longWindow_.capacity()) {
    const float m = longWindow_.ratio();
    if (m < p.qualityLostRatio) {
      state_ = LOST;
    } else if (m < p.qualityDegradedRatio) {
      // If the step entered as INIT or LOST, a mean in the degraded band restores that entry
      // state, even if it was just promoted above.
      state_ = (entry == TRACKING || entry == DEGRADED) ? DEGRADED : entry;
    } else {
      state_ = TRACKING;
    }
  }
}

}  // namespace

std::unique_ptr<TrackingQualityEstimator> TrackingQualityEstimator::create(
    const Parameters &parameters) {
  // windowLength divides by this stride, so a stride below 1 is rejected here.
  if (parameters.odometry.visualUpdateFrameStride < 1) {
    throw std::invalid_argument("visualUpdateFrameStride must be at least 1, got " +
                                std::to_string(parameters.odometry.visualUpdateFrameStride));
  }
  return std::make_unique<TrackingQualityEstimatorImpl>(parameters);
}

}  // namespace odometry
