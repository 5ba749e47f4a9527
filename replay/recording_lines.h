#ifndef ORVANDEL_REPLAY_RECORDING_LINES_H_
#define ORVANDEL_REPLAY_RECORDING_LINES_H_

// The parts of data.jsonl lines, read from their parsed JSON. Required keys
// are read with bounds-checked access, so a missing key or a short array
// throws the JSON library's error instead of reading past the value.

#include <nlohmann/json.hpp>
#include <string>

#include "replay/input_sample.h"

namespace replay {

// A number read as a 32-bit integer (truncated like the JSON library's own
// conversion). A number outside the range throws std::runtime_error naming
// `key`; a value of another type throws the library's type error.
int readInt(const nlohmann::json &value, const char *key);

// The pose rule of recorded poses: the time from parent."time", position and
// orientation from parent.<key>. A missing position warns and stays zero; a
// position or orientation without a non-null "x" warns and fails.
bool readPose(const nlohmann::json &parent, const std::string &key, orvandel::Pose &pose);

enum class FrameLine { READ, SECOND_STEREO_DEPTH_HALF };

// The entries of a frame line into sample.frames and sample.frameNumber.
// Camera indices must lie in 0..4 (std::runtime_error otherwise); gaps below
// the highest index get default entries. The second line of a stereo depth
// frame is recognised and not read.
FrameLine readFrameLine(const nlohmann::json &line, double time, odometry::InputSample &sample);

// A "gps" or "rtkgps" object.
odometry::InputSample::Gnss readGnss(const nlohmann::json &fix, double time);

// The matches of a "vps" object; with its "pose", also the external pose.
void readVps(const nlohmann::json &vps, double time, odometry::InputSample &sample);

// An "externalPose" line; false when the pose rule fails.
bool readExternalPose(const nlohmann::json &line, odometry::InputSample::ExternalPose &pose);

// The raw text of a line holding a recorded pose ("groundTruth", "ARKit",
// "arengine", "arcore", "realsense" or "output", in this order of priority),
// with a recorded output renamed "outputPrevious"; false for other lines.
bool readPoseLine(const nlohmann::json &line, const std::string &text, std::string &poseLine);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_RECORDING_LINES_H_
