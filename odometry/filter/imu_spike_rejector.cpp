#include "odometry/filter/imu_spike_rejector.h"

#include <algorithm>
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
    pending_.reserve(kMaxSpikeLength + 2);
    released_.reserve(kMaxSpikeLength + 2);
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
  double distance(const Reading &r) const { return (r.value - last_).norm(); }
  bool jumps(const Reading &r) const {
    return warmedUp() && distance(r) > kJumpFactor * usualChange();
  }

  // Releases or drops pending readings while the readings at hand decide.
  void decide() {
    while (!pending_.empty()) {
      if (!hasLast_ || !jumps(pending_.front())) {
        release(false);
        continue;
      }
      // The front jumps: find the first reading after it that does not.
      constexpr std::size_t longest = kMaxSpikeLength;
      std::size_t end = 1;
      while (end < pending_.size() && end <= longest && jumps(pending_[end])) ++end;
      if (end > longest) {
        release(true);  // too long for a spike
      } else if (end == pending_.size()) {
        return;  // the next reading decides
      } else if (returns(end)) {
        drop(end);
      } else {
        release(true);
      }
    }
  }

  // Whether the reading after the first `length` pending ones lies several
  // times nearer to the last accepted reading than each of them.
  bool returns(std::size_t length) const {
    double nearest = distance(pending_[0]);
    for (std::size_t i = 1; i < length; ++i) nearest = std::min(nearest, distance(pending_[i]));
    return kReturnFactor * distance(pending_[length]) < nearest;
  }

  void release(bool jump) {
    Reading reading = pending_.front();
    pending_.erase(pending_.begin());
    reading.jump = jump;
    if (hasLast_) {
      const double change = distance(reading);
      if (!warmedUp()) {
        ++changes_;
        usualChange_ += (change - usualChange_) / changes_;
      } else {
        usualChange_ += kScaleRate * (std::min(change, kScaleCap * usualChange()) - usualChange_);
      }
    }
    last_ = reading.value;
    hasLast_ = true;
    released_.push_back(reading);
  }

  void drop(std::size_t length) {
    double farthest = 0.0;
    for (std::size_t i = 0; i < length; ++i) farthest = std::max(farthest, distance(pending_[i]));
    const double t = pending_.front().t;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    dropped_ += static_cast<int>(length);
    ++spikes_;
    if (spikes_ <= kWarnedSpikes || spikes_ % 100 == 0) {
      util::warn(
          "Dropped %zu %s reading%s at %.3f s: a spike %.3g %s away from the readings around it "
          "(whose usual change is %.3g %s; %d readings dropped so far)\n",
          length, sensor_, length == 1 ? "" : "s", t, farthest, unit_, usualChange(), unit_,
          dropped_);
    }
  }

  const char *const sensor_;
  const char *const unit_;
  const double minimumChange_;
  // Vectors, not deques: they keep their few readings' room, where a deque
  // frees and allocates a block every dozen readings (an IMU stream is fed
  // hundreds of times a second, and the steady state allocates nothing).
  // Pending readings are at most kMaxSpikeLength + 1; released ones are
  // taken from nextReleased_ on and cleared once all are taken.
  std::vector<Reading> pending_;
  std::vector<Reading> released_;
  std::size_t nextReleased_ = 0;
  Eigen::Vector3d last_ = Eigen::Vector3d::Zero();
  bool hasLast_ = false;
  int changes_ = 0;
  double usualChange_ = 0.0;
  int dropped_ = 0;
  int spikes_ = 0;
};

}  // namespace

std::unique_ptr<ImuSpikeRejector> ImuSpikeRejector::create(const char *sensor, const char *unit,
                                                           double minimumChange) {
  return std::make_unique<ImuSpikeRejectorImpl>(sensor, unit, minimumChange);
}

}  // namespace odometry
