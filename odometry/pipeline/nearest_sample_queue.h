#ifndef ORVANDEL_ODOMETRY_PIPELINE_NEAREST_SAMPLE_QUEUE_H_
#define ORVANDEL_ODOMETRY_PIPELINE_NEAREST_SAMPLE_QUEUE_H_

// The last few absolute samples (external poses, GNSS fixes) kept so that a
// key frame can take the one nearest to its time as a pose prior. Samples
// arrive in time order; the queue holds at most `capacity`, dropping the
// oldest. Taking the nearest sample also discards every older one, since a
// later key frame will never want them.

#include <cmath>
#include <cstddef>
#include <deque>
#include <memory>

namespace odometry {

template <class Sample>
class NearestSampleQueue {
 public:
  explicit NearestSampleQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(const Sample &sample) {
    samples_.push_back(sample);
    while (samples_.size() > capacity_) samples_.pop_front();
  }

  bool empty() const { return samples_.empty(); }
  std::size_t size() const { return samples_.size(); }
  const Sample &newest() const { return samples_.back(); }
  void clear() { samples_.clear(); }

  // Pops samples from the oldest end while the next one is at least as near
  // to t as the one popped before it, and returns the last one popped; empty
  // when nothing is queued. Distances are compared in single precision, so
  // samples a hair apart in time count as equally near and the later wins.
  std::unique_ptr<Sample> takeNearest(double t) {
    if (samples_.empty()) return nullptr;
    Sample candidate = samples_.front();
    samples_.pop_front();
    while (!samples_.empty()) {
      const float candidateDistance = std::abs(static_cast<float>(t - candidate.time));
      const float nextDistance = std::abs(static_cast<float>(t - samples_.front().time));
      if (nextDistance > candidateDistance) break;
      candidate = samples_.front();
      samples_.pop_front();
    }
    return std::make_unique<Sample>(candidate);
  }

 private:
  std::size_t capacity_;
  std::deque<Sample> samples_;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_NEAREST_SAMPLE_QUEUE_H_
