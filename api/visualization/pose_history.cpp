/*
 * Keeps the pose trajectories per source and the table of source labels, colours and flags behind
 * one mutex. standardSources builds the table of 18 sources, all enabled and without data, and the
 * handler starts with an empty track for source 0. Engine outputs append to source 0 and, when
 * they carry a global pose, to the ENU track. Once source 0 grows past its bound, trim cuts it and
 * every other track to the same new start. GNSS and global-pose conversions run before the lock is
 * taken, and the getters hand out copies.
 */
#include "api/visualization/pose_history.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "api/values/conversions.h"
#include "util/gnss_converter.h"

namespace api {

// Uses find rather than operator[], so a missing source throws instead of being added with default
// values.
SourceInfo &sourceInfo(SourceTable &table, int source) {
  auto it = table.sources.find(source);
  if (it == table.sources.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}

const SourceInfo &sourceInfo(const SourceTable &table, int source) {
  auto it = table.sources.find(source);
  if (it == table.sources.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}

namespace {

// Source 0 is bounded: once it holds more than this many poses, the oldest
// kTrimCount go at once, so trimming runs at most once per kTrimCount outputs.
constexpr std::size_t kMaxOwnPoses = 7500;
constexpr std::size_t kTrimCount = 200;

// Colours are blue, green, red; the six external sources share one label and one green.
SourceTable standardSources() {
  struct Row {
    int source;
    const char *label;
    cv::Scalar colour;
  };
  const cv::Scalar externalGreen(0, 255, 0);
  const Row rows[] = {
      {kSourceOurs, "Our", cv::Scalar(0, 0, 255)},
      {kSourceGroundTruth, "Ground truth", cv::Scalar(255, 165, 0)},
      {kSourceOursEnu, "Our ENU", cv::Scalar(0, 0, 0)},
      {kSourceArkit, "External", externalGreen},
      {kSourceOursPrevious, "Our prev", cv::Scalar(110, 110, 140)},
      {kSourceGps, "GPS", cv::Scalar(170, 0, 0)},
      {kSourceRtkGps, "RTK-GPS", cv::Scalar(255, 255, 255)},
      {kSourceAltitude, "Altitude", cv::Scalar(0, 255, 0)},
      {kSourceVps, "VPS", cv::Scalar(0, 0, 0)},
      {kSourceExternalPose, "External", externalGreen},
      {kSourceArEngine, "External", externalGreen},
      {kSourceArcore, "External", externalGreen},
      {kSourceRealsense, "External", externalGreen},
      {kSourceVarjo, "Varjo", cv::Scalar(255, 128, 0)},
      {kSourceVive, "VIVE tracker", cv::Scalar(255, 255, 255)},
      {kSourceRobotArm, "robot", cv::Scalar(0, 255, 0)},
      {kSourceZed, "External", externalGreen},
      {kSourceUnknown, "Unknown", cv::Scalar(255, 255, 255)},
  };
  SourceTable table;
  for (const Row &row : rows)
    table.sources[row.source] = SourceInfo{row.colour, row.label, true, false};
  return table;
}

class PoseHistoryHandlerImpl : public PoseHistoryHandler {
 public:
  // operator[] gives source 0 an empty track, so getAllPoses holds one entry before any output.
  PoseHistoryHandlerImpl() : table_(standardSources()) { tracks_[kSourceOurs]; }

  // The lock_guard releases the mutex also when sourceInfo throws for an unknown source.
  void setSourceEnabled(int source, bool enabled) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source == kSourceExternalPose) {
      for (int member : {kSourceExternalPose, kSourceArkit, kSourceArcore, kSourceArEngine}) {
        sourceInfo(table_, member).enabled = enabled;
      }
    } else {
      sourceInfo(table_, source).enabled = enabled;
    }
  }

  // Uses find instead of sourceInfo, so an unknown source reads as false rather than throwing.
  bool isSourceEnabled(int source) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.sources.find(source);
    return it != table_.sources.end() && it->second.enabled;
  }

  bool hasSourceData(int source) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.sources.find(source);
    return it != table_.sources.end() && it->second.hasData;
  }

  void setAlignmentLocked(bool locked) override {
    std::lock_guard<std::mutex> lock(mutex_);
    table_.alignmentLocked = locked;
  }

  // Replaces the whole track, creating it for a new source.
  void setPoses(int source, const PoseTrack &poses) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_[source] = poses;
  }

  void setGnssPoses(int source, const GnssTrack &fixes, util::GnssConverter &converter) override {
    if (source != kSourceGps && source != kSourceRtkGps) return;
    // Converted before taking the lock: the converter has a lock of its own.
    PoseTrack poses;
    poses.reserve(fixes.size());
    for (const GnssFix &fix : fixes) {
      // The accuracy passed to the converter comes from each fix's covariance; the orientation
      // stays all zero.
      const double accuracy = horizontalAccuracyFromCovariance(fix.covariance);
      poses.push_back({fix.time, converter.toEnu(fix.position, accuracy, -1.0), {0, 0, 0, 0}});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_[source] = std::move(poses);
  }

  PoseTrack getPoses(int source) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // find keeps a query for a missing source from adding an empty track.
    auto it = tracks_.find(source);
    return it == tracks_.end() ? PoseTrack() : it->second;
  }

  void addArkitPose(const orvandel::Pose &pose) override { append(kSourceArkit, pose); }
  void addArcorePose(const orvandel::Pose &pose) override { append(kSourceArcore, pose); }
  void addArEnginePose(const orvandel::Pose &pose) override { append(kSourceArEngine, pose); }

  // Like setGnssPoses, converts the global pose before locking. The ENU pose is appended after
  // trim and carries the output pose's time.
  void addOutput(const orvandel::VioOutput &output, util::GnssConverter &converter) override {
    bool hasGlobal = false;
    orvandel::Vector3d enu{0, 0, 0};
    if (output.globalPose) {
      hasGlobal = true;
      enu = converter.toEnu(output.globalPose->coordinates, 1.0, -1.0);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_[kSourceOurs].push_back(output.pose);
    trim();
    if (hasGlobal) tracks_[kSourceOursEnu].push_back({output.pose.time, enu, {0, 0, 0, 0}});
  }

  PoseTracks getAllPoses() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return tracks_;
  }

  SourceTable getSources() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_;
  }

  void setSources(const SourceTable &table) override {
    std::lock_guard<std::mutex> lock(mutex_);
    table_ = table;
  }

 private:
  // operator[] creates the track on its first pose; the lock is taken here because the add methods
  // call this directly.
  void append(int source, const orvandel::Pose &pose) {
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_[source].push_back(pose);
  }

  // Drops the oldest kTrimCount poses of source 0 once it is too long, and
  // from every other track the poses older than the new start of source 0.
  // A track with no pose at or after that time is older than the whole
  // remaining history, and is kept whole so that it stays visible.
  void trim() {
    // Example: after 7501 outputs at times 0 to 7500, start is the time of pose 200. Source 0
    // keeps 7301 poses from time 200, a track at 100, 199, 200 and 300 keeps 200 and 300, and one
    // at 5 and 150 stays whole. own[kTrimCount] is in range because the size exceeds kMaxOwnPoses.
    PoseTrack &own = tracks_[kSourceOurs];
    if (own.size() <= kMaxOwnPoses) return;
    const double start = own[kTrimCount].time;
    own.erase(own.begin(), own.begin() + kTrimCount);
    for (auto &[source, track] : tracks_) {
      if (source == kSourceOurs) continue;
      auto first = std::find_if(track.begin(), track.end(),
                                [start](const orvandel::Pose &p) { return p.time >= start; });
      // Drops every pose before the first one at or after start; an empty track has none and stays
      // as it is.
      if (first != track.end()) track.erase(track.begin(), first);
    }
  }

  PoseTracks tracks_;
  SourceTable table_;
  // mutable so the const getters can lock it too.
  mutable std::mutex mutex_;
};

}  // namespace

std::unique_ptr<PoseHistoryHandler> PoseHistoryHandler::create() {
  return std::make_unique<PoseHistoryHandlerImpl>();
}

}  // namespace api
