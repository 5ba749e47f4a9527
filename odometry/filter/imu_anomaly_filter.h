#ifndef ORVANDEL_ODOMETRY_FILTER_IMU_ANOMALY_FILTER_H_
#define ORVANDEL_ODOMETRY_FILTER_IMU_ANOMALY_FILTER_H_

// Removes isolated spikes from one stream of 3-axis IMU readings. A reading
// farther than the threshold from the last accepted one is held as a suspect;
// a reading back near the last accepted one drops the held suspects; a jump
// that lasts for more than persistenceCount readings is accepted and every
// held reading is released in arrival order. Nothing is delivered while a
// suspicion is open.

#include <Eigen/Core>
#include <cstdint>
#include <memory>

namespace odometry {

class ImuAnomalyFilter {
 public:
  // Most suspects a filter may hold. While a suspicion is open nothing is
  // delivered, so a count this large already withholds the stream for 100 s
  // at 1 kHz (about 3 MB of held readings); no useful setting comes near it.
  // Larger counts (for example a negative count widened to 64 bits) would let
  // the suspect queue grow practically without bound while a jump lasts, and
  // are refused with std::invalid_argument.
  static constexpr std::uint64_t kMaxPersistenceCount = 100000;

  static std::unique_ptr<ImuAnomalyFilter> create(double threshold, std::uint64_t persistenceCount);
  virtual ~ImuAnomalyFilter();
  virtual void addSample(double t, const Eigen::Vector3d &reading) = 0;
  // Oldest deliverable reading; false (outputs untouched) when there is none
  // or a suspicion is open.
  virtual bool popSample(double &t, Eigen::Vector3d &reading) = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_IMU_ANOMALY_FILTER_H_
