#ifndef ORVANDEL_API_VISUALIZATION_COMPARISON_TRACK_TYPES_H_
#define ORVANDEL_API_VISUALIZATION_COMPARISON_TRACK_TYPES_H_

// The trajectories drawn beside the engine's own: pose tracks and satellite
// fixes, each belonging to a pose source identified by a small number that
// the pose history, the trajectory view and the recording readers share.

#include <map>
#include <vector>

#include "orvandel/types.h"

namespace api {

// Pose sources. 0 and 2 are the engine's own outputs; the others come from a
// recording (or a host).
enum PoseSource : int {
  kSourceOurs = 0,
  kSourceGroundTruth = 1,
  kSourceOursEnu = 2,  // the engine's global pose in local east-north-up metres
  kSourceArkit = 5,
  kSourceOursPrevious = 6,  // outputs recorded by an earlier run
  kSourceGps = 7,
  kSourceRtkGps = 8,
  kSourceAltitude = 9,
  kSourceVps = 10,
  kSourceExternalPose = 11,
  kSourceArEngine = 12,
  kSourceArcore = 13,
  kSourceRealsense = 14,
  kSourceVarjo = 15,
  kSourceVive = 16,
  kSourceRobotArm = 17,
  kSourceZed = 18,
  kSourceUnknown = 19,
};

// Poses in file order. A pose whose four orientation components are all 0
// has no orientation.
using PoseTrack = std::vector<orvandel::Pose>;
using PoseTracks = std::map<int, PoseTrack>;

// One satellite fix as recorded.
struct GnssFix {
  orvandel::WgsCoordinates position{0.0, 0.0, 0.0};
  double time = 0.0;
  orvandel::Matrix3d covariance{};  // row-major, square metres
};

using GnssTrack = std::vector<GnssFix>;
using GnssTracks = std::map<int, GnssTrack>;

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_COMPARISON_TRACK_TYPES_H_
