#include "odometry/filter/imu_jump_detector.h"

#include <algorithm>

namespace odometry {
namespace {

// Weight of a new change in the running usual change, and the most a single
// change may count for, in usual changes: the estimate follows a stream that
// grows rougher within a few tens of readings, and one wild reading barely
// moves it. The usual interval between readings is averaged alike.
constexpr double kScaleRate = 1.0 / 32.0;
constexpr double kScaleCap = 4.0;
constexpr int kIntervalReadings = 32;

class ImuJumpDetectorImpl final : public ImuJumpDetector {
 public:
  explicit ImuJumpDetectorImpl(double minimumChange) : minimumChange_(minimumChange) {}

  Marks add(double t, const Eigen::Vector3d &value) override {
    Marks marks;
    if (!started_) {
      started_ = true;
      previousTime_ = t;
      previous_ = value;
      return marks;
    }
    const double dt = t - previousTime_;
    const bool gap = intervals_ > 0 && dt > kGapIntervals * interval_;
    if (dt > 0.0 && !gap) {
      intervals_ = std::min(intervals_ + 1, kIntervalReadings);
      interval_ += (dt - interval_) / intervals_;
    }
    const double change = (value - previous_).norm();
    previousTime_ = t;
    const Eigen::Vector3d before = previous_;
    previous_ = value;
    if (gap) {
      // Compared with nothing; a stretch under way goes on.
      calmReadings_ = 0;
      marks.unsettled = unsettled_;
      return marks;
    }
    marks.jump = warmedUp() && change > kJumpFactor * usualChange();
    marks.unsettled = settle(marks.jump, change, value, before);
    if (!marks.unsettled || change > usualChange_) learn(change);
    return marks;
  }

 private:
  double usualChange() const { return std::max(usualChange_, minimumChange_); }
  bool warmedUp() const { return changes_ >= kWarmUpReadings; }

  void learn(double change) {
    if (!warmedUp()) {
      ++changes_;
      usualChange_ += (change - usualChange_) / changes_;
    } else {
      usualChange_ += kScaleRate * (std::min(change, kScaleCap * usualChange()) - usualChange_);
    }
  }

  // Whether the reading lies inside an unsettled stretch: opens one at a
  // jump, ends it once the stream is calm again.
  bool settle(bool jump, double change, const Eigen::Vector3d &value,
              const Eigen::Vector3d &before) {
    if (jump && !unsettled_) {
      unsettled_ = true;
      anchor_ = before;
      anchorScale_ = usualChange();
      stretchReadings_ = 0;
      calmReadings_ = 0;
    }
    if (!unsettled_) return false;
    ++stretchReadings_;
    if (jump || change > kCalmFactor * anchorScale_) {
      calmReadings_ = 0;
      return true;
    }
    ++calmReadings_;
    const bool back = (value - anchor_).norm() <=
                      (kJumpFactor + static_cast<double>(stretchReadings_)) * anchorScale_;
    if (calmReadings_ >= kCalmReadings && back) unsettled_ = false;
    return unsettled_;
  }

  const double minimumChange_;
  bool started_ = false;
  double previousTime_ = 0.0;
  Eigen::Vector3d previous_ = Eigen::Vector3d::Zero();
  double interval_ = 0.0;
  int intervals_ = 0;
  int changes_ = 0;
  double usualChange_ = 0.0;
  // The unsettled stretch: where the stream left (the reading before its
  // jump) and its usual change then, readings since its jump, and the calm
  // readings in a row.
  bool unsettled_ = false;
  Eigen::Vector3d anchor_ = Eigen::Vector3d::Zero();
  double anchorScale_ = 0.0;
  int stretchReadings_ = 0;
  int calmReadings_ = 0;
};

}  // namespace

std::unique_ptr<ImuJumpDetector> ImuJumpDetector::create(double minimumChange) {
  return std::make_unique<ImuJumpDetectorImpl>(minimumChange);
}

}  // namespace odometry
