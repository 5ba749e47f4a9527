#include "odometry/filter/imu_anomaly_filter.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace odometry {

namespace {

struct Sample {
  double t;
  Eigen::Vector3d v;
};

class ImuAnomalyFilterImpl : public ImuAnomalyFilter {
 public:
  ImuAnomalyFilterImpl(double threshold, std::uint64_t persistenceCount)
      : squaredThreshold_(threshold * threshold), persistenceCount_(persistenceCount) {}

  void addSample(double t, const Eigen::Vector3d &reading) override {
    // A reading that is not finite is no reading: it is neither delivered nor
    // the one later readings are compared with (against NaN nothing would be
    // a jump).
    if (!std::isfinite(t) || !reading.allFinite()) return;
    const Sample sample{t, reading};
    const bool jump = hasAccepted_ && (reading - lastAccepted_.v).squaredNorm() > squaredThreshold_;
    if (jump) {
      if (suspects_.size() < persistenceCount_) {
        suspects_.push_back(sample);
      } else {
        // The jump persisted: it is real motion, release everything held.
        for (const Sample &suspect : suspects_) accepted_.push_back(suspect);
        suspects_.clear();
        accepted_.push_back(sample);
      }
    } else {
      suspects_.clear();  // a spike: drop it
      accepted_.push_back(sample);
    }
    if (suspects_.empty()) {
      lastAccepted_ = sample;
      hasAccepted_ = true;
    }
  }

  bool popSample(double &t, Eigen::Vector3d &reading) override {
    if (!suspects_.empty() || nextAccepted_ == accepted_.size()) return false;
    t = accepted_[nextAccepted_].t;
    reading = accepted_[nextAccepted_].v;
    if (++nextAccepted_ == accepted_.size()) {
      accepted_.clear();
      nextAccepted_ = 0;
    }
    return true;
  }

 private:
  double squaredThreshold_;
  std::uint64_t persistenceCount_;
  Sample lastAccepted_{0.0, Eigen::Vector3d::Zero()};
  // Vectors, not deques: they keep their room once grown, where a deque
  // frees and allocates a block every few dozen readings of a stream fed
  // hundreds of times a second. Accepted readings are taken from
  // nextAccepted_ on and cleared once all are taken.
  std::vector<Sample> accepted_;
  std::size_t nextAccepted_ = 0;
  std::vector<Sample> suspects_;
  bool hasAccepted_ = false;
};

}  // namespace

ImuAnomalyFilter::~ImuAnomalyFilter() = default;

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::create(double threshold,
                                                           std::uint64_t persistenceCount) {
  if (persistenceCount > kMaxPersistenceCount) {
    throw std::invalid_argument("IMU spike filter persistence count " +
                                std::to_string(persistenceCount) + " is above the limit of " +
                                std::to_string(kMaxPersistenceCount));
  }
  return std::make_unique<ImuAnomalyFilterImpl>(threshold, persistenceCount);
}

}  // namespace odometry
