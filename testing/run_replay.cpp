// orvandel_run_replay: plays a recording folder through the engine as fast as
// possible and leaves what it estimated in an output folder: the output poses
// as a TUM trajectory, every output as a JSON line, and a picture of the
// trajectory (with the recording's ground truth beside it). With the
// recording's groundtruth.tum it prints the trajectory error.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/visualization/comparison_tracks.h"
#include "api/visualization/visualization_image_file.h"
#include "api/visualization/visualizations.h"
#include "orvandel/vio.h"
#include "orvandel/visualization.h"
#include "replay/internal_replay.h"
#include "testing/trajectory_evaluation.h"
#include "testing/tum_file.h"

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
    "  output.jsonl     every output as its JSON text, one a line\n"
    "  trajectory.png   the trajectory view, with the ground truth when known\n"
    "When RECORDING holds groundtruth.tum (the true IMU pose in the world frame,\n"
    "same TUM format and time base), prints the trajectory error after aligning\n"
    "yaw and translation.\n";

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
  std::ifstream file(dataJsonl);
  int count = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.find("\"frames\"") != std::string::npos) ++count;
  }
  return count;
}

// What the outputs leave behind, gathered on the Vio's delivery thread.
class OutputCollector {
 public:
  OutputCollector(const fs::path &jsonlPath, std::shared_ptr<orvandel::Visualization> view)
      : jsonl(jsonlPath), view(std::move(view)) {
    if (!jsonl) throw std::runtime_error("Could not write " + jsonlPath.string());
    if (this->view) picture = this->view->createRenderTarget();
  }

  void add(const std::shared_ptr<const orvandel::VioOutput> &output) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string text = output->asJson();
    if (!text.empty()) jsonl << text << '\n';
    ++statusCounts[output->status];
    lastStatus = output->status;
    // The TUM file needs increasing times; an output at the time of the one
    // before it (a trigger at a frame's time) adds no pose.
    const orvandel::Pose &pose = output->pose;
    if (poses.empty() || pose.time > poses.back().time) {
      testing_support::PoseSample sample;
      sample.time = pose.time;
      sample.position = {pose.position.x, pose.position.y, pose.position.z};
      sample.orientation = Eigen::Quaterniond(pose.orientation.w, pose.orientation.x,
                                              pose.orientation.y, pose.orientation.z);
      poses.push_back(sample);
    }
    // The view draws through the Vio, which the replay destroys at its end:
    // the picture is kept up to date while the Vio lives.
    if (view) {
      view->update(output);
      view->render(*picture);
      rendered = true;
    }
  }

  // Read after the replay, when no output arrives any more.
  std::ofstream jsonl;
  std::shared_ptr<orvandel::Visualization> view;
  std::unique_ptr<orvandel::Bitmap> picture;
  bool rendered = false;
  std::vector<testing_support::PoseSample> poses;
  std::map<orvandel::TrackingStatus, int> statusCounts;
  orvandel::TrackingStatus lastStatus = orvandel::TrackingStatus::INIT;
  std::mutex mutex;
};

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

void printTrajectoryError(const std::vector<testing_support::PoseSample> &poses,
                          const fs::path &truthPath) {
  if (!fs::exists(truthPath)) return;
  const std::vector<testing_support::PoseSample> truth =
      testing_support::readTumFile(truthPath.string());
  try {
    const testing_support::TrajectoryErrors errors =
        testing_support::evaluateTrajectory(poses, truth);
    std::printf("Trajectory error against %s (%d poses over %.1f s):\n",
                truthPath.filename().c_str(), errors.poses, errors.duration);
    std::fputs(testing_support::formatTrajectoryErrors(errors).c_str(), stdout);
  } catch (const std::runtime_error &error) {
    std::printf("Trajectory error: not computed (%s)\n", error.what());
  }
}

int run(const fs::path &recording, const fs::path &output) {
  if (!fs::is_directory(recording)) {
    throw std::runtime_error("No recording folder at " + recording.string());
  }
  fs::create_directories(output);
  const int frameLines = countFrameLines(recording / "data.jsonl");

  replay::ReplayBuilderData data(recording.string(), orvandel::Vio::builder());
  std::unique_ptr<replay::InternalReplay> replay =
      replay::createInternalReplay(data, replay::accessVioBuilder(data.vioBuilder));
  replay->setPlaybackSpeed(-1.0);

  std::shared_ptr<orvandel::Visualization> view = replay->createVisualization("POSE");
  const fs::path truthPath = recording / "groundtruth.tum";
  if (view && fs::exists(truthPath)) {
    dynamic_cast<api::VisualizationPose &>(*view).addComparisonTracks(
        {{api::kSourceGroundTruth, api::readTumPoseTrack(truthPath.string())}}, {}, false);
  }
  OutputCollector outputs(output / "output.jsonl", view);
  Progress progress(frameLines);
  std::atomic<int> status{static_cast<int>(orvandel::TrackingStatus::INIT)};
  replay->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput> out) {
    status = static_cast<int>(out->status);
    outputs.add(out);
  });
  replay->setSampleCallback([&](const odometry::InputSample &sample, double) {
    if (sample.frames) {
      progress.frameDone(statusName(static_cast<orvandel::TrackingStatus>(status.load())));
    }
  });

  const auto start = Clock::now();
  replay->runReplay();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  replay.reset();  // every output has arrived

  std::lock_guard<std::mutex> lock(outputs.mutex);
  progress.finish(statusName(outputs.lastStatus));
  outputs.jsonl.close();
  testing_support::writeTumFile((output / "trajectory.tum").string(), outputs.poses);
  if (outputs.rendered) {
    api::writeRenderedImage(*outputs.picture, (output / "trajectory.png").string());
  }

  const int frames = progress.framesDone();
  std::printf("Replayed %d frame sets in %.1f s (%.1f ms per frame set)\n", frames, seconds,
              frames > 0 ? 1000.0 * seconds / frames : 0.0);
  std::printf("Outputs: %zu poses; status %s (INIT %d, TRACKING %d, LOST_TRACKING %d)\n",
              outputs.poses.size(), statusName(outputs.lastStatus),
              outputs.statusCounts[orvandel::TrackingStatus::INIT],
              outputs.statusCounts[orvandel::TrackingStatus::TRACKING],
              outputs.statusCounts[orvandel::TrackingStatus::LOST_TRACKING]);
  std::string written =
      (output / "trajectory.tum").string() + ", " + (output / "output.jsonl").string();
  if (outputs.rendered) written += ", " + (output / "trajectory.png").string();
  std::printf("Wrote %s\n", written.c_str());
  printTrajectoryError(outputs.poses, truthPath);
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
