#ifndef ORVANDEL_API_VISUALIZATION_RECORDED_POSE_H_
#define ORVANDEL_API_VISUALIZATION_RECORDED_POSE_H_

// A pose as recordings write it: {"time": t, KEY: {"position": {"x", "y",
// "z"}, "orientation": {"x", "y", "z", "w"}}}. Shared by every reader of
// recorded poses.

#include <nlohmann/json.hpp>
#include <string>

#include "orvandel/types.h"

namespace api {

// Reads parent[key] into `pose`, with the parent's "time" (required: a
// missing or non-numeric time throws the JSON library's error, as do
// missing or non-numeric coordinates once "x" is there). Without
// "position" the position stays zero, with a warning; a position or
// orientation without a non-null "x" fails with a warning. Without
// "orientation" the pose has none (all four components 0). False when the
// pose is to be skipped.
bool readRecordedPose(const nlohmann::json &parent, const std::string &key, orvandel::Pose &pose);

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_RECORDED_POSE_H_
