/*
 * Implements the recording reader as InputJSONL, which reads data.jsonl one line at a time through
 * util::LineReader and turns each line into at most one kind of sample data. next() sorts out the
 * line result and parses the line. It then hands the JSON to readContent, which picks a handler by
 * the first kind key it finds and uses the recording_lines readers. The warn-once flags and
 * vpsPoses live on the object and are not reset by restart(), which only reopens the file.
 * estimateFrameRate opens its own reader, so it leaves the replay position alone.
 */
#include "replay/recording_reader.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "parameters/parameters.h"
#include "replay/lidar_file.h"
#include "replay/recording_lines.h"
#include "replay/recording_paths.h"
#include "replay/video_input.h"
#include "util/file_utils.h"
#include "util/line_reader.h"
#include "util/logging.h"

namespace replay {
namespace {

using nlohmann::json;
using odometry::InputI;
using odometry::InputSample;
using odometry::Parameters;

// With exceptions off, a parse failure gives a discarded value that next() tests, so the error can
// be thrown with the line's place.
json parseLine(const std::string &text) {
  return json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

// Frame rates above this are taken for a recording whose frame times are
// broken, not for a camera.
constexpr double kMaxFrameRate = 10000.0;

// The error of one line of data.jsonl, with its place: "<path>:<line>: <what>".
[[noreturn]] void throwAtLine(const std::string &path, std::size_t number,
                              const std::string &what) {
  throw std::runtime_error(path + ":" + std::to_string(number) + ": " + what);
}

class InputJSONL : public InputI {
 public:
  // When opening fails, stat tells an existing non-regular path from a missing or unreadable one
  // for the message. Videos are counted by asking framePath for index 0, 1, 2 and so on until a
  // path is empty, so cameras after a gap are not counted.
  InputJSONL(const std::string &folder, const Parameters *parameters)
      : folder(folder),
        dataPath(util::joinPath(folder, "data.jsonl")),
        lidarTimeOffset(parameters ? parameters->odometry.lidarTimeOffset : 0.0) {
    open();
    if (!stream) {
      struct stat status;
      if (stat(dataPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        throw std::runtime_error(dataPath + " is not a regular file.");
      }
      throw std::runtime_error("Could not open " + dataPath + ".");
    }
    bool isImageFolder = false;
    while (!framePath(cameraCount, &isImageFolder).empty()) ++cameraCount;
  }

  // Returns false only when the stream ends or no reader exists. Skipped lines return true with
  // the cleared sample, so the caller can tell a passed-over line from the end.
  bool next(InputSample &sample) override {
    sample.clear();
    // After a restart() whose open failed there is no reader, and the stream just ends.
    if (!lines) return false;
    switch (lines->next(line)) {
      case util::LineReader::Result::END:
        return false;
      case util::LineReader::Result::UNTERMINATED:
        warnUnterminated();
        return false;
      case util::LineReader::Result::TOO_LONG:
        util::warn("Line %zu of %s is longer than %zu bytes; skipped.\n", lines->lineNumber(),
                   dataPath.c_str(), kMaxRecordingLineLength);
        return true;
      case util::LineReader::Result::LINE:
        break;
    }
    const json value = parseLine(line);
    if (value.is_discarded()) {
      // Thrown outside the try below, so the place is not put in front twice.
      throwAtLine(dataPath, lines->lineNumber(), "Malformed JSON line: " + util::lineExcerpt(line));
    }
    if (!value.is_object() || value.contains("version") || !value.contains("time")) return true;
    try {
      sample.time = readValue<double>(value, "time");
      readContent(value, sample);
    } catch (const std::exception &error) {
      // Cleared so that a caller catching the error does not see half of a line's data.
      sample.clear();
      throwAtLine(dataPath, lines->lineNumber(), error.what());
    }
    return true;
  }

  void restart() override { open(); }

  std::string framePath(int cameraIndex, bool *isImageFolder) const override {
    bool flag = false;
    const std::string path = findVideoPath(folder, cameraIndex, flag);
    if (isImageFolder) *isImageFolder = flag;
    return path;
  }

  std::string path() const override { return dataPath; }
  int videoCount() const override { return cameraCount; }
  bool estimateFrameRate(double *framesPerSecond) const override;

 private:
  // Only a regular file: opening a named pipe would wait for a writer.
  void open() {
    stream.close();
    stream.clear();
    lines.reset();
    // failbit leaves the stream false and lines null; the constructor turns this into an exception
    // and next() into the end.
    if (!isRegularFile(dataPath)) {
      stream.setstate(std::ios::failbit);
      return;
    }
    stream.open(dataPath, std::ios::binary);
    if (stream) lines = std::make_unique<util::LineReader>(stream, kMaxRecordingLineLength);
  }

  void warnUnterminated() const {
    // An empty text means the file ended right after a line end. A CR in the text means the rest
    // of the file, with CR-only line ends, came back as one unterminated line.
    if (line.empty()) return;
    if (line.find('\r') != std::string::npos) {
      util::warn(
          "%s: line %zu and all after it end in CR alone, which ends no line; they are not "
          "read.\n",
          dataPath.c_str(), lines->lineNumber());
      return;
    }
    util::warn(
        "The last line of %s has no line end (the recording was cut off?); the replay ends "
        "before it.\n",
        dataPath.c_str());
  }

  // The first key of the line that names a kind decides what the sample
  // carries; a line gives one kind of data only.
  void readContent(const json &value, InputSample &sample) {
    // Checks run in the order written, so a line with both "sensor" and "gps" gives only the
    // sensor reading; a "depth" line, or one of no known kind, leaves just the time.
    const double time = sample.time;
    if (value.contains("sensor")) return readSensor(value.at("sensor"), sample);
    if (value.contains("frames")) {
      if (readFrameLine(value, time, sample) == FrameLine::READ) return;
      if (!warnedStereoDepth) {
        util::warn(
            "The replay plays only the first half of stereo depth frames; the lines of "
            "depth camera 3 are skipped.\n");
        warnedStereoDepth = true;
      }
      // Clearing also drops the time, so the skipped half is an empty sample, like a header line.
      sample.clear();
      return;
    }
    if (value.contains("gps")) return void(sample.gnss = readGnss(value.at("gps"), time));
    if (value.contains("rtkgps")) {
      return void(sample.gnss = readGnss(value.at("rtkgps"), time));
    }
    if (value.contains("lidar")) return readLidar(value.at("lidar"), time, sample);
    if (value.contains("depth")) return;
    // Once a VPS line has carried a pose, external poses are VPS poses and
    // the recorded "externalPose" lines are passed over.
    if (value.contains("externalPose") && !vpsPoses) {
      InputSample::ExternalPose pose;
      if (readExternalPose(value, pose)) sample.externalPose = pose;
      return;
    }
    if (value.contains("trigger")) {
      const json &trigger = value.at("trigger");
      if (trigger.is_object() && trigger.contains("tag")) {
        sample.triggerTag = readInt(trigger.at("tag"), "tag");
      }
      return;
    }
    if (value.contains("vps")) {
      const json &vps = value.at("vps");
      // Set as soon as a VPS object has a "pose", before readVps checks that pose, so later
      // "externalPose" lines are passed over even if this pose fails the pose rule.
      if (vps.is_object() && vps.contains("pose")) vpsPoses = true;
      return readVps(vps, time, sample);
    }
    std::string poseLine;
    // The raw text of the line, not a re-serialized JSON, goes into poseLine, so its formatting is
    // kept.
    if (readPoseLine(value, line, poseLine)) sample.poseLine = std::move(poseLine);
  }

  void readSensor(const json &sensor, InputSample &sample) {
    // "type" is required. Unknown types leave the sample with its time only, and "altitude" uses
    // the first of "values".
    const std::string type = readValue<std::string>(sensor, "type");
    if (type == "gyroscope") {
      sample.gyroscope = readVector(sensor.at("values"));
    } else if (type == "accelerometer") {
      sample.accelerometer = readVector(sensor.at("values"));
    } else if (type == "altitude") {
      sample.altitude = readElement<float>(sensor.at("values"), 0, "values");
    }
  }

  static orvandel::Vector3d readVector(const json &values) {
    return {readElement<double>(values, 0, "values"), readElement<double>(values, 1, "values"),
            readElement<double>(values, 2, "values")};
  }

  void readLidar(const json &lidar, double time, InputSample &sample) {
    const std::string model = readValue<std::string>(lidar, "model");
    const std::string dataFile = readValue<std::string>(lidar, "dataFile");
    const std::string path = pathInsideFolder(folder, dataFile);
    if (path.empty()) {
      if (!warnedLidarPath) {
        util::warn(
            "Lidar data file `%s` is not a relative path inside the recording folder; "
            "ignored.\n",
            dataFile.c_str());
        warnedLidarPath = true;
      }
      return;
    }
    std::string bytes;
    // Each warning is given once per reader. MISSING covers any failure to open, not only an
    // absent file.
    switch (readRecordingFile(path, bytes)) {
      case FileRead::READ:
        break;
      case FileRead::MISSING:
        if (!warnedLidarFile) util::warn("Lidar data file(s) not found: %s\n", path.c_str());
        warnedLidarFile = true;
        return;
      case FileRead::NOT_REGULAR:
        if (!warnedLidarKind) {
          util::warn("Lidar data file %s is not a regular file; not read.\n", path.c_str());
        }
        warnedLidarKind = true;
        return;
    }
    sample.lidar = decodeLidarScan(bytes, util::parseLidarModel(model), time, lidarTimeOffset);
  }

  const std::string folder;
  const std::string dataPath;
  const double lidarTimeOffset;
  std::ifstream stream;
  std::unique_ptr<util::LineReader> lines;
  // Text of the line last read; warnUnterminated and readPoseLine use it after next() has filled
  // it.
  std::string line;
  int cameraCount = 0;
  bool warnedLidarFile = false;
  bool warnedLidarKind = false;
  bool warnedLidarPath = false;
  bool warnedStereoDepth = false;
  bool vpsPoses = false;
};

// The frame "number" and "time" of a frame line, when it parses.
bool frameLineNumberAndTime(const std::string &text, double &number, double &time) {
  const json value = parseLine(text);
  if (!value.is_object()) return false;
  const json numberValue = value.value("number", json());
  const json timeValue = value.value("time", json());
  // A missing key yields null through value() and fails here, as does a line that is no JSON
  // object.
  if (!numberValue.is_number() || !timeValue.is_number()) return false;
  number = numberValue.get<double>();
  time = timeValue.get<double>();
  return true;
}

// Frames per second between the second frame line and the last one, which
// leaves out a first frame that may have been delayed.
bool InputJSONL::estimateFrameRate(double *framesPerSecond) const {
  *framesPerSecond = -1.0;
  if (!isRegularFile(dataPath)) return false;
  std::ifstream file(dataPath, std::ios::binary);
  util::LineReader reader(file, kMaxRecordingLineLength);
  std::string text, last;
  int counted = 0;
  double number0 = 0, time0 = 0;
  // The substring test is only a cheap filter, so any line containing "frames" counts. The second
  // counted line becomes the reference; if it lacks a numeric number and time, it is not counted
  // and the next candidate is tried. Example: frame lines numbered 1 at 0.0 s, 2 at 0.1 s, up to
  // 31 at 3.0 s give (31 − 2) / (3.0 − 0.1) = 10 frames per second.
  for (auto result = reader.next(text); result != util::LineReader::Result::END;
       result = reader.next(text)) {
    // Too-long and unterminated lines are passed over.
    if (result != util::LineReader::Result::LINE) continue;
    if (text.find("frames") == std::string::npos) continue;
    if (counted == 1 && !frameLineNumberAndTime(text, number0, time0)) continue;
    ++counted;
    last = text;
  }
  double number1 = 0, time1 = 0;
  // Needs at least three frame lines: the skipped first, the reference and a later last one, which
  // must parse.
  if (counted < 3 || !frameLineNumberAndTime(last, number1, time1)) return false;
  if (number1 - number0 <= 0 || time1 - time0 <= 0) return false;
  const double rate = std::round((number1 - number0) / (time1 - time0));
  // A rate that rounds to 0, such as 0.4, or one above kMaxFrameRate is refused with the warning.
  if (!(rate > 0 && rate <= kMaxFrameRate)) {
    util::warn(
        "The frame numbers and times of %s give %g frames per second, which no camera "
        "delivers; the estimate is not used.\n",
        dataPath.c_str(), rate);
    return false;
  }
  *framesPerSecond = rate;
  return true;
}

}  // namespace

std::shared_ptr<InputI> createRecordingReader(const std::string &folder,
                                              const Parameters *parameters) {
  // Exceptions from the constructor, such as a missing data.jsonl, reach the caller.
  return std::make_shared<InputJSONL>(folder, parameters);
}

}  // namespace replay
