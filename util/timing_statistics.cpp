/*
 * Every method locks the statistics' mutex for its whole body, so addTime, nextFrame, hasData and
 * snapshot never see or leave a half-made update.
 */
#include "util/timing_statistics.h"

namespace util {

TimingStatistics::TimingStatistics(const std::string &name, bool detailed)
    : detailed_(detailed), name_(name) {}

void TimingStatistics::addTime(const std::string &label, double value) {
  std::lock_guard<std::mutex> lock(mutex);
  data.last[label] = value;
  auto &total = data.totals[label];
  total.first += value;
  total.second += 1;
  // Plain mode stops here, keeping only the last value and the running sum and count.
  if (!detailed_) return;
  data.samples[label].push_back(value);
  auto &series = data.perFrame[label];
  // A label's series opens with the frame in which it first appears.
  if (series.empty()) series.push_back(0);
  series.back() += value;
}

void TimingStatistics::nextFrame() {
  std::lock_guard<std::mutex> lock(mutex);
  data.frames += 1;
  if (!detailed_) return;
  // Opens a zero entry in every known series so the next addTime sums into it: A added 2 then 3
  // gives {5}, nextFrame makes {5, 0}, adding 4 gives {5, 4}.
  for (auto &entry : data.perFrame) entry.second.push_back(0);
}

bool TimingStatistics::hasData() const {
  std::lock_guard<std::mutex> lock(mutex);
  return !data.last.empty();
}

TimingStatistics::Data TimingStatistics::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex);
  return data;
}

}  // namespace util
