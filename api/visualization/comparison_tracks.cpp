/*
 * Reads a recording's data.jsonl, and TUM files, into comparison tracks keyed by pose source.
 * forEachLine opens the file, skips inertial and frame lines by their text, parses each remaining
 * line and passes it to a reader's callback, putting "<path>:<line>: " in front of any error.
 * readPoseTracks and readGnssTracks each make their own pass. Each keeps its last ground-truth
 * pose or last fix in captured state, so that later altitude lines become kind 9 points.
 * addRecordedComparisonTracks runs both passes and hands the results to a "POSE" visualisation.
 */
#include "api/visualization/comparison_tracks.h"

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "api/visualization/recorded_pose.h"
#include "api/visualization/visualizations.h"
#include "util/line_reader.h"
#include "util/logging.h"

namespace api {
namespace {

using nlohmann::json;

// Lines longer than this are no pose lines: passed over (the recording
// reader warns about them).
constexpr std::size_t kMaxLineLength = 16u << 20;

// Calls `handle` with every JSON line of the file that is not an inertial or
// frame line. Errors name the file and the line, as the recording reader's do.
void forEachLine(const std::string &path, const std::function<void(const json &)> &handle) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened is not an error: the callback is never called and the reader
  // returns empty tracks.
  if (!file) return;
  util::LineReader lines(file, kMaxLineLength);
  std::string text;
  while (true) {
    const util::LineReader::Result result = lines.next(text);
    if (result == util::LineReader::Result::END) return;
    if (result == util::LineReader::Result::TOO_LONG) continue;
    // A plain substring test made before parsing, so any line holding these words anywhere is
    // skipped, including a pose line with a "frames" string value.
    if (text.find("gyro") != std::string::npos || text.find("acce") != std::string::npos ||
        text.find("frames") != std::string::npos) {
      continue;
    }
    // The place is built before parsing, so both the malformed-line error and errors thrown by the
    // callback carry the same prefix.
    const std::string place = path + ":" + std::to_string(lines.lineNumber()) + ": ";
    const json line = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (line.is_discarded()) {
      // Only a line with no final newline that fails to parse counts as a recording cut short; it
      // ends the read with a warning, while a broken line anywhere else throws.
      if (result == util::LineReader::Result::UNTERMINATED) {
        util::warn("The last line of %s is incomplete and was skipped.\n", path.c_str());
        return;
      }
      throw std::runtime_error(place + "Malformed JSON line: " + util::lineExcerpt(text));
    }
    // Rethrows the JSON library's errors with the place in front and their text kept, e.g.
    // "data.jsonl:2: [json.exception.out_of_range.403] key 'time' not found".
    try {
      handle(line);
    } catch (const std::exception &error) {
      throw std::runtime_error(place + error.what());
    }
  }
}

bool isAltitudeLine(const json &line) {
  // at() throws if "sensor" is absent, so both callers check contains("sensor") first; a sensor
  // value that is not an object gives false.
  const json &sensor = line.at("sensor");
  return sensor.is_object() && sensor.contains("type") && sensor.at("type") == "altitude";
}

// The pose keys in the order they are tried; the first one a line has is
// the only one taken from it.
const std::pair<const char *, int> kPoseKeys[] = {{"groundTruth", kSourceGroundTruth},
                                                  {"ARKit", kSourceArkit},
                                                  {"arengine", kSourceArEngine},
                                                  {"arcore", kSourceArcore},
                                                  {"realsense", kSourceRealsense},
                                                  {"zed", kSourceZed},
                                                  {"output", kSourceOursPrevious},
                                                  {"robotArm", kSourceRobotArm},
                                                  {"externalPose", kSourceExternalPose},
                                                  {"varjo", kSourceVarjo},
                                                  {"vive", kSourceVive},
                                                  {"quest", kSourceUnknown},
                                                  {"unknownPose", kSourceUnknown}};

GnssFix readFix(const json &line, const json &object) {
  // The covariance diagonal from the horizontal and vertical accuracies.
  const double a = object.at("accuracy").get<double>();
  const double v =
      object.contains("verticalAccuracy") ? object.at("verticalAccuracy").get<double>() : a;
  GnssFix fix;
  fix.position = {object.at("latitude").get<double>(), object.at("longitude").get<double>(),
                  object.at("altitude").get<double>()};
  fix.time = line.at("time").get<double>();
  fix.covariance = {{{a * a, 0, 0}, {0, a * a, 0}, {0, 0, v * v}}};
  return fix;
}

}  // namespace

PoseTracks readPoseTracks(const std::string &dataJsonlPath) {
  PoseTracks tracks;
  bool haveGroundTruth = false;
  orvandel::Pose lastGroundTruth{};
  forEachLine(dataJsonlPath, [&](const json &line) {
    if (!line.is_object()) return;
    // Because of the break below, only the first listed key the line has is used. A line with both
    // "groundTruth" and "output" adds to kind 1 only, even when its ground truth is rejected.
    for (const auto &[key, kind] : kPoseKeys) {
      if (!line.contains(key)) continue;
      // The track is made before the read, so a rejected pose still leaves its kind in the map,
      // possibly with an empty track.
      PoseTrack &track = tracks[kind];
      orvandel::Pose pose;
      if (readRecordedPose(line, key, pose)) {
        track.push_back(pose);
        if (kind == kSourceGroundTruth) {
          lastGroundTruth = pose;
          haveGroundTruth = true;
        }
      }
      break;
    }
    if (line.contains("gnssEnu")) {
      const json &mean = line.at("gnssEnu").at("mean");
      // The ENU mean becomes a kind 8 pose at the line's time, with all four orientation
      // components 0, meaning no orientation.
      tracks[kSourceRtkGps].push_back(
          {line.at("time").get<double>(),
           {mean.at(0).get<double>(), mean.at(1).get<double>(), mean.at(2).get<double>()},
           {0.0, 0.0, 0.0, 0.0}});
    } else if (haveGroundTruth && line.contains("sensor")) {
      PoseTrack &track = tracks[kSourceAltitude];
      if (isAltitudeLine(line)) {
        // The last good ground-truth pose with the line's time and first value as z: ground truth
        // at x 5 and an altitude of 7 at time 1.5 give a pose at x 5, z 7, time 1.5.
        orvandel::Pose pose = lastGroundTruth;
        pose.time = line.at("time").get<double>();
        pose.position.z = line.at("sensor").at("values").at(0).get<double>();
        track.push_back(pose);
      }
    } else if (line.contains("vps") && line.at("vps").is_object() &&
               line.at("vps").contains("pose")) {
      PoseTrack &track = tracks[kSourceVps];
      // The VPS object is copied and given the line's time, since readRecordedPose is handed this
      // object in place of the line.
      json vps = line.at("vps");
      vps["time"] = line.at("time");
      orvandel::Pose pose;
      if (readRecordedPose(vps, "pose", pose)) track.push_back(pose);
    }
  });
  return tracks;
}

GnssTracks readGnssTracks(const std::string &dataJsonlPath) {
  GnssTracks tracks;
  bool haveFix = false;
  GnssFix lastFix;
  forEachLine(dataJsonlPath, [&](const json &line) {
    if (!line.is_object()) return;
    if (line.contains("gps") || line.contains("rtkgps")) {
      // When a line has both keys, "gps" wins, because rtk is true only without it.
      const bool rtk = !line.contains("gps");
      lastFix = readFix(line, line.at(rtk ? "rtkgps" : "gps"));
      tracks[rtk ? kSourceRtkGps : kSourceGps].push_back(lastFix);
      haveFix = true;
    } else if (haveFix && line.contains("sensor")) {
      GnssTrack &track = tracks[kSourceAltitude];
      if (isAltitudeLine(line)) {
        // Latitude, longitude and covariance come from the last fix of either kind; only altitude
        // and time change.
        GnssFix fix = lastFix;
        fix.position.altitude = line.at("sensor").at("values").at(0).get<double>();
        fix.time = line.at("time").get<double>();
        track.push_back(fix);
      }
    }
  });
  return tracks;
}

PoseTrack readTumPoseTrack(const std::string &path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("Could not open " + path + ".");
  PoseTrack track;
  std::string text;
  int number = 0;
  // number counts every line, blank and comment lines too, so an error names the file's own line.
  while (std::getline(file, text)) {
    ++number;
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos || text[start] == '#') continue;
    std::istringstream fields(text);
    orvandel::Pose pose;
    std::string rest;
    // Eight fields are read as t x y z qx qy qz qw. A further read that succeeds means extra
    // fields, which throws just like a short line.
    if (!(fields >> pose.time >> pose.position.x >> pose.position.y >> pose.position.z >>
          pose.orientation.x >> pose.orientation.y >> pose.orientation.z >> pose.orientation.w) ||
        (fields >> rest)) {
      throw std::runtime_error(path + ":" + std::to_string(number) +
                               ": expected \"t x y z qx qy qz qw\".");
    }
    track.push_back(pose);
  }
  return track;
}

void addRecordedComparisonTracks(orvandel::Visualization &visualization,
                                 const std::string &dataJsonlPath, bool externalPoseFlag) {
  // The type is checked first, so a wrong visualisation throws before the file is opened.
  auto *pose = dynamic_cast<VisualizationPose *>(&visualization);
  if (!pose) throw std::invalid_argument("comparison tracks need a \"POSE\" visualization");
  // Each reader opens and reads the file on its own, so the file is read twice.
  const PoseTracks poseTracks = readPoseTracks(dataJsonlPath);
  const GnssTracks gnssTracks = readGnssTracks(dataJsonlPath);
  pose->addComparisonTracks(poseTracks, gnssTracks, externalPoseFlag);
}

}  // namespace api
