#include "odometry/pipeline/imu_sample_sync.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <queue>
#include <vector>

#include "parameters/parameters.h"
#include "util/logging.h"

namespace odometry {
namespace {

struct Reading {
  double time = 0.0;
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
  ImuSampleSync::Marks marks;
  // A sample took it: it carried its marks (its jump no more).
  bool taken = false;
};

struct Later {
  bool operator()(const Reading &a, const Reading &b) const { return a.time > b.time; }
};

// A min-heap of readings by time that remembers the newest time seen since it
// was last empty. Dropping the oldest at the cap keeps the heap order.
class ReadingQueue {
 public:
  explicit ReadingQueue(const char *name) : name_(name) {}

  void add(double time, const Eigen::Vector3d &value, ImuSampleSync::Marks marks,
           std::size_t warnAbove) {
    newestTime_ = heap_.empty() ? time : std::max(newestTime_, time);
    if (heap_.size() >= ImuSampleSync::kQueueCap) heap_.pop();
    heap_.push({time, value, marks});
    if (heap_.size() > warnAbove) {
      util::warn("Long sample sync %s queue %zu\n", name_, heap_.size());
    }
  }

  std::size_t size() const { return heap_.size(); }
  const Reading &oldest() const { return heap_.top(); }
  Reading pop() {
    Reading r = heap_.top();
    heap_.pop();
    return r;
  }
  void push(const Reading &r) { heap_.push(r); }
  double newestTime() const { return newestTime_; }

 private:
  const char *name_;
  std::priority_queue<Reading, std::vector<Reading>, Later> heap_;
  double newestTime_ = 0.0;
};

class ImuSampleSyncImplementation final : public ImuSampleSync {
 public:
  explicit ImuSampleSyncImplementation(const Parameters &parameters)
      : parameters_(parameters.odometry) {}

  void addFollower(double time, const Eigen::Vector3d &value, Marks marks) override {
    std::lock_guard<std::mutex> lock(mutex_);
    followers_.add(time, value, marks, warnThreshold());
  }

  void addLeader(double time, const Eigen::Vector3d &value, Marks marks) override {
    std::lock_guard<std::mutex> lock(mutex_);
    leaders_.add(time, value, marks, warnThreshold());
  }

  bool popSynced(ImuSample &out) override;

 private:
  std::size_t warnThreshold() const { return 2 * std::size_t{parameters_.imuReorderSamples} + 500; }

  const OdometryParameters &parameters_;
  // The marks of accelerometer readings dropped since the last sample.
  Marks droppedMarks_;
  ReadingQueue leaders_{"leader"};
  ReadingQueue followers_{"follower"};
  std::mutex mutex_;
};

bool ImuSampleSyncImplementation::popSynced(ImuSample &out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (leaders_.size() < std::size_t{parameters_.imuReorderSamples} || leaders_.size() == 0 ||
      followers_.size() < 2 || leaders_.oldest().time > followers_.newestTime()) {
    return false;
  }
  const Reading leader = leaders_.pop();
  // A reading dropped before any sample took it hands its marks on.
  const auto drop = [this](const Reading &r) {
    if (r.taken) return;
    droppedMarks_.jump = droppedMarks_.jump || r.marks.jump;
    droppedMarks_.unsettled = droppedMarks_.unsettled || r.marks.unsettled;
  };
  // Walk the followers from the oldest: drop those before the leader as long
  // as a newer one before it remains, then take the nearer of the last one
  // before the leader and the first one not before it.
  Reading chosen = followers_.oldest();
  // The taken one stays queued; it gives its jump to this sample only.
  const auto take = [this, &chosen] {
    chosen = followers_.pop();
    Reading kept = chosen;
    kept.marks.jump = false;
    kept.taken = true;
    followers_.push(kept);
  };
  if (chosen.time < leader.time) {
    Reading c = followers_.pop();
    while (true) {
      if (followers_.oldest().time >= leader.time) {
        const double after = followers_.oldest().time;
        if (std::abs(c.time - leader.time) <= std::abs(after - leader.time)) {
          chosen = c;
          c.marks.jump = false;
          c.taken = true;
        } else {
          take();
        }
        followers_.push(c);
        break;
      }
      if (followers_.size() < 2) {
        chosen = c;  // the last one queued stays; c is dropped
        break;
      }
      drop(c);
      c = followers_.pop();
    }
  } else {
    take();
  }
  out.time = leader.time;
  out.gyroscope = leader.value;
  out.accelerometerTime = chosen.time;
  out.accelerometer = chosen.value;
  // A reading taken before carries its unsettled mark again, not its jump.
  const bool accelerometerJump = (!chosen.taken && chosen.marks.jump) || droppedMarks_.jump;
  const bool accelerometerUnsettled = chosen.marks.unsettled || droppedMarks_.unsettled;
  out.jump = leader.marks.jump || accelerometerJump;
  out.unsettled =
      static_cast<unsigned char>((leader.marks.unsettled ? ImuSample::kGyroscopeBit : 0) |
                                 (accelerometerUnsettled ? ImuSample::kAccelerometerBit : 0));
  droppedMarks_ = Marks();
  return true;
}

}  // namespace

std::unique_ptr<ImuSampleSync> ImuSampleSync::create(const Parameters &parameters) {
  return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

}  // namespace odometry
