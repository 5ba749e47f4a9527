#ifndef ORVANDEL_REPLAY_REPLAY_IMU_TEST_SUPPORT_H_
#define ORVANDEL_REPLAY_REPLAY_IMU_TEST_SUPPORT_H_

// What the replay tests of violent motion and faulty IMU readings share:
// rendered runs along EuRoC motion recorded with PNG frames (optionally with
// violent motion composed onto the path), replayed with lines of their
// data.jsonl changed, and the errors of their outputs against the truth.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvandel/replay.h"
#include "orvandel/vio.h"
#include "testing/camera_rig.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "testing/trajectory_evaluation.h"

namespace replay {
namespace imu_test {

using testing_support::PoseSample;

struct ReplayedOutput {
  PoseSample pose;
  orvandel::TrackingStatus status = orvandel::TrackingStatus::INIT;
  int tag = 0;  // of the frame or the trigger
};

struct ReplayedRun {
  std::vector<ReplayedOutput> outputs;
  std::string warnings;
};

// Changes the readings of one line of a sensor ("gyroscope" or
// "accelerometer") at time t in place; readings made not finite leave the
// line out.
using ImuEdit = std::function<void(const std::string &sensor, double t, Eigen::Vector3d &values)>;

// A trajectory that is another one, shared: the end of a chain of
// compositions, as SequenceOptions::composeMotion returns it.
class SharedTrajectory final : public testing_support::Trajectory {
 public:
  explicit SharedTrajectory(std::shared_ptr<const Trajectory> trajectory)
      : trajectory_(std::move(trajectory)) {}
  testing_support::TrajectoryState at(double t) const override { return trajectory_->at(t); }
  double restDuration() const override { return trajectory_->restDuration(); }

 private:
  std::shared_ptr<const Trajectory> trajectory_;
};

// What a recording is made of besides the EuRoC segment.
struct RecordingChoice {
  double imuRate = 200.0;  // Hz
  // The usual 752x480 pixels instead of a quarter of them.
  bool fullSize = false;
  // Composes violent motion onto the path (testing/composed_motion.h).
  std::function<std::unique_ptr<testing_support::Trajectory>(
      std::shared_ptr<const testing_support::Trajectory>)>
      composeMotion;
};

// Renders `duration` s of the EuRoC motion from `start` (after 2 s at rest
// and a 1 s ramp), played `speed` times as fast, on a quarter of the usual
// pixels unless the choice says otherwise, and records it into `folder` with
// PNG frames.
inline std::unique_ptr<testing_support::SyntheticSequence> record(
    const std::string &folder, const char *sequence, double start, double duration,
    double speed = 1.0, const RecordingChoice &choice = RecordingChoice()) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions(sequence, start, duration, true);
  options.euroc->fit.speed = speed;
  if (!choice.fullSize) {
    tracker::CameraModelDefinition camera = testing_support::pinholeDefinition(376, 240);
    camera.focalLengthX = options.rig.definition.focalLengthX * 0.5;
    camera.focalLengthY = options.rig.definition.focalLengthY * 0.5;
    options.rig.definition = camera;
    options.rig.width = 376;
    options.rig.height = 240;
  }
  options.render.threads = 2;
  options.imu = testing_support::eurocLevelImuOptions(choice.imuRate);
  options.composeMotion = choice.composeMotion;
  auto rendered = std::make_unique<testing_support::SyntheticSequence>(options);
  testing_support::SyntheticRecordingOptions recording;
  recording.pngFolders = true;
  recording.configurationYaml = testing_support::simulatedSensorConfiguration(options);
  testing_support::writeSyntheticRecording(folder, *rendered, recording);
  return rendered;
}

inline std::string readFile(const std::string &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replays the recording in `folder` with `configuration` after its own.
inline ReplayedRun replayFolder(const std::string &folder, const std::string &configuration = "") {
  orvandel::Vio::Builder vio = orvandel::Vio::builder();
  // After the recording's configuration, which the replay writes into the
  // builder's settings.
  if (!configuration.empty()) vio.setConfigurationYAML(configuration);
  ReplayedRun replayed;
  std::mutex mutex;
  ::testing::internal::CaptureStderr();
  std::unique_ptr<orvandel::Replay> replay = orvandel::Replay::builder(folder, vio).build();
  replay->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput> output) {
    ReplayedOutput o;
    o.status = output->status;
    o.tag = output->tag;
    o.pose.time = output->pose.time;
    const orvandel::Vector3d &p = output->pose.position;
    const orvandel::Quaternion &q = output->pose.orientation;
    o.pose.position = Eigen::Vector3d(p.x, p.y, p.z);
    o.pose.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized();
    std::lock_guard<std::mutex> lock(mutex);
    replayed.outputs.push_back(o);
  });
  replay->setPlaybackSpeed(-1.0);
  replay->runReplay();
  replay.reset();
  replayed.warnings = ::testing::internal::GetCapturedStderr();
  return replayed;
}

// Replays the recording in `folder` whose data.jsonl held `lines`, with its
// IMU lines edited (an empty edit: as recorded).
inline ReplayedRun replayEdited(const std::string &lines, const std::string &folder,
                                const ImuEdit &edit, const std::string &configuration = "") {
  std::istringstream in(lines);
  std::ofstream out(folder + "/data.jsonl", std::ios::trunc);
  std::string line;
  while (std::getline(in, line)) {
    if (edit && line.find("\"sensor\"") != std::string::npos) {
      nlohmann::json value = nlohmann::json::parse(line);
      const double t = value["time"];
      const nlohmann::json &v = value["sensor"]["values"];
      const Eigen::Vector3d original(v[0].get<double>(), v[1].get<double>(), v[2].get<double>());
      Eigen::Vector3d edited = original;
      edit(value["sensor"]["type"].get<std::string>(), t, edited);
      if (!edited.allFinite()) continue;
      if (edited != original) {
        value["sensor"]["values"] = {edited.x(), edited.y(), edited.z()};
        line = value.dump();
      }
    }
    out << line << "\n";
  }
  out.close();
  return replayFolder(folder, configuration);
}

// The lines of a data.jsonl with a trigger line every `period` s from
// `first` on up to its last line, tagged `firstTag`, `firstTag` + 1, ...,
// each after the lines of its time.
inline std::string withTriggerLines(const std::string &lines, double first, double period,
                                    int firstTag) {
  std::istringstream in(lines);
  std::ostringstream out;
  std::string line;
  int k = 0;
  while (std::getline(in, line)) {
    const nlohmann::json value = nlohmann::json::parse(line);
    const double t = value.value("time", -1e300);
    for (; first + k * period < t; ++k) {
      out << "{\"trigger\":{\"tag\":" << firstTag + k
          << "},\"time\":" << nlohmann::json(first + k * period).dump() << "}\n";
    }
    out << line << "\n";
  }
  return out.str();
}

// Replays the recording in `folder` whose data.jsonl held `lines`, with the
// time of each frame line moved by `shift(number, time)` seconds (a camera
// stamping its frames off the IMU's clock), the lines in time order again.
inline ReplayedRun replayWithFrameTimes(const std::string &lines, const std::string &folder,
                                        const std::function<double(int, double)> &shift,
                                        const std::string &configuration = "") {
  std::istringstream in(lines);
  std::string header;
  std::getline(in, header);
  std::vector<std::pair<double, std::string>> timed;
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json value = nlohmann::json::parse(line);
    double t = value.value("time", 0.0);
    if (value.contains("frames")) {
      t += shift(value["number"].get<int>(), t);
      value["time"] = t;
      line = value.dump();
    }
    timed.emplace_back(t, line);
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::ofstream out(folder + "/data.jsonl", std::ios::trunc);
  out << header << "\n";
  for (const auto &entry : timed) out << entry.second << "\n";
  out.close();
  return replayFolder(folder, configuration);
}

// The errors (m) of the TRACKING outputs from `from` on (before `to`)
// against the truth, after aligning yaw and translation on the TRACKING
// outputs before `alignBefore`.
inline std::vector<double> trackingErrorsFrom(const ReplayedRun &run,
                                              const testing_support::Trajectory &truth,
                                              double alignBefore, double from, double to = 1e300) {
  std::vector<Eigen::Vector3d> before, truthBefore;
  for (const ReplayedOutput &o : run.outputs) {
    if (o.status != orvandel::TrackingStatus::TRACKING || o.pose.time > alignBefore) continue;
    before.push_back(o.pose.position);
    truthBefore.push_back(truth.at(o.pose.time).position);
  }
  std::vector<double> errors;
  if (before.size() < 10) return errors;
  const testing_support::RigidAlignment alignment =
      testing_support::alignYawAndTranslation(before, truthBefore);
  for (const ReplayedOutput &o : run.outputs) {
    if (o.status != orvandel::TrackingStatus::TRACKING || o.pose.time < from || o.pose.time >= to) {
      continue;
    }
    errors.push_back((alignment.apply(o.pose.position) - truth.at(o.pose.time).position).norm());
  }
  return errors;
}

// Of the outputs from `from` on (before `to`), the share labelled TRACKING.
inline double trackingShareFrom(const ReplayedRun &run, double from, double to = 1e300) {
  int all = 0, tracking = 0;
  for (const ReplayedOutput &o : run.outputs) {
    if (o.pose.time < from || o.pose.time >= to) continue;
    ++all;
    tracking += o.status == orvandel::TrackingStatus::TRACKING;
  }
  return all ? static_cast<double>(tracking) / all : 0.0;
}

}  // namespace imu_test
}  // namespace replay

#endif  // ORVANDEL_REPLAY_REPLAY_IMU_TEST_SUPPORT_H_
