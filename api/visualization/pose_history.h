#ifndef ORVANDEL_API_VISUALIZATION_POSE_HISTORY_H_
#define ORVANDEL_API_VISUALIZATION_POSE_HISTORY_H_

// The trajectories of the "POSE" visualisation: the engine's output poses
// (source 0), the positions of its global pose in local east-north-up metres
// (source 2), and comparison tracks from recordings or hosts. Each source has
// a label, a colour and two flags; the trajectory view takes copies of the
// tracks and of the source table for every picture and writes the table back
// when its flags change. Every operation holds the history's mutex, so any
// thread may call any of them.

#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "api/visualization/comparison_track_types.h"
#include "orvandel/output.h"

namespace util {
class GnssConverter;
}

namespace api {

struct SourceInfo {
  cv::Scalar colour;  // blue, green, red, 0
  std::string label;
  bool enabled = true;   // drawn and used by the trajectory view
  bool hasData = false;  // set by the trajectory view once the source had poses
};

struct SourceTable {
  std::map<int, SourceInfo> sources;
  bool alignedOnce = false;      // the trajectory view has aligned tracks at least once
  bool alignmentLocked = false;  // the trajectory view never aligns
};

// The source's entry; a source not in the table throws std::out_of_range
// "invalid map<K, T> key".
SourceInfo &sourceInfo(SourceTable &table, int source);
const SourceInfo &sourceInfo(const SourceTable &table, int source);

// What a host may switch on the drawing.
class PoseOverlayHandler {
 public:
  // Source 11 stands for all external sources 11, 5, 13 and 12. A source not
  // in the table throws std::out_of_range "invalid map<K, T> key"; within
  // the group, the sources before the missing one keep the new value.
  virtual void setSourceEnabled(int source, bool enabled) = 0;
  // False for a source not in the table.
  virtual bool isSourceEnabled(int source) const = 0;
  virtual bool hasSourceData(int source) const = 0;
  virtual void setAlignmentLocked(bool locked) = 0;
  virtual ~PoseOverlayHandler() = default;
};

class PoseHistoryHandler : public PoseOverlayHandler {
 public:
  // The standard source table, and an empty track for source 0.
  static std::unique_ptr<PoseHistoryHandler> create();

  // The source's track (created when missing) becomes a copy of `poses`. Any
  // source number is accepted; one outside the table makes the trajectory
  // view fail.
  virtual void setPoses(int source, const PoseTrack &poses) = 0;
  // Sources 7 and 8 only (others are ignored): each fix becomes a pose at
  // its time, its position converted to local metres by the converter (every
  // fix accepted), without orientation.
  virtual void setGnssPoses(int source, const GnssTrack &fixes, util::GnssConverter &converter) = 0;
  // A copy; empty for a source without a track.
  virtual PoseTrack getPoses(int source) const = 0;
  virtual void addArkitPose(const orvandel::Pose &pose) = 0;     // source 5
  virtual void addArcorePose(const orvandel::Pose &pose) = 0;    // source 13
  virtual void addArEnginePose(const orvandel::Pose &pose) = 0;  // source 12
  // Appends the output's pose to source 0 (then trims, see the .cpp) and,
  // when it carries a global pose, that pose's local position to source 2.
  virtual void addOutput(const orvandel::VioOutput &output, util::GnssConverter &converter) = 0;
  virtual PoseTracks getAllPoses() const = 0;
  virtual SourceTable getSources() const = 0;
  virtual void setSources(const SourceTable &table) = 0;
};

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_POSE_HISTORY_H_
