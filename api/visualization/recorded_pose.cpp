/*
 * Reads one recorded pose from JSON into an orvandel::Pose in a fixed order: time, then position,
 * then orientation, with hasX guarding each sub-object.
 */
#include "api/visualization/recorded_pose.h"

#include "util/logging.h"

namespace api {
namespace {

bool hasX(const nlohmann::json &object) {
  return object.is_object() && object.contains("x") && !object.at("x").is_null();
}

}  // namespace

bool readRecordedPose(const nlohmann::json &parent, const std::string &key, orvandel::Pose &pose) {
  pose.time = parent.at("time").get<double>();
  // Cleared first so a reused Pose carries nothing over; if the orientation check later fails, the
  // position has already been written.
  pose.position = {0.0, 0.0, 0.0};
  pose.orientation = {0.0, 0.0, 0.0, 0.0};
  const nlohmann::json &object = parent.at(key);
  // A non-object value at key lands here too, and the orientation test below then returns true,
  // keeping a zero, unoriented pose.
  if (!object.is_object() || !object.contains("position")) {
    util::warn("Missing position in `%s` pose.\n", key.c_str());
  } else {
    const nlohmann::json &p = object.at("position");
    if (!hasX(p)) {
      util::warn("Invalid position in `%s` pose.\n", key.c_str());
      return false;
    }
    pose.position = {p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>()};
  }
  if (!object.is_object() || !object.contains("orientation")) return true;
  const nlohmann::json &q = object.at("orientation");
  if (!hasX(q)) {
    util::warn("Invalid orientation in `%s` pose.\n", key.c_str());
    return false;
  }
  pose.orientation = {q.at("x").get<double>(), q.at("y").get<double>(), q.at("z").get<double>(),
                      q.at("w").get<double>()};
  return true;
}

}  // namespace api
