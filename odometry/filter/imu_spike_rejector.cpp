#include "odometry/filter/imu_spike_rejector.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "util/logging.h"

namespace odometry {
namespace {

// Weight of a new change in the running usual change, and the most a single
// change may count for, in usual changes: the estimate follows a stream that
// grows rougher within a few tens of readings, and one wild reading barely
// moves it.
constexpr double kScaleRate = 1.0 / 32.0;
constexpr double kScaleCap = 4.0;

// Every dropped spike is reported until this many, then every hundredth.
constexpr int kWarnedSpikes = 10;

class ImuSpikeRejectorImpl final : public ImuSpikeRejector {
 public:
  ImuSpikeRejectorImpl(const char *sensor, const char *unit, double minimumChange)
      : sensor_(sensor), unit_(unit), minimumChange_(minimumChange) {
    // A jump holds at most kMaxSpikeLength + 2 readings, and a caller that
    // pops after every reading finds at most one more released: with room
    // for those the stream needs no allocation once running.
    pending_.reserve(2 * (kMaxSpikeLength + 3));
    released_.reserve(2 * (kMaxSpikeLength + 3));
  }

  void add(double t, const Eigen::Vector3d &value) override {
    Reading reading;
    reading.t = t;
    reading.value = value;
    pending_.push_back(reading);
    decide();
  }

  bool pop(Reading &out) override {
    if (nextReleased_ == released_.size()) return false;
    out = released_[nextReleased_++];
    if (nextReleased_ == released_.size()) {
      released_.clear();
      nextReleased_ = 0;
    }
    return true;
  }

  int droppedCount() const override { return dropped_; }

 private:
  double usualChange() const { return std::max(usualChange_, minimumChange_); }
  bool warmedUp() const { return changes_ >= kWarmUpReadings; }
  double distance(const Reading &r) const { return (r.value - before_[1].value).norm(); }
  bool jumps(const Reading &r) const {
    return warmedUp() && distance(r) > kJumpFactor * usualChange();
  }

  // Releases or drops pending readings while the readings at hand decide.
  void decide() {
    while (!pending_.empty()) {
      if (history_ < 2 || !jumps(pending_.front())) {
        release(false);
        continue;
      }
      // The front jumps: a spike of `length` readings needs the two readings
      // after it to be judged; the shortest spike goes first.
      bool dropped = false;
      for (std::size_t length = 1; length <= kMaxSpikeLength; ++length) {
        if (pending_.size() < length + 2) return;  // later readings decide
        if (isSpike(length)) {
          drop(length);
          dropped = true;
          break;
        }
      }
      if (!dropped) release(true);
    }
  }

  // Whether the first `length` pending readings lie farther off the cubic
  // through the two released readings before them and the two pending ones
  // after them than kSpikeFactor times the bend of those four (or the usual
  // change). Times that do not increase are replaced by the readings'
  // positions in the stream.
  bool isSpike(std::size_t length) {
    const std::size_t count = length + 4;
    double t[kMaxSpikeLength + 4];
    const Eigen::Vector3d *x[kMaxSpikeLength + 4];
    for (std::size_t i = 0; i < count; ++i) {
      const Reading &r = i < 2 ? before_[i] : pending_[i - 2];
      t[i] = r.t;
      x[i] = &r.value;
    }
    bool increasing = true;
    for (std::size_t i = 1; i < count; ++i) increasing = increasing && t[i] > t[i - 1];
    if (!increasing) {
      for (std::size_t i = 0; i < count; ++i) t[i] = static_cast<double>(i);
    }
    // The four neighbours: two before the run, two after it.
    const std::size_t n[4] = {0, 1, count - 2, count - 1};
    const Eigen::Vector3d before = (*x[1] - *x[0]) / (t[1] - t[0]);
    const Eigen::Vector3d across = (*x[n[2]] - *x[1]) / (t[n[2]] - t[1]);
    const Eigen::Vector3d after = (*x[n[3]] - *x[n[2]]) / (t[n[3]] - t[n[2]]);
    const double interval = (t[n[2]] - t[1]) / static_cast<double>(length + 1);
    const double bend = interval * std::max({(across - before).norm(), (after - across).norm(),
                                             (after - before).norm()});
    scale_ = std::max(usualChange(), bend);
    offCurve_ = std::numeric_limits<double>::infinity();
    for (std::size_t k = 2; k < 2 + length; ++k) {
      Eigen::Vector3d curve = Eigen::Vector3d::Zero();
      for (std::size_t i = 0; i < 4; ++i) {
        double weight = 1.0;
        for (std::size_t j = 0; j < 4; ++j) {
          if (j != i) weight *= (t[k] - t[n[j]]) / (t[n[i]] - t[n[j]]);
        }
        curve += weight * *x[n[i]];
      }
      offCurve_ = std::min(offCurve_, (*x[k] - curve).norm());
    }
    return offCurve_ > kSpikeFactor * scale_;
  }

  void release(bool jump) {
    Reading reading = pending_.front();
    pending_.erase(pending_.begin());
    reading.jump = jump;
    reading.unsettled = settle(reading);
    // The readings of an unsettled stretch may only raise the usual change:
    // a stuck sensor's constant level would shrink it until the motion after
    // it jumps at every reading, while a stream that stays unsettled must
    // still learn how much it changes.
    const double change = history_ > 0 ? distance(reading) : 0.0;
    if (history_ > 0 && (!reading.unsettled || change > usualChange_)) {
      if (!warmedUp()) {
        ++changes_;
        usualChange_ += (change - usualChange_) / changes_;
      } else {
        usualChange_ += kScaleRate * (std::min(change, kScaleCap * usualChange()) - usualChange_);
      }
    }
    before_[0] = before_[1];
    before_[1] = reading;
    history_ = std::min(history_ + 1, 2);
    released_.push_back(reading);
  }

  // Whether `reading`, about to be released, lies inside an unsettled
  // stretch: opens one at a jump, ends it once the stream is calm again.
  bool settle(const Reading &reading) {
    if (reading.jump && !unsettled_ && history_ > 0) {
      unsettled_ = true;
      anchor_ = before_[1].value;
      anchorScale_ = usualChange();
      stretchReadings_ = 0;
      calmReadings_ = 0;
    }
    if (!unsettled_) return false;
    ++stretchReadings_;
    const bool calm = !reading.jump && distance(reading) <= kCalmFactor * anchorScale_;
    if (!calm) {
      calmReadings_ = 0;
      return true;
    }
    ++calmReadings_;
    const bool back = (reading.value - anchor_).norm() <=
                      (kJumpFactor + static_cast<double>(stretchReadings_)) * anchorScale_;
    if (calmReadings_ >= kCalmReadings && back) unsettled_ = false;
    return unsettled_;
  }

  void drop(std::size_t length) {
    const double t = pending_.front().t;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    dropped_ += static_cast<int>(length);
    ++spikes_;
    if (spikes_ <= kWarnedSpikes || spikes_ % 100 == 0) {
      util::warn(
          "Dropped %zu %s reading%s at %.3f s: a spike %.3g %s off the readings on both sides "
          "(which bend by %.3g %s there; %d readings dropped so far)\n",
          length, sensor_, length == 1 ? "" : "s", t, offCurve_, unit_, scale_, unit_, dropped_);
    }
  }

  const char *const sensor_;
  const char *const unit_;
  const double minimumChange_;
  // Vectors, not deques: a deque allocates and frees a block every few
  // readings of a steady stream.
  std::vector<Reading> pending_;
  std::vector<Reading> released_;
  std::size_t nextReleased_ = 0;  // the oldest of released_ not yet popped
  // The last two released readings, the newer second; history_ of them are
  // set.
  Reading before_[2];
  int history_ = 0;
  // Of the last spike test: how far off the curve, and the bend it allowed.
  double offCurve_ = 0.0;
  double scale_ = 0.0;
  int changes_ = 0;
  double usualChange_ = 0.0;
  int dropped_ = 0;
  int spikes_ = 0;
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

std::unique_ptr<ImuSpikeRejector> ImuSpikeRejector::create(const char *sensor, const char *unit,
                                                           double minimumChange) {
  return std::make_unique<ImuSpikeRejectorImpl>(sensor, unit, minimumChange);
}

}  // namespace odometry
