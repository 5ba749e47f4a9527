// orvandel_run_replay: plays a recording folder through the engine as fast as
// possible and leaves what it estimated in an output folder: the output poses
// as a TUM trajectory and every output as a JSON line, both written as the
// outputs arrive, and a picture of the trajectory (with the recording's
// ground truth beside it, the estimate aligned to it). With the recording's
// groundtruth.tum it prints the trajectory error, computed from the two files
// as orvandel_evaluate does.
//
// With mapping on it also says what mapping did: the map's key frames and
// loops, when a run localised in a loaded map (or that no landmark placed a
// run that landmarks were to place), where the map and the mesh were saved.
// A binary map it saved is read back and its key frames written as
// keyframes.tum, with their trajectory error against groundtruth.tum.
//
// Exit status: 0 when frame sets were replayed, 1 on an error, when no frame
// set was replayed, when the replay gave no output, when a run with a
// loaded map never localised in it or when no landmark placed a run with
// landmarks in the map, 2 for bad arguments, 130 after Ctrl+C (the files then
// hold the outputs so far).

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "odometry/visual_update/debug_api.h"
#include "orvandel/vio.h"
#include "parameters/command_line_parameters.h"
#include "replay/internal_replay.h"
#include "replay/recording_reader.h"
#include "slam/files/binary_map.h"
#include "slam/files/map_exports.h"
#include "slam/map/debug_publisher.h"
#include "slam/map/map.h"
#include "testing/trajectory_evaluation.h"
#include "testing/trajectory_plot.h"
#include "testing/tum_file.h"
#include "util/line_reader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char *const kUsage =
    "usage: orvandel_run_replay RECORDING OUTPUT\n"
    "\n"
    "Replays the recording folder RECORDING (data.jsonl, videos or PNG folders,\n"
    "calibration.json, vio_config.yaml) through the engine as fast as possible\n"
    "and writes into the folder OUTPUT (made when missing):\n"
    "  trajectory.tum   the output poses, one a line: t x y z qx qy qz qw\n"
    "  output.jsonl     every output as its JSON text, one a line (without\n"
    "                   \"acceleration\" unless useFrontEnd is on: only the\n"
    "                   low-latency front end estimates it)\n"
    "  trajectory.png   the trajectory seen from above in metres, with the\n"
    "                   ground truth when known (the estimate aligned to it)\n"
    "Both text files grow as the outputs arrive; Ctrl+C stops the replay and\n"
    "leaves them whole. A run that cannot start (bad settings or calibration, a\n"
    "map that cannot be loaded) leaves those of an earlier run as they were;\n"
    "once a run starts, an earlier run's trajectory.png and keyframes.tum go\n"
    "(made again when this run has poses to draw, a saved map to read back).\n"
    "When RECORDING holds groundtruth.tum (the true IMU pose in the world frame,\n"
    "same TUM format and time base), prints the trajectory error after aligning\n"
    "yaw and translation, as orvandel_evaluate does on the two files.\n"
    "With mapping on (useSlam in vio_config.yaml), also prints the key frames and\n"
    "map points of the map and the loops closed; with a map loaded (mapLoadPath,\n"
    "fixedMap) when the run localised in it, the first output not INIT (with\n"
    "landmarks, useLandmarks, and no map loaded: whether one placed the run); and\n"
    "where the map (mapSavePath) and the mesh (meshSavePath) were saved. A binary\n"
    "map it saved is read back: its key frames go to OUTPUT/keyframes.tum, with\n"
    "their trajectory error when there is a ground truth. A run interrupted or\n"
    "ended by an error still saves the map, key frames and mesh made so far:\n"
    "the summary then says the map holds only what was replayed, up to when.\n"
    "\n"
    "Exit status: 0 when frame sets were replayed, 1 on an error, when no frame\n"
    "set was replayed, when the replay gave no output, when a run with a loaded\n"
    "map never localised in it or when no landmark placed a run with landmarks,\n"
    "2 for bad arguments, 130 after Ctrl+C.\n";

constexpr int kExitInterrupted = 130;

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

// Ctrl+C (or a termination request) stops the replay between two steps; a
// second one ends the program at once, as the handler is reset by the first.
void catchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

const char *statusName(orvandel::TrackingStatus status) {
  switch (status) {
    case orvandel::TrackingStatus::INIT:
      return "INIT";
    case orvandel::TrackingStatus::TRACKING:
      return "TRACKING";
    case orvandel::TrackingStatus::LOST_TRACKING:
      return "LOST_TRACKING";
  }
  return "UNKNOWN";
}

// Frame lines of data.jsonl, for the progress line. Only the raw text is
// looked at, as the comparison readers do.
int countFrameLines(const fs::path &dataJsonl) {
  std::ifstream file(dataJsonl, std::ios::binary);
  util::LineReader lines(file, replay::kMaxRecordingLineLength);
  int count = 0;
  std::string line;
  for (auto result = lines.next(line); result != util::LineReader::Result::END;
       result = lines.next(line)) {
    if (result == util::LineReader::Result::LINE && line.find("\"frames\"") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// A file of the output folder, written line by line and flushed, so that it
// holds every output so far whenever the program stops.
class OutputFile {
 public:
  explicit OutputFile(const fs::path &path) : path(path), file(path, std::ios::trunc) {
    if (!file) throw std::runtime_error("Could not write " + path.string() + ": " + reason());
  }

  void writeLine(const std::string &text) {
    if (failed) return;
    file << text;
    file.flush();
    if (!file) failed = true;
  }

  // Throws when a write failed (a full disk).
  void close() {
    file.close();
    if (failed || !file) throw std::runtime_error("Could not write " + path.string());
  }

 private:
  static std::string reason() { return errno ? std::strerror(errno) : "unknown error"; }

  const fs::path path;
  std::ofstream file;
  bool failed = false;
};

// What the outputs leave behind, gathered on the Vio's delivery thread.
Eigen::Matrix4d matrixOf(const orvandel::Pose &pose) {
  const orvandel::Matrix4d m = pose.asMatrix();
  Eigen::Matrix4d result;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) result(r, c) = m[r][c];
  }
  return result;
}

Eigen::Matrix4d cameraToBodyOf(const orvandel::VioOutput &output) {
  return matrixOf(output.pose).inverse() * matrixOf(output.getCameraPose(0).pose);
}

class OutputCollector {
 public:
  // Opens both files, once the replay is built: a run that cannot start
  // leaves the files of an earlier run as they were.
  explicit OutputCollector(const fs::path &folder)
      : jsonl(folder / "output.jsonl"), tum(folder / "trajectory.tum") {}

  // Before the first output.
  void setUp(bool acceleration) { keepAcceleration = acceleration; }

  void add(const std::shared_ptr<const orvandel::VioOutput> &output) {
    std::lock_guard<std::mutex> lock(mutex);
    jsonl.writeLine(jsonText(*output));
    ++statusCounts[output->status];
    lastStatus = output->status;
    if (!firstOutput) firstOutput = output->pose.time;
    if (!firstTracking && output->status != orvandel::TrackingStatus::INIT) {
      firstTracking = output->pose.time;
    }
    addPose(output->pose);
    if (!cameraToBody) cameraToBody = cameraToBodyOf(*output);
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    tum.close();
    jsonl.close();
  }

  std::mutex mutex;
  int poses = 0;
  int skippedPoses = 0;
  std::map<orvandel::TrackingStatus, int> statusCounts;
  orvandel::TrackingStatus lastStatus = orvandel::TrackingStatus::INIT;
  // Times of the first output and of the first that was not INIT.
  std::optional<double> firstOutput, firstTracking;
  // The first camera's pose in the frame of the output poses.
  std::optional<Eigen::Matrix4d> cameraToBody;

 private:
  // The back end leaves the acceleration at zero; a zero that stands for
  // "not estimated" is left out rather than passed off as a value.
  std::string jsonText(const orvandel::VioOutput &output) const {
    std::string text = output.asJson();
    if (!keepAcceleration) {
      nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
      if (value.is_object()) {
        value.erase("acceleration");
        text = value.dump();
      }
    }
    return text + "\n";
  }

  // The TUM file needs increasing times and finite numbers; an output at the
  // time of the one before it (a trigger at a frame's time) adds no pose.
  void addPose(const orvandel::Pose &pose) {
    testing_support::PoseSample sample;
    sample.time = pose.time;
    sample.position = {pose.position.x, pose.position.y, pose.position.z};
    sample.orientation = Eigen::Quaterniond(pose.orientation.w, pose.orientation.x,
                                            pose.orientation.y, pose.orientation.z);
    if (lastTime && !(pose.time > *lastTime)) return;
    if (!sample.position.allFinite() || !sample.orientation.coeffs().allFinite() ||
        !std::isfinite(sample.time)) {
      ++skippedPoses;
      return;
    }
    tum.writeLine(testing_support::formatTumLine(sample));
    lastTime = pose.time;
    ++poses;
  }

  OutputFile jsonl;
  OutputFile tum;
  bool keepAcceleration = false;
  std::optional<double> lastTime;
};

// What the mapping steps report, counted on the mapping thread; the whole
// map after every step is not wanted (it costs each step time).
class MappingCounter : public odometry::DebugAPI, private slam::DebugPublisher {
 public:
  slam::DebugPublisher *slamDebugPublisher() override { return this; }

  std::atomic<int> steps{0};
  std::atomic<int> loops{0};
  std::atomic<std::size_t> keyFrames{0};
  std::atomic<std::size_t> loadedKeyFrames{0};
  std::atomic<std::size_t> mapPoints{0};

 private:
  bool wants(int) override { return false; }
  bool wantsMap() override { return false; }
  void publishStepSummary(const StepSummary &summary) override {
    ++steps;
    if (summary.loopClosed) ++loops;
    keyFrames = summary.keyFrames;
    loadedKeyFrames = summary.loadedKeyFrames;
    mapPoints = summary.mapPoints;
  }
  void beginMap() override {}
  void publishMapPoint(int, const Eigen::Vector3d &, int) override {}
  void publishKeyFrame(int, double, const Eigen::Matrix4d &, const KeyFrameFlags &) override {}
  void publishKeyFrameLink(int, int, int) override {}
  void publishPointCloud(int, const std::shared_ptr<const util::PointCloud> &) override {}
  void publishVioIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                     const Eigen::Matrix4d &, const std::shared_ptr<const util::PointCloud> &,
                     const std::shared_ptr<const util::PointCloud> &) override {}
  void publishLoopClosureIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                             const Eigen::Matrix4d &,
                             const std::shared_ptr<const util::PointCloud> &,
                             const std::shared_ptr<const util::PointCloud> &) override {}
  void publishProximityIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                           const Eigen::Matrix4d &, const std::shared_ptr<const util::PointCloud> &,
                           const std::shared_ptr<const util::PointCloud> &) override {}
  void publishLoopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &, double) override {}
  void publishRecognitionDebug(const RecognitionDebug &, const CurrentLoopClosureStats &) override {
  }
  void setStage(int) override {}
  void publishPosePrior(const slam::KeyFrameAttachment &, const Eigen::Matrix4d &) override {}
  void publishLandmark(const Eigen::Matrix4d &) override {}
  void publishLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &) override {}
  void publishImage(int, const cv::Mat &) override {}
  void endMap() override {}
};

// A file the run wrote: it exists and was written after `since`.
bool writtenSince(const std::string &path, fs::file_time_type since) {
  std::error_code error;
  if (path.empty() || !fs::is_regular_file(path, error)) return false;
  const fs::file_time_type written = fs::last_write_time(path, error);
  return !error && written >= since;
}

// A save of this run: every file it makes was written after `since`, and no
// failure the run reported names the path ("... <path>: why").
bool savedByThisRun(const std::string &path, const std::vector<std::string> &files,
                    fs::file_time_type since, const std::string &failure) {
  if (path.empty() || failure.find(path + ":") != std::string::npos) return false;
  for (const std::string &file : files) {
    if (!writtenSince(file, since)) return false;
  }
  return true;
}

// A failure the replay reported only at its end, when files it was to save
// as it ended were not written: every line of it names one of them ("...
// <path>: why"), as no error of the recording or of the odometry does.
bool onlySavesFailed(const std::string &failure, const odometry::SlamParameters &slam) {
  std::vector<std::string> paths;
  for (const std::string &path : slam::mapSaveFiles(slam.mapSavePath)) paths.push_back(path);
  paths.push_back(slam.mapSavePath);
  paths.push_back(slam.keyFrameJsonPath);
  paths.push_back(slam.meshSavePath);
  std::size_t begin = 0;
  while (begin < failure.size()) {
    std::size_t end = failure.find('\n', begin);
    if (end == std::string::npos) end = failure.size();
    const std::string line = failure.substr(begin, end - begin);
    bool namesSave = line.empty();
    for (const std::string &path : paths) {
      if (!path.empty() && line.find(path + ":") != std::string::npos) namesSave = true;
    }
    if (!namesSave) return false;
    begin = end + 1;
  }
  return !failure.empty();
}

std::string joined(const std::vector<std::string> &texts) {
  std::string result;
  for (const std::string &text : texts) result += (result.empty() ? "" : ", ") + text;
  return result;
}

// The key frames of the loaded map as the mapping steps report them; read
// from the map file when the run ended before the first step. Empty when that
// file can no longer be read.
std::optional<std::size_t> loadedKeyFrames(const MappingCounter &counter, const std::string &path) {
  if (counter.steps.load() > 0) return counter.loadedKeyFrames.load();
  std::unique_ptr<slam::Map> map = slam::Map::create();
  try {
    slam::loadMap(*map, path);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  return map->keyFrameCount();
}

// How a run that did not replay the whole recording ended.
struct EarlyEnd {
  // "was interrupted" or "ended on an error"; null for a run that ended with
  // its recording.
  const char *how = nullptr;
  // The time of the last frame set replayed.
  std::optional<double> lastFrameTime;
};

// What a file this run saved holds when the run ended early: only what was
// replayed until then.
std::string partialNote(const EarlyEnd &end, const char *what) {
  if (!end.how) return "";
  std::string note = std::string(": only what was replayed before the run ") + end.how;
  if (what) note += std::string(": ") + what;
  char upTo[64];
  if (end.lastFrameTime) {
    std::snprintf(upTo, sizeof(upTo), "%sfrom the recording up to %.2f s", what ? ", " : ": ",
                  *end.lastFrameTime);
    note += upTo;
  }
  return note;
}

// Without a map to load, landmarks (useLandmarks) place the run in the map:
// its outputs are INIT until one has.
bool placedByLandmarks(const odometry::SlamParameters &slam) {
  return slam.useSlam && slam.mapLoadPath.empty() && slam.useLandmarks;
}

const char *landmarksMap(const odometry::SlamParameters &slam) {
  return slam.fixedMap ? "fixed map" : "map";
}

// What did not happen when a run that had to be placed in a map never was.
std::string notPlaced(const odometry::SlamParameters &slam) {
  if (placedByLandmarks(slam)) {
    return std::string("no landmark placed the run in the ") + landmarksMap(slam);
  }
  return "never localised in the loaded map " + slam.mapLoadPath;
}

// The mapping lines of the summary. False when the run loaded a map and
// never localised in it, or no landmark placed it.
bool printMapping(const odometry::SlamParameters &slam, const MappingCounter &counter,
                  const std::optional<double> &firstOutput,
                  const std::optional<double> &firstTracking, bool mapSaved,
                  fs::file_time_type start, const std::string &failure, const EarlyEnd &end) {
  if (!slam.useSlam) return true;
  const bool loaded = !slam.mapLoadPath.empty();
  if (loaded) {
    const std::optional<std::size_t> keyFrames = loadedKeyFrames(counter, slam.mapLoadPath);
    const std::string size = keyFrames ? "of " + std::to_string(*keyFrames) + " key frames " : "";
    std::printf("Mapping: fixed map %sloaded from %s; %d key frames made while localising\n",
                size.c_str(), slam.mapLoadPath.c_str(), counter.steps.load());
  } else {
    std::printf("Mapping: %zu key frames and %zu map points in the map, %d loops closed\n",
                counter.keyFrames.load(), counter.mapPoints.load(), counter.loops.load());
  }
  bool localized = true;
  if (loaded) {
    if (firstTracking) {
      std::printf("Localised in the loaded map at %.2f s (the first output not INIT",
                  *firstTracking);
      if (firstOutput && *firstOutput < *firstTracking) {
        std::printf("; the first output at %.2f s", *firstOutput);
      }
      std::printf(")\n");
    } else if (end.how) {
      std::printf("The run %s before it localised in the loaded map: no output left INIT\n",
                  end.how);
      localized = false;
    } else {
      std::printf("Never localised in the loaded map: no output left INIT\n");
      localized = false;
    }
  } else if (placedByLandmarks(slam) && !firstTracking) {
    std::printf("No landmark placed the run in the %s: no output left INIT\n", landmarksMap(slam));
    localized = false;
  }
  // A file only when this run saved it. A fixed map is saved as it was
  // loaded, whenever the run ended.
  if (mapSaved) {
    const std::string keyFrames = std::to_string(counter.keyFrames.load()) + " key frames";
    std::printf("Map saved to %s%s\n", joined(slam::mapSaveFiles(slam.mapSavePath)).c_str(),
                loaded ? "" : partialNote(end, keyFrames.c_str()).c_str());
  }
  if (savedByThisRun(slam.meshSavePath, {slam.meshSavePath}, start, failure)) {
    std::printf("Mesh saved to %s%s\n", slam.meshSavePath.c_str(),
                partialNote(end, nullptr).c_str());
  }
  return localized;
}

// One progress line, rewritten in place on a terminal and printed every
// tenth of the recording otherwise.
class Progress {
 public:
  explicit Progress(int total) : total(total), terminal(isatty(STDOUT_FILENO) == 1) {}

  void frameDone(const char *status) {
    const int done = ++frames;
    const auto now = Clock::now();
    const int tenth = total > 0 ? 10 * done / total : 0;
    if (terminal ? now - lastPrint < std::chrono::milliseconds(200) : tenth == lastTenth) return;
    lastPrint = now;
    lastTenth = tenth;
    print(done, status);
  }

  // The last count, unless a line already shows it.
  void finish(const char *status) {
    if (terminal || printed != frames.load()) print(frames.load(), status);
    if (terminal) std::printf("\n");
  }

  int framesDone() const { return frames.load(); }

 private:
  void print(int done, const char *status) {
    printed = done;
    const double percent = total > 0 ? 100.0 * done / total : 0.0;
    std::printf(terminal ? "\rReplaying: %d/%d frame sets (%.0f %%), status %s   "
                         : "Replaying: %d/%d frame sets (%.0f %%), status %s\n",
                done, total, percent, status);
    std::fflush(stdout);
  }

  const int total;
  const bool terminal;
  std::atomic<int> frames{0};
  Clock::time_point lastPrint{};
  int lastTenth = -1;
  int printed = -1;
};

// The recording and the output folder are checked before anything is built,
// so that a mistake costs no replay.
void checkRecording(const fs::path &recording, const fs::path &truthPath) {
  if (!fs::is_directory(recording)) {
    throw std::runtime_error("No recording folder at " + recording.string());
  }
  if (!fs::is_regular_file(recording / "data.jsonl")) {
    throw std::runtime_error("The recording folder " + recording.string() + " has no data.jsonl");
  }
  // Read once now for its errors; the evaluation reads it again.
  if (fs::exists(truthPath)) testing_support::readTumFile(truthPath.string());
}

void prepareOutputFolder(const fs::path &output) {
  std::error_code error;
  if (fs::exists(output, error) && !fs::is_directory(output, error)) {
    throw std::runtime_error("The output path " + output.string() + " is not a folder");
  }
  fs::create_directories(output, error);
  if (error) {
    throw std::runtime_error("Could not make the output folder " + output.string() + ": " +
                             error.message());
  }
}

// The files of an earlier run that this one writes only at its end, if at
// all, go once it starts, so that a run that ends early or with nothing
// leaves none of them beside its own. Only regular files of those names: a
// link or a folder is not one the tool made.
void removeEarlierRunFiles(const fs::path &output) {
  for (const char *name : {"trajectory.png", "keyframes.tum"}) {
    const fs::path file = output / name;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) continue;
    if (!fs::remove(file, error) && error) {
      throw std::runtime_error("Could not remove " + file.string() +
                               " of an earlier run: " + error.message());
    }
  }
}

// The key frames of the binary map this run saved, as poses of the output
// frame (TUM), so that the final map can be held against the truth like the
// outputs. False when there is no such map.
bool writeKeyFrames(const odometry::SlamParameters &slam, const OutputCollector &outputs,
                    bool mapSaved, const fs::path &tumPath) {
  if (!slam.useSlam || !slam.mapLoadPath.empty() || !outputs.cameraToBody ||
      !slam::namesBinaryMap(slam.mapSavePath) || !mapSaved) {
    return false;
  }
  std::unique_ptr<slam::Map> map = slam::Map::create();
  try {
    slam::loadMap(*map, slam.mapSavePath);
  } catch (const std::exception &e) {
    std::printf("Final map: not read back (%s)\n", e.what());
    return false;
  }
  const Eigen::Matrix4d bodyToCamera = outputs.cameraToBody->inverse();
  std::vector<testing_support::PoseSample> poses;
  for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
    const Eigen::Matrix4d body = keyFrame.mapPose.toMatrix() * bodyToCamera;
    testing_support::PoseSample pose;
    pose.time = keyFrame.time;
    pose.position = body.block<3, 1>(0, 3);
    pose.orientation = Eigen::Quaterniond(Eigen::Matrix3d(body.topLeftCorner<3, 3>()));
    poses.push_back(pose);
  }
  testing_support::writeTumFile(tumPath.string(), poses);
  return true;
}

void printTrajectoryError(const fs::path &estimatePath, const fs::path &truthPath) {
  if (!fs::exists(truthPath)) return;
  try {
    const testing_support::TrajectoryErrors errors =
        testing_support::evaluateTumFiles(estimatePath.string(), truthPath.string());
    std::printf("Trajectory error against %s (%d poses over %.1f s):\n",
                truthPath.filename().c_str(), errors.poses, errors.duration);
    std::fputs(testing_support::formatTrajectoryErrors(errors).c_str(), stdout);
  } catch (const std::runtime_error &error) {
    std::printf("Trajectory error: not computed (%s)\n", error.what());
  }
}

int run(const fs::path &recording, const fs::path &output) {
  const fs::path truthPath = recording / "groundtruth.tum";
  checkRecording(recording, truthPath);
  prepareOutputFolder(output);
  const int frameLines = countFrameLines(recording / "data.jsonl");

  // Both outlive the replay, which reports to them.
  MappingCounter mapping;
  std::optional<OutputCollector> collector;
  replay::ReplayBuilderData data(recording.string(), orvandel::Vio::builder());
  // The configuration, the calibration and a map to load are checked here,
  // before the output files are opened.
  std::unique_ptr<replay::InternalReplay> replay =
      replay::createInternalReplay(data, replay::accessVioBuilder(data.vioBuilder));
  replay->setPlaybackSpeed(-1.0);
  OutputCollector &outputs = collector.emplace(output);
  removeEarlierRunFiles(output);

  outputs.setUp(replay->getParameters()->parameters.odometry.useFrontEnd);
  const odometry::SlamParameters slam = replay->getParameters()->parameters.slam;
  if (slam.useSlam) replay->connectDebugAPI(mapping);
  Progress progress(frameLines);
  std::atomic<int> status{static_cast<int>(orvandel::TrackingStatus::INIT)};
  std::atomic<double> lastFrameTime{0.0};
  replay->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput> out) {
    status = static_cast<int>(out->status);
    outputs.add(out);
  });
  replay->setSampleCallback([&](const odometry::InputSample &sample, double) {
    if (sample.frames) {
      lastFrameTime = sample.time;
      progress.frameDone(statusName(static_cast<orvandel::TrackingStatus>(status.load())));
    }
  });

  catchInterrupts();
  const auto start = Clock::now();
  const fs::file_time_type startedWriting = fs::file_time_type::clock::now();
  std::string failure;
  try {
    while (!interrupted && replay->replayOneLine()) {
    }
    if (interrupted) {
      // The steps already taken are fed; closing ends the replay: the Vio
      // shuts down, which delivers their outputs.
      replay->close();
    }
  } catch (const std::exception &error) {
    failure = error.what();
  }
  // The replay stopped before the recording's end: Ctrl+C, or an error of
  // the recording or of the odometry (not a save that failed at the end).
  EarlyEnd end;
  if (interrupted) {
    end.how = "was interrupted";
  } else if (!failure.empty() && !(slam.useSlam && onlySavesFailed(failure, slam))) {
    end.how = "ended on an error";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int discarded = replay->discardedFrames();
  replay.reset();  // every output has arrived

  try {
    outputs.close();
  } catch (const std::exception &error) {
    if (failure.empty()) failure = error.what();
  }
  std::lock_guard<std::mutex> lock(outputs.mutex);
  progress.finish(statusName(outputs.lastStatus));
  const bool drawn = outputs.poses > 0;
  if (drawn) {
    testing_support::writeTrajectoryPlot((output / "trajectory.tum").string(),
                                         fs::exists(truthPath) ? truthPath.string() : "",
                                         (output / "trajectory.png").string());
  }

  const int frames = progress.framesDone();
  if (interrupted) std::printf("Interrupted: the files hold the outputs so far.\n");
  std::printf("Replayed %d frame sets in %.1f s (%.1f ms per frame set)\n", frames, seconds,
              frames > 0 ? 1000.0 * seconds / frames : 0.0);
  if (discarded > 0) {
    std::printf("Discarded %d frame lines of data.jsonl whose images could not be read\n",
                discarded);
  }
  std::printf("Outputs: %d poses; status %s (INIT %d, TRACKING %d, LOST_TRACKING %d)\n",
              outputs.poses, statusName(outputs.lastStatus),
              outputs.statusCounts[orvandel::TrackingStatus::INIT],
              outputs.statusCounts[orvandel::TrackingStatus::TRACKING],
              outputs.statusCounts[orvandel::TrackingStatus::LOST_TRACKING]);
  if (outputs.skippedPoses > 0) {
    std::printf("Left out of trajectory.tum: %d poses that were not finite\n",
                outputs.skippedPoses);
  }
  std::string written =
      (output / "trajectory.tum").string() + ", " + (output / "output.jsonl").string();
  if (drawn) written += ", " + (output / "trajectory.png").string();
  std::printf("Wrote %s\n", written.c_str());
  const bool mapSaved =
      slam.useSlam && savedByThisRun(slam.mapSavePath, slam::mapSaveFiles(slam.mapSavePath),
                                     startedWriting, failure);
  if (end.how && frames > 0) end.lastFrameTime = lastFrameTime.load();
  const bool localized = printMapping(slam, mapping, outputs.firstOutput, outputs.firstTracking,
                                      mapSaved, startedWriting, failure, end);
  if (failure.empty() && !interrupted && frames > 0) {
    printTrajectoryError(output / "trajectory.tum", truthPath);
    if (writeKeyFrames(slam, outputs, mapSaved, output / "keyframes.tum")) {
      std::printf("Wrote %s: the final map's key frames\n", (output / "keyframes.tum").c_str());
      if (fs::exists(truthPath)) std::printf("The final map's key frames:\n");
      printTrajectoryError(output / "keyframes.tum", truthPath);
    }
  }
  std::fflush(stdout);

  if (!failure.empty()) {
    std::fprintf(stderr, "orvandel_run_replay: %s\n", failure.c_str());
    return 1;
  }
  if (interrupted) return kExitInterrupted;
  if (frames == 0) {
    std::fprintf(stderr,
                 "orvandel_run_replay: no frame set was replayed (%d frame lines in "
                 "data.jsonl, %d discarded)\n",
                 frameLines, discarded);
    return 1;
  }
  int outputCount = 0;
  for (const auto &count : outputs.statusCounts) outputCount += count.second;
  // With a loaded map or landmarks the outputs wait until the run is placed
  // in the map: none at all means the odometry never started only when it
  // made no key frame either.
  if (outputCount == 0 && (localized || mapping.steps.load() == 0)) {
    std::string why;
    if (!localized) why = (placedByLandmarks(slam) ? ", so " : ", so it ") + notPlaced(slam);
    std::fprintf(stderr,
                 "orvandel_run_replay: the replay gave no output: the odometry never started "
                 "or never tracked%s (the warnings above may say why)\n",
                 why.c_str());
    return 1;
  }
  if (!localized) {
    std::fprintf(stderr, "orvandel_run_replay: %s%s\n", notPlaced(slam).c_str(),
                 outputCount > 0 ? ""
                                 : ": no output, as outputs wait in INIT until the run localises "
                                   "(outputWhenInitializing: true delivers them)");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string &argument : arguments) {
    if (argument == "-h" || argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (const std::string &argument : arguments) {
    if (argument.size() > 1 && argument[0] == '-') {
      std::fprintf(stderr, "orvandel_run_replay: unknown option %s\n\n%s", argument.c_str(),
                   kUsage);
      return 2;
    }
  }
  if (arguments.size() != 2 || arguments[0].empty() || arguments[1].empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return run(arguments[0], arguments[1]);
  } catch (const std::exception &error) {
    std::fflush(stdout);
    std::fprintf(stderr, "orvandel_run_replay: %s\n", error.what());
    return 1;
  }
}
