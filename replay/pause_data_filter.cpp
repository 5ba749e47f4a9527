// Pauses of chosen sensors over chosen spans of recording time, counted from
// the first frame sample.

#include <map>
#include <string>
#include <vector>

#include "replay/input_filters.h"
#include "util/logging.h"
#include "util/string_utils.h"

namespace replay {
namespace {

using odometry::InputSample;

// ALL pauses every sensor at once. IMU pauses both ACC and GYRO, because next() checks it beside
// each of them.
enum SensorKind { ALL = 0, IMU, ACC, GYRO, FRAMES, GNSS, LIDAR, EXTERNAL, JSONL, FEATURES };

bool sensorKind(const std::string &token, int &kind) {
  // Two spellings map to GNSS ("gnss", "gps") and two to EXTERNAL; any other token is rejected.
  static const std::map<std::string, int> kKinds = {
      {"all", ALL},           {"imu", IMU},
      {"acc", ACC},           {"gyro", GYRO},
      {"frames", FRAMES},     {"gnss", GNSS},
      {"gps", GNSS},          {"lidar", LIDAR},
      {"external", EXTERNAL}, {"externalPose", EXTERNAL},
      {"jsonl", JSONL},       {"features", FEATURES}};
  const auto found = kKinds.find(token);
  if (found == kKinds.end()) return false;
  kind = found->second;
  return true;
}

// paused() sets active when d falls inside the interval, and the sweep in next() clears it once d
// passes end.
struct Interval {
  bool active = false;
  double start = 0.0;
  double end = -1.0;  // -1: to the end of the recording
};

class FilterPauseData : public odometry::InputFilter {
 public:
  FilterPauseData(InputFilterPtr inner, const std::string &text) : inner(std::move(inner)) {
    std::vector<std::string> groups;
    // Groups are separated by ':'. For example, "gyro,10,20:gnss,5,end" pauses the gyroscope from
    // 10 s to 20 s and GNSS from 5 s to the end.
    util::split(text, groups, ':');
    for (const std::string &group : groups) parseGroup(group);
  }

  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    // Until the first sample with frames, referenceTime stays 0.0 and every sample passes
    // unchanged. From then on, d is the number of seconds after that frame sample.
    if (referenceTime == 0.0) {
      if (!sample.frames) return true;
      referenceTime = sample.time;
    }
    const double d = sample.time - referenceTime;
    if (paused(ALL, d)) {
      // Inside an open-ended ALL interval the stream ends here, because paused() has just marked
      // that interval active. Inside a bounded interval the sample goes on emptied, so the chain
      // keeps stepping.
      for (const Interval &interval : intervals[ALL]) {
        if (interval.active && interval.end == -1.0) return false;
      }
      sample.clear();
      return true;
    }
    if (sample.accelerometer && (paused(ACC, d) || paused(IMU, d))) sample.accelerometer.reset();
    if (sample.gyroscope && (paused(GYRO, d) || paused(IMU, d))) sample.gyroscope.reset();
    if (sample.gnss && paused(GNSS, d)) sample.gnss.reset();
    if (sample.lidar && paused(LIDAR, d)) sample.lidar.reset();
    if (sample.externalPose && paused(EXTERNAL, d)) sample.externalPose.reset();
    if (sample.poseLine && paused(JSONL, d)) sample.poseLine.reset();
    // Dropping frames drops their decoded images too.
    if (sample.frames && paused(FRAMES, d)) {
      sample.frames.reset();
      sample.images.reset();
    }
    // The sweep runs at most once per second of recording time since the previous sweep.
    if (d > lastSweepTime + 1.0) {
      lastSweepTime = d;
      for (auto &[kind, list] : intervals) {
        for (Interval &interval : list) {
          if (interval.active && d > interval.end) interval.active = false;
        }
      }
    }
    return true;
  }

 private:
  void parseGroup(const std::string &group) {
    std::vector<std::string> tokens;
    util::split(group, tokens, ',');
    // A group is its kind plus start,end pairs, so its token count is odd. "lidar,5,10" has 3
    // tokens and is accepted; "lidar,5" is rejected whole.
    if (tokens.size() % 2 == 0) {
      util::warn("Failed parsing -pauseData type `%s`. Expected odd number of tokens.\n",
                 group.c_str());
      return;
    }
    int kind = 0;
    if (!sensorKind(tokens[0], kind)) {
      util::warn("Failed to parse -pauseData sensor kind `%s`.\n", tokens[0].c_str());
      return;
    }
    std::vector<Interval> &list = intervals[kind];
    for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
      Interval interval;
      interval.start = std::stod(tokens[i]);
      // The word "end" leaves end at -1, the open-ended mark.
      interval.end = tokens[i + 1] == "end" ? -1.0 : std::stod(tokens[i + 1]);
      // An interval that ends before it starts, as in "gnss,20,10", is skipped with a warning; the
      // group's other pairs are kept.
      if (interval.start > interval.end && interval.end != -1.0) {
        util::warn("-pauseData end time %f before start time %f for `%s`.\n", interval.end,
                   interval.start, tokens[0].c_str());
        continue;
      }
      list.push_back(interval);
    }
  }

  // Marks the first interval that holds d as active.
  bool paused(int kind, double d) {
    const auto found = intervals.find(kind);
    if (found == intervals.end()) return false;
    for (Interval &interval : found->second) {
      // Both bounds are exclusive: for the interval 10..20, a d of 15 pauses, while a d of 10 or
      // 20 does not.
      if (interval.start < d && (d < interval.end || interval.end == -1.0)) {
        interval.active = true;
        return true;
      }
    }
    return false;
  }

  InputFilterPtr inner;
  std::map<int, std::vector<Interval>> intervals;
  double referenceTime = 0.0;
  double lastSweepTime = 0.0;
};

}  // namespace

InputFilterPtr createFilterPauseData(InputFilterPtr inner, const std::string &pauseText) {
  return std::make_shared<FilterPauseData>(std::move(inner), pauseText);
}

}  // namespace replay
