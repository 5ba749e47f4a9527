#ifndef ORVANDEL_UTIL_TIMING_STATISTICS_H_
#define ORVANDEL_UTIL_TIMING_STATISTICS_H_

#include <absl/container/flat_hash_map.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace util {

// A named, thread-safe accumulator of timing values by label, with a frame
// counter. The detailed mode also keeps every value and, per label, a series
// with one entry per frame (the sum of the values added during that frame),
// starting with the frame in which the label first appeared. Nothing is ever
// removed; every call takes the statistics' own mutex.
class TimingStatistics {
 public:
  struct Data {
    // The value added last, per label.
    absl::flat_hash_map<std::string, double> last;
    // Sum and number of the values added, per label.
    absl::flat_hash_map<std::string, std::pair<double, double>> totals;
    // Detailed mode only: every value, in order.
    absl::flat_hash_map<std::string, std::vector<double>> samples;
    // Detailed mode only: one sum per frame.
    absl::flat_hash_map<std::string, std::vector<double>> perFrame;
    double frames = 0;
  };

  TimingStatistics(const std::string &name, bool detailed);

  void addTime(const std::string &label, double value);
  void nextFrame();
  // True once a value has been added; counting frames alone does not count.
  bool hasData() const;

  const std::string &name() const { return name_; }
  bool detailed() const { return detailed_; }
  // A consistent copy of everything recorded so far, for reports.
  Data snapshot() const;

 private:
  Data data;
  mutable std::mutex mutex;
  const bool detailed_;
  const std::string name_;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_TIMING_STATISTICS_H_
