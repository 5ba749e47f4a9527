/*
 * Converts trajectory states to pose samples and reads and writes those samples as TUM text lines.
 * readTumFile parses the file line by line and skips blank and '#' lines. It stops at the first
 * bad line with a runtime_error naming the path and the line. writeTumFile writes each sample
 * through formatTumLine, so both writers share one number format.
 */
#include "testing/tum_file.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

PoseSample poseSampleOf(const TrajectoryState &state) {
  PoseSample sample;
  sample.time = state.time;
  sample.position = state.position;
  // The state's imuToWorld is converted to a quaternion and renormalised, so the stored
  // orientation has unit norm.
  sample.orientation = Eigen::Quaterniond(state.imuToWorld).normalized();
  return sample;
}

std::vector<PoseSample> poseSamplesOf(const std::vector<TrajectoryState> &states) {
  std::vector<PoseSample> samples;
  samples.reserve(states.size());
  for (const TrajectoryState &state : states) samples.push_back(poseSampleOf(state));
  return samples;
}

std::vector<PoseSample> readTumFile(const std::string &path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::vector<PoseSample> samples;
  std::string line;
  // number counts every physical line, blanks and comments included, so error messages match the
  // file's own line numbering.
  for (int number = 1; std::getline(file, line); ++number) {
    // A trailing carriage return from CRLF line ends is dropped before the blank and comment test.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // Commas become spaces so comma-separated files go through the same stream extraction.
    for (char &c : line) {
      if (c == ',') c = ' ';
    }
    const auto error = [&](const std::string &what) {
      return std::runtime_error(path + ":" + std::to_string(number) + ": " + what);
    };
    std::istringstream in(line);
    double v[8];
    for (double &x : v) in >> x;
    std::string rest;
    // fail() catches fewer than eight numbers or a non-numeric field; a successful read of rest
    // means a ninth token followed.
    if (in.fail() || (in >> rest)) throw error("expected 8 numbers: t x y z qx qy qz qw");
    for (double x : v) {
      if (!std::isfinite(x)) throw error("not a finite number");
    }
    PoseSample sample;
    sample.time = v[0];
    sample.position = Eigen::Vector3d(v[1], v[2], v[3]);
    // Eigen's constructor takes w first, while the file stores qx qy qz qw, hence v[7] leads.
    sample.orientation = Eigen::Quaterniond(v[7], v[4], v[5], v[6]);
    // Within 1 %: e.g. a norm of 1.005 passes and is renormalised, while 1.02 is rejected.
    if (std::abs(sample.orientation.norm() - 1.0) > 0.01) throw error("not a unit quaternion");
    sample.orientation.normalize();
    // Written as !(>) so equal times are rejected as well as decreasing ones.
    if (!samples.empty() && !(sample.time > samples.back().time)) {
      throw error("times must increase");
    }
    samples.push_back(sample);
  }
  return samples;
}

std::string formatTumLine(const PoseSample &s) {
  char buffer[256];
  const Eigen::Quaterniond &q = s.orientation;
  // %.9f gives nanosecond time and nanometre position in fixed notation.
  std::snprintf(buffer, sizeof(buffer), "%.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n", s.time,
                s.position.x(), s.position.y(), s.position.z(), q.x(), q.y(), q.z(), q.w());
  return buffer;
}

void writeTumFile(const std::string &path, const std::vector<PoseSample> &samples) {
  std::ofstream file(path);
  if (!file) throw std::runtime_error("cannot write " + path);
  for (const PoseSample &s : samples) file << formatTumLine(s);
  // Closing explicitly flushes, so a failed write shows in the stream state checked next instead
  // of being lost in the destructor.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace testing_support
