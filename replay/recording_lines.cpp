/*
 * Reads the parts of parsed data.jsonl lines into odometry::InputSample fields: camera frame
 * entries, GNSS fixes, VPS matches, and external and recorded poses. The small readers readInt,
 * readValue, readElement and readMatrix3 wrap the JSON library's bounds-checked access. They
 * rethrow each failure as std::runtime_error with the key or array place in front, so a caller
 * only adds the line's place. Optional keys are tested first with contains or hasValue and fall
 * back to defaults, while required keys are read directly and throw when absent. Frame lines go
 * through readEntry once per entry and are placed by camera index.
 */
#include "replay/recording_lines.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "recorder/color_formats.h"
#include "util/logging.h"

namespace replay {
namespace {

using nlohmann::json;
using odometry::InputSample;

// True only for an object that holds the key with a non-null value, so an explicit null counts as
// absent and a non-object parent gives false instead of throwing.
bool hasValue(const json &object, const char *key) {
  return object.is_object() && object.contains(key) && !object.at(key).is_null();
}

// Nine bounds-checked reads; a short row or a non-number fails with its exact place, e.g.
// "`positionCovariance`[1][2]: ..." when the second row has only two elements.
orvandel::Matrix3d readMatrix3(const json &rows, const char *key) {
  orvandel::Matrix3d matrix;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      try {
        matrix[i][k] = rows.at(i).at(k).get<double>();
      } catch (const json::exception &error) {
        throwAtValue(
            "`" + std::string(key) + "`[" + std::to_string(i) + "][" + std::to_string(k) + "]",
            error);
      }
    }
  }
  return matrix;
}

orvandel::Vector3d readVector3(const json &values, const char *key) {
  return {readElement<double>(values, 0, key), readElement<double>(values, 1, key),
          readElement<double>(values, 2, key)};
}

// Each of the four intrinsics is overwritten only when present and non-null, keeping the frame's
// earlier value otherwise. "focalLength" is a fallback read only when either focal length is still
// zero or negative afterwards, and it then sets both: {"focalLengthX": 600, "focalLength": 500}
// with no Y gives 500 for X as well when Y starts at or below zero.
void readCameraParameters(const json &parameters, InputSample::CameraFrame &frame) {
  const std::pair<const char *, double *> fields[] = {{"focalLengthX", &frame.focalLengthX},
                                                      {"focalLengthY", &frame.focalLengthY},
                                                      {"principalPointX", &frame.principalPointX},
                                                      {"principalPointY", &frame.principalPointY}};
  for (const auto &[key, value] : fields) {
    if (hasValue(parameters, key)) *value = readValue<double>(parameters, key);
  }
  if ((frame.focalLengthX <= 0 || frame.focalLengthY <= 0) && hasValue(parameters, "focalLength")) {
    frame.focalLengthX = frame.focalLengthY = readValue<double>(parameters, "focalLength");
  }
}

// The camera index goes back through cameraIndex so the caller can place the frame. The entry's
// own "time" overrides the line time, "cameraInd" is required, and every other key is optional.
// Each feature needs an "id" and a "point" of at least two numbers.
InputSample::CameraFrame readEntry(const json &entry, double time, int &cameraIndex) {
  InputSample::CameraFrame frame;
  frame.time = time;
  if (hasValue(entry, "time")) frame.time = readValue<double>(entry, "time");
  if (entry.contains("cameraParameters")) readCameraParameters(entry.at("cameraParameters"), frame);
  cameraIndex = readInt(entry.at("cameraInd"), "cameraInd");
  if (entry.contains("features")) {
    for (const json &feature : entry.at("features")) {
      const json &point = feature.at("point");
      frame.features.push_back({readInt(feature.at("id"), "id"),
                                readElement<float>(point, 0, "point"),
                                readElement<float>(point, 1, "point")});
    }
  }
  if (entry.contains("colorFormat")) {
    frame.colorFormat =
        recorder::colorFormatFromString(readValue<std::string>(entry, "colorFormat"));
  }
  if (entry.contains("missingBitmap")) {
    frame.missingBitmap = readValue<bool>(entry, "missingBitmap");
  }
  if (entry.contains("depthScale")) {
    frame.depthScale = readValue<double>(entry, "depthScale");
    frame.hasDepthScale = true;
  }
  if (entry.contains("aligned")) frame.notAligned = !readValue<bool>(entry, "aligned");
  if (entry.contains("width")) frame.width = readInt(entry.at("width"), "width");
  if (entry.contains("height")) frame.height = readInt(entry.at("height"), "height");
  // Width and height must be read first, because a missing depth size falls back to the colour
  // size just set: width 640 with no "depthWidth" gives depthWidth 640.
  frame.depthWidth =
      entry.contains("depthWidth") ? readInt(entry.at("depthWidth"), "depthWidth") : frame.width;
  frame.depthHeight = entry.contains("depthHeight")
                          ? readInt(entry.at("depthHeight"), "depthHeight")
                          : frame.height;
  if (entry.contains("descriptorPath")) {
    frame.descriptorPath = readValue<std::string>(entry, "descriptorPath");
  }
  return frame;
}

// The recorder writes a stereo depth frame as two lines; the second holds the
// second depth camera as index 3 with its images as 4 and 5.
bool isSecondStereoDepthHalf(const json &entries) {
  if (entries.empty()) return false;
  const json &first = entries.at(0);
  return first.is_object() && first.value("cameraInd", json()) == json(3) &&
         first.value("type", json()) == json("depth");
}

}  // namespace

void throwAtValue(const std::string &place, const std::exception &error) {
  throw std::runtime_error(place + ": " + error.what());
}

// The range is checked before get<int> because the library's conversion would narrow a wider
// number instead of failing. A non-number skips all three checks and reaches get<int>, whose type
// error is rethrown with the key. Example: 3000000000 is unsigned and above the int maximum, so it
// throws the range error.
int readInt(const json &value, const char *key) {
  constexpr std::int64_t kMin = std::numeric_limits<int>::min();
  constexpr std::int64_t kMax = std::numeric_limits<int>::max();
  bool inRange = true;
  if (value.is_number_unsigned()) {
    inRange = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax);
  } else if (value.is_number_integer()) {
    const std::int64_t v = value.get<std::int64_t>();
    inRange = v >= kMin && v <= kMax;
  } else if (value.is_number_float()) {
    // Truncation keeps values just past the ends in range.
    const double v = std::trunc(value.get<double>());
    // 2147483647.9 truncates to 2147483647 and passes, while 2147483648.0 fails; a NaN fails both
    // comparisons and is refused.
    inRange = v >= double(kMin) && v <= double(kMax);
  }
  if (!inRange) {
    throw std::runtime_error("`" + std::string(key) + "` " + value.dump() +
                             " is outside the range of a 32-bit integer");
  }
  try {
    return value.get<int>();
  } catch (const json::exception &error) {
    throwAtValue("`" + std::string(key) + "`", error);
  }
}

// Time is read first, so a missing "time" throws before any pose check. Position and orientation
// start at zero. A pose without "position" warns but goes on with the origin, and one without
// "orientation" returns true with an all-zero quaternion. Once "x" is present, a missing "y", "z"
// or "w" throws instead of returning false.
bool readPose(const json &parent, const std::string &key, orvandel::Pose &pose) {
  pose.time = readValue<double>(parent, "time");
  pose.position = {0.0, 0.0, 0.0};
  pose.orientation = {0.0, 0.0, 0.0, 0.0};
  const json &object = parent.at(key);
  if (!object.is_object() || !object.contains("position")) {
    util::warn("Missing position in `%s` pose.\n", key.c_str());
  } else {
    const json &position = object.at("position");
    if (!hasValue(position, "x")) {
      util::warn("Invalid position in `%s` pose.\n", key.c_str());
      return false;
    }
    pose.position = {readValue<double>(position, "x"), readValue<double>(position, "y"),
                     readValue<double>(position, "z")};
  }
  if (!object.is_object() || !object.contains("orientation")) return true;
  const json &orientation = object.at("orientation");
  if (!hasValue(orientation, "x")) {
    util::warn("Invalid orientation in `%s` pose.\n", key.c_str());
    return false;
  }
  pose.orientation = {readValue<double>(orientation, "x"), readValue<double>(orientation, "y"),
                      readValue<double>(orientation, "z"), readValue<double>(orientation, "w")};
  return true;
}

FrameLine readFrameLine(const json &line, double time, InputSample &sample) {
  const json &entries = line.at("frames");
  if (!entries.is_array()) throw std::runtime_error("\"frames\" of a frame line is not a list");
  // Returns before frameNumber and frames are touched, so the sample keeps whatever it held.
  if (isSecondStereoDepthHalf(entries)) return FrameLine::SECOND_STEREO_DEPTH_HALF;
  sample.frameNumber = readInt(line.at("number"), "number");
  // Replaces any earlier list with an empty one that is filled by camera index.
  sample.frames.emplace();
  std::vector<InputSample::CameraFrame> &frames = *sample.frames;
  for (const json &entry : entries) {
    int cameraIndex = 0;
    InputSample::CameraFrame frame = readEntry(entry, time, cameraIndex);
    // Checking before growing bounds the list to five entries whatever the recording says.
    if (cameraIndex < 0 || cameraIndex > 4) {
      throw std::runtime_error("Camera index " + std::to_string(cameraIndex) +
                               " outside 0..4 in frame line " + std::to_string(sample.frameNumber));
    }
    // Gaps get default frames carrying the line time: entries with indices 2 and 0 give three
    // frames, with frame 1 left default. A repeated index keeps the later entry.
    while (frames.size() < static_cast<std::size_t>(cameraIndex) + 1) {
      frames.emplace_back();
      frames.back().time = time;
    }
    frames[cameraIndex] = std::move(frame);
  }
  return FrameLine::READ;
}

InputSample::Gnss readGnss(const json &fix, double time) {
  const double accuracy = readValue<double>(fix, "accuracy");
  const double vertical =
      fix.contains("verticalAccuracy") ? readValue<double>(fix, "verticalAccuracy") : accuracy;
  InputSample::Gnss gnss;
  gnss.position = {readValue<double>(fix, "latitude"), readValue<double>(fix, "longitude"),
                   readValue<double>(fix, "altitude")};
  gnss.time = time;
  // The horizontal accuracy squared fills the first two diagonal entries and the vertical one the
  // third: "accuracy" 3 alone gives 9, 9, 9; with "verticalAccuracy" 5 it gives 9, 9, 25.
  gnss.covariance[0][0] = accuracy * accuracy;
  gnss.covariance[1][1] = accuracy * accuracy;
  gnss.covariance[2][2] = vertical * vertical;
  return gnss;
}

void readVps(const json &vps, double time, InputSample &sample) {
  sample.vps.emplace();
  const json &rays = vps.at("rays");
  const json &points = vps.at("points");
  // Pairs by position up to the shorter list, so extra rays or points are ignored; the matches
  // stay even when the pose below fails.
  for (std::size_t i = 0; i < rays.size() && i < points.size(); ++i) {
    sample.vps->push_back({readVector3(rays.at(i), "rays"), readVector3(points.at(i), "points")});
  }
  if (!vps.contains("pose")) return;
  // readPose takes the time from its parent object, so a copy of the VPS object gets the line time
  // as "time", replacing any it held.
  json parent = vps;
  parent["time"] = time;
  InputSample::ExternalPose external;
  if (!readPose(parent, "pose", external.pose)) return;
  const json &pose = vps.at("pose");
  external.orientationVariance =
      pose.contains("orientationVariance") ? readValue<double>(pose, "orientationVariance") : 1.0;
  if (pose.contains("positionCovariance")) {
    external.positionCovariance = readMatrix3(pose.at("positionCovariance"), "positionCovariance");
  } else {
    external.positionCovariance = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  }
  sample.externalPose = external;
}

bool readExternalPose(const json &line, InputSample::ExternalPose &pose) {
  const json &object = line.at("externalPose");
  // Unlike VPS, "positionCovariance" is required here and a missing variance becomes -1. The pose
  // is filled even when readPose returns false, and the caller decides whether to use it.
  pose.orientationVariance = object.contains("orientationVariance")
                                 ? readValue<double>(object, "orientationVariance")
                                 : -1.0;
  pose.positionCovariance = readMatrix3(object.at("positionCovariance"), "positionCovariance");
  return readPose(line, "externalPose", pose.pose);
}

bool readPoseLine(const json &line, const std::string &text, std::string &poseLine) {
  // Checked in this order, so a line holding several of these keys is taken as the first one
  // found; only "output" gets a new name.
  static const std::pair<const char *, const char *> kPoseKeys[] = {
      {"groundTruth", nullptr}, {"ARKit", nullptr},     {"arengine", nullptr},
      {"arcore", nullptr},      {"realsense", nullptr}, {"output", "outputPrevious"}};
  for (const auto &[key, replacement] : kPoseKeys) {
    if (!line.contains(key)) continue;
    poseLine = text;
    if (replacement) {
      // Only the first occurrence of "\"output\"" in the raw text is renamed, e.g.
      // {"time":1,"output":{...}} becomes {"time":1,"outputPrevious":{...}}, and the rest stays
      // byte for byte.
      const std::string quoted = std::string("\"") + key + "\"";
      const std::size_t at = poseLine.find(quoted);
      if (at != std::string::npos) {
        poseLine.replace(at, quoted.size(), std::string("\"") + replacement + "\"");
      }
    }
    return true;
  }
  return false;
}

}  // namespace replay
