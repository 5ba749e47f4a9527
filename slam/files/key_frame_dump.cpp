/*
 * Turns a map's key frames into a JSON-lines dump. Each key frame becomes one compact object with
 * its time, its id and a pose composed from its map pose and two fixed transforms. When the key
 * frame has outgoing loop-closure links, the object also holds their target ids and a red-to-green
 * colour for each link weight. writeKeyFramesJson builds the two transforms once, streams one
 * object per key frame through an atomic file write, and turns its failure results into
 * exceptions.
 */
#include "slam/files/key_frame_dump.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>

#include "slam/map/map.h"
#include "util/atomic_file_write.h"
#include "util/transform.h"

namespace slam {
namespace {

// trunc(value * 255) as a byte; out-of-range and NaN weights are clamped so
// the colour stays a colour.
int colorByte(double value) {
  const double scaled = std::trunc(value * 255.0);
  // NaN fails every comparison, so the negated test sends NaN, zero and negative values to 0; 0.5
  // gives trunc(127.5) = 127.
  if (!(scaled > 0.0)) return 0;
  return static_cast<int>(std::min(scaled, 255.0));
}

nlohmann::json keyFrameObject(const Map &map, const KeyFrame &keyFrame,
                              const util::SE3 &imuToCamera, const util::SE3 &outputToImu) {
  // Applied right to left: a point in output coordinates goes into IMU coordinates, then through
  // imuToCamera, then into the map.
  const util::SE3 pose = keyFrame.mapPose.compose(imuToCamera).compose(outputToImu);
  nlohmann::json object;
  object["time"] = keyFrame.time;
  object["id"] = keyFrame.id;
  object["position"] = {
      {"x", pose.position.x()}, {"y", pose.position.y()}, {"z", pose.position.z()}};
  object["orientation"] = {{"x", pose.orientation.x()},
                           {"y", pose.orientation.y()},
                           {"z", pose.orientation.z()},
                           {"w", pose.orientation.w()}};
  const Map::ConstLinkRange links = map.loopClosureLinks(keyFrame.id);
  // A key frame without links gets neither key rather than empty arrays; nlohmann::json keeps
  // object keys sorted, so the dump lists them alphabetically.
  if (!links.empty()) {
    nlohmann::json ids = nlohmann::json::array();
    nlohmann::json colors = nlohmann::json::array();
    for (const LoopClosureLink &link : links) {
      ids.push_back(link.to);
      colors.push_back(linkColor(link.weight));
    }
    object["loopClosureIds"] = std::move(ids);
    object["loopClosureLinkColors"] = std::move(colors);
  }
  return object;
}

}  // namespace

std::string linkColor(double weight) {
  char text[16];
  // Each byte lies in 0..255, so the text is always seven characters and fits the buffer; 0.1
  // gives trunc(229.5) = 229 and trunc(25.5) = 25, so "#e51900".
  std::snprintf(text, sizeof(text), "#%02x%02x%02x", colorByte(1.0 - weight), colorByte(weight), 0);
  return text;
}

void writeKeyFramesJson(const Map &map, const Eigen::Matrix4d &imuToOutput,
                        const Eigen::Matrix4d &imuToCamera, const std::string &path) {
  const util::SE3 outputToImu = util::SE3::fromMatrix(imuToOutput).inverse();
  const util::SE3 cameraFromImu = util::SE3::fromMatrix(imuToCamera);
  std::string error;
  const util::FileWriteResult result = util::writeFileAtomically(
      path,
      [&](std::ostream &file) {
        for (const KeyFrame &keyFrame : map.keyFrames()) {
          file << keyFrameObject(map, keyFrame, cameraFromImu, outputToImu).dump() << '\n';
          // Stops at the first failed line, so nothing more is written into a broken stream.
          if (!file) return false;
        }
        return true;
      },
      &error);
  if (result == util::FileWriteResult::kNotOpened) {
    throw std::runtime_error("failed to open " + path + " for writing: " + error);
  }
  if (result == util::FileWriteResult::kNotWritten) {
    throw std::runtime_error("failed to write key frames to " + path + ": " + error);
  }
}

}  // namespace slam
