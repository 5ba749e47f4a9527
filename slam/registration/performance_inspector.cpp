/*
 * Collects statistics of ICP runs. Each addRun counts the run, counts it again as rejected when it
 * did not converge, and folds its iterations, cloud sizes and time into four running Quantity
 * records. summary turns these into text, and the destructor writes that text to standard error
 * when dumpPerfOnExit is set.
 */
#include "slam/registration/performance_inspector.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace slam {

void PerformanceInspector::Quantity::add(double value) {
  // The first value sets both min and max, so the zeros they start with never count. For example,
  // values 5 then 3 give min 3 and max 5, not min 0.
  min = count == 0 ? value : std::min(min, value);
  max = count == 0 ? value : std::max(max, value);
  sum += value;
  ++count;
}

PerformanceInspector::PerformanceInspector(bool dumpPerfOnExit, bool dumpStats)
    : dumpPerfOnExit(dumpPerfOnExit), dumpStats(dumpStats) {}

PerformanceInspector::~PerformanceInspector() {
  if (dumpPerfOnExit) {
    const std::string text = summary();
    std::fputs(text.c_str(), stderr);
    // The flush makes the summary appear even if the process stops soon after the destructor.
    std::fflush(stderr);
  }
}

void PerformanceInspector::addRun(int iterations, std::size_t readingPoints,
                                  std::size_t referencePoints, double seconds, bool converged) {
  ++runs_;
  // A rejected run still adds its iterations, sizes and time to every quantity below.
  if (!converged) ++failedRuns_;
  iterations_.add(iterations);
  readingPoints_.add(static_cast<double>(readingPoints));
  referencePoints_.add(static_cast<double>(referencePoints));
  seconds_.add(seconds);
}

std::string PerformanceInspector::summary() const {
  std::ostringstream out;
  out << "ICP performance: " << runs_ << " runs, " << failedRuns_ << " rejected, " << seconds_.sum
      << " s in total\n";
  // The per-quantity lines appear only with dumpStats and at least one run; with no runs, min,
  // mean and max would all read 0.
  if (dumpStats && runs_ > 0) {
    const auto line = [&out](const char *name, const Quantity &q) {
      out << "ICP " << name << ": min " << q.min << ", mean " << q.mean() << ", max " << q.max
          << "\n";
    };
    line("iterations", iterations_);
    line("reading points", readingPoints_);
    line("reference points", referencePoints_);
    line("seconds", seconds_);
  }
  return out.str();
}

}  // namespace slam
