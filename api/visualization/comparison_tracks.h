#ifndef ORVANDEL_API_VISUALIZATION_COMPARISON_TRACKS_H_
#define ORVANDEL_API_VISUALIZATION_COMPARISON_TRACKS_H_

// The trajectories of other systems that a recording holds beside its inputs
// (ground truth, phone tracking frameworks, motion trackers, robot arms,
// headsets, external and VPS poses, satellite fixes), read from its
// data.jsonl into comparison tracks for the "POSE" visualisation.
//
// Both readers open the file themselves, independently of any other reader,
// and read it to its end; inertial and frame lines are recognised by their
// text ("gyro", "acce", "frames") and never parsed. A file that cannot be
// opened gives no tracks. Errors throw std::runtime_error with the line's
// place, "<path>:<line number>: ": "Malformed JSON line: <line>" for a line
// that is not JSON (except an unterminated last line, a recording cut short,
// which ends the reading with a warning), the JSON library's text for a
// missing required key or a value of the wrong type. Lines longer than
// 16 MiB are passed over.

#include <string>

#include "api/visualization/comparison_track_types.h"

namespace orvandel {
class Visualization;
}

namespace api {

// By the first of these keys a line has: "groundTruth" 1, "ARKit" 5,
// "arengine" 12, "arcore" 13, "realsense" 14, "zed" 18, "output" 6,
// "robotArm" 17, "externalPose" 11, "varjo" 15, "vive" 16, "quest" and
// "unknownPose" 19. Then, from the same line, the first that applies of:
// "gnssEnu" positions (kind 8); altitude sensor lines after the first
// ground-truth pose, as that pose with the altitude for z (kind 9); VPS
// poses (kind 10).
PoseTracks readPoseTracks(const std::string &dataJsonlPath);

// "gps" fixes (kind 7), "rtkgps" fixes (kind 8), and altitude sensor lines
// after the first fix, as the last fix with that altitude (kind 9).
GnssTracks readGnssTracks(const std::string &dataJsonlPath);

// A TUM trajectory (lines "t x y z qx qy qz qw"; blank lines and lines
// starting with '#' skipped), such as a recording's groundtruth.tum. A file
// that cannot be opened or a line that is not eight numbers throws
// std::runtime_error naming the file (and the line number).
PoseTrack readTumPoseTrack(const std::string &path);

// The replay's answer to a "POSE" request: both readers on the recording's
// data.jsonl, handed to the visualisation. `externalPoseFlag` is the
// odometry parameter `useExternalPoses`. A visualisation of another type
// throws std::invalid_argument.
void addRecordedComparisonTracks(orvandel::Visualization &visualization,
                                 const std::string &dataJsonlPath, bool externalPoseFlag);

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_COMPARISON_TRACKS_H_
