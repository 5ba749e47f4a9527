/*
 * Turns output records into compact JSON text. outputToJson starts from a record's stored extra
 * values, then writes the pose, motion, status and any global pose over them. OutputJsonExtras
 * keeps one object of extra values, overwrites it from each odometry output and returns its text,
 * so every output carries its own snapshot.
 */
#include "api/output/output_json.h"

#include "api/output/output_record.h"
#include "api/values/conversions.h"
#include "odometry/pipeline/output.h"
#include "util/logging.h"

namespace api {

using nlohmann::json;

namespace {

// The extra values before the first output. "stationaryImu" is added by the
// first update; "stationary" is never changed.
const char kExtrasTemplate[] = R"({
  "positionCovariance": null,
  "velocityCovariance": null,
  "focalLength": 0.0,
  "travelledDistance": 0.0,
  "travelledDistanceXY": 0.0,
  "biasMean": {
    "gyroscopeAdditive": null,
    "accelerometerAdditive": null,
    "accelerometerTransform": null
  },
  "biasCovarianceDiagonal": {
    "gyroscopeAdditive": null,
    "accelerometerAdditive": null,
    "accelerometerTransform": null
  },
  "stationary": false,
  "stationaryVisual": false,
  "poseTrail": []
})";

// The switch has no default, so a value outside the three enumerators falls out of it to the fatal
// error.
const char *statusName(orvandel::TrackingStatus status) {
  switch (status) {
    case orvandel::TrackingStatus::INIT:
      return "INIT";
    case orvandel::TrackingStatus::TRACKING:
      return "TRACKING";
    case orvandel::TrackingStatus::LOST_TRACKING:
      return "LOST_TRACKING";
  }
  util::fatal("invalid tracking status");
}

json poseEntry(const orvandel::Pose &pose) {
  return {{"time", pose.time},
          {"position", vectorToJson(pose.position)},
          {"orientation", quaternionToJson(pose.orientation)}};
}

// Serves both the bias means and their variance diagonals; transform carries the accelerometer
// scale or its variance.
json biasJson(const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
              const Eigen::Vector3d &transform) {
  return {{"gyroscopeAdditive", vectorToJson(toVector3d(gyroscope))},
          {"accelerometerAdditive", vectorToJson(toVector3d(accelerometer))},
          {"accelerometerTransform", vectorToJson(toVector3d(transform))}};
}

}  // namespace

json vectorToJson(const orvandel::Vector3d &v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

json quaternionToJson(const orvandel::Quaternion &q) {
  return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}};
}

// Goes through the array form, so both overloads give the same rows of columns: an Eigen (0, 1)
// entry is the second number of the first row.
json matrix3ToJson(const Eigen::Matrix3d &m) { return matrix3ToJson(matrix3ToArray(m)); }

json matrix3ToJson(const orvandel::Matrix3d &m) {
  json rows = json::array();
  for (const auto &row : m) rows.push_back(json::array({row[0], row[1], row[2]}));
  return rows;
}

json wgsToJson(const orvandel::WgsCoordinates &c) {
  return {{"latitude", c.latitude}, {"longitude", c.longitude}, {"altitude", c.altitude}};
}

std::string outputToJson(const OutputRecord &output) {
  json j;
  // Extras are copied first, so the assignments below replace any key they share and an extra can
  // never override pose, motion or status.
  if (!output.extraJson.empty()) {
    const json extras = json::parse(output.extraJson);
    for (const auto &member : extras.items()) j[member.key()] = member.value();
  }
  j["time"] = output.pose.time;
  j["position"] = vectorToJson(output.pose.position);
  j["orientation"] = quaternionToJson(output.pose.orientation);
  j["velocity"] = vectorToJson(output.velocity);
  j["angularVelocity"] = vectorToJson(output.angularVelocity);
  j["acceleration"] = vectorToJson(output.acceleration);
  j["status"] = statusName(output.status);
  if (output.globalPose) {
    const orvandel::GnssVioOutput &g = *output.globalPose;
    j["globalPose"] = {{"coordinates", wgsToJson(g.coordinates)},
                       {"enuPositionCovariance", matrix3ToJson(g.enuPositionCovariance)},
                       {"orientation", quaternionToJson(g.orientation)},
                       {"velocity", vectorToJson(g.velocity)},
                       {"velocityCovariance", matrix3ToJson(g.velocityCovariance)}};
  }
  // Without an indent dump() gives one line; keys come out sorted because the default object type
  // keeps them in a sorted map.
  return j.dump();
}

// Parsing the template gives every key its starting value, so stationary and an empty poseTrail
// appear even when update never writes them.
OutputJsonExtras::OutputJsonExtras() : values(json::parse(kExtrasTemplate)) {}

std::string OutputJsonExtras::update(const odometry::Output &o, const TravelledDistance &distance,
                                     bool withPoseTrail, const OutputFrame &frame) {
  values["positionCovariance"] = matrix3ToJson(o.positionCovariance);
  values["velocityCovariance"] = matrix3ToJson(o.velocityCovariance);
  values["focalLength"] = static_cast<double>(o.focalLength);
  values["travelledDistance"] = distance.total;
  values["travelledDistanceXY"] = distance.horizontalTotal;
  values["biasMean"] = biasJson(o.gyroscopeBias, o.accelerometerBias, o.accelerometerScale);
  values["biasCovarianceDiagonal"] =
      biasJson(o.gyroscopeBiasVariance, o.accelerometerBiasVariance, o.accelerometerScaleVariance);
  values["stationaryImu"] = o.stationaryImu;
  values["stationaryVisual"] = o.stationaryVisual;
  // Without the flag the trail stays the template's empty array; with it the trail is rebuilt each
  // time, each pose moved into the output frame.
  if (withPoseTrail) {
    json &trail = values["poseTrail"];
    trail = json::array();
    for (int i = 0; i < o.poseTrailSize(); ++i) {
      trail.push_back(poseEntry(frame.toOutputPose(o.poseTrailTime(i), o.poseTrailPosition(i),
                                                   o.poseTrailOrientation(i))));
    }
  }
  // The returned text is a copy, so later updates leave earlier outputs unchanged.
  return values.dump();
}

}  // namespace api
