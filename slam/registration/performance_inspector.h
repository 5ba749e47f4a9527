#ifndef ORVANDEL_SLAM_REGISTRATION_PERFORMANCE_INSPECTOR_H_
#define ORVANDEL_SLAM_REGISTRATION_PERFORMANCE_INSPECTOR_H_

// Statistics of the ICP runs of one chain: how many runs, their iterations,
// cloud sizes and times. With `dumpPerfOnExit` a summary is written to the
// standard error stream when the inspector is destroyed; with `dumpStats`
// the summary includes the per-quantity minimum, mean and maximum.

#include <cstddef>
#include <cstdint>
#include <string>

namespace slam {

class PerformanceInspector {
 public:
  struct Quantity {
    std::uint64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;
    void add(double value);
    double mean() const { return count == 0 ? 0.0 : sum / static_cast<double>(count); }
  };

  PerformanceInspector(bool dumpPerfOnExit, bool dumpStats);
  ~PerformanceInspector();
  PerformanceInspector(const PerformanceInspector &) = delete;
  PerformanceInspector &operator=(const PerformanceInspector &) = delete;

  // One finished run (also one that was rejected).
  void addRun(int iterations, std::size_t readingPoints, std::size_t referencePoints,
              double seconds, bool converged);

  std::uint64_t runs() const { return runs_; }
  std::uint64_t failedRuns() const { return failedRuns_; }
  const Quantity &iterations() const { return iterations_; }
  const Quantity &seconds() const { return seconds_; }

  // The summary the destructor writes.
  std::string summary() const;

 private:
  bool dumpPerfOnExit;
  bool dumpStats;
  std::uint64_t runs_ = 0;
  std::uint64_t failedRuns_ = 0;
  Quantity iterations_;
  Quantity readingPoints_;
  Quantity referencePoints_;
  Quantity seconds_;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_PERFORMANCE_INSPECTOR_H_
