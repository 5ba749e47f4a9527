#ifndef ORVANDEL_REPLAY_RECORDING_LINES_H_
#define ORVANDEL_REPLAY_RECORDING_LINES_H_

// The parts of data.jsonl lines, read from their parsed JSON. Required keys
// are read with bounds-checked access, so a missing key or a short array
// throws the JSON library's error instead of reading past the value.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "replay/input_sample.h"

namespace replay {

// Prefixes a JSON library error with the place of the value it concerns, as
// "`values`[2]: [json.exception...] ...", and throws it as
// std::runtime_error.
[[noreturn]] void throwAtValue(const std::string &place, const std::exception &error);

// object.key read as T. A missing key throws the library's error, which names
// the key; a value of another type, or an `object` that is no JSON object,
// throws it with the key in front ("`time`: ... type must be number, but is
// string").
template <typename T>
T readValue(const nlohmann::json &object, const char *key) {
  const nlohmann::json *value = nullptr;
  try {
    value = &object.at(key);
  } catch (const nlohmann::json::type_error &error) {
    throwAtValue(std::string("`") + key + "`", error);
  }
  try {
    return value->get<T>();
  } catch (const nlohmann::json::exception &error) {
    throwAtValue(std::string("`") + key + "`", error);
  }
}

// values[index] read as T; a short list or a value of another type throws
// the library's error with the place in front ("`values`[0]: ...").
template <typename T>
T readElement(const nlohmann::json &values, std::size_t index, const std::string &key) {
  try {
    return values.at(index).get<T>();
  } catch (const nlohmann::json::exception &error) {
    throwAtValue("`" + key + "`[" + std::to_string(index) + "]", error);
  }
}

// A number read as a 32-bit integer (truncated like the JSON library's own
// conversion). A number outside the range throws std::runtime_error naming
// `key`; a value of another type throws the library's type error with the
// key in front.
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
