// Replay of a rendered stereo recording (lossless video) as fast as possible:
// frame sets per second of the whole replay, and how the time splits between
// reading and decoding the recording and the engine.
//
// - ReplayDecodeOnly: a dry run; the recording is read and its videos decoded
//   and paced at no speed limit, and nothing reaches the Vio.
// - ReplayWhole: the full replay into a Vio that runs the odometry. The
//   counters give the decoding's share: the dry run's time over the whole
//   run's (reading overlaps the engine on another thread, so the shares are
//   of the wall time and need not add up to one).
// - EngineOnly: the same frames, decoded beforehand, fed straight into a Vio
//   that steps the odometry inside the input calls (as the replay's Vio does).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvandel/vio.h"
#include "replay/internal_replay.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds of EuRoC motion in the recording.
constexpr double kDuration = 5.0;

testing_support::SequenceOptions sequenceOptions() {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("MH_01_easy", 40.0, kDuration, true);
  options.render.threads = 2;
  return options;
}

// Rendered and recorded once per process.
struct Recording {
  testing_support::SyntheticSequence sequence{sequenceOptions()};
  testing_support::TemporaryDirectory folder;
  Recording() { testing_support::writeSyntheticRecording(folder.path(), sequence); }
};

Recording &recording() {
  static Recording instance;
  return instance;
}

// One replay as fast as possible; returns its wall time and counts the frame
// sets it stepped through.
double replaySeconds(bool dryRun, int &frameSets) {
  testing_support::TemporaryDirectory scratch;
  orvandel::Vio::Builder builder = orvandel::Vio::builder();
  // A dry run feeds nothing: a Vio that only records (and gets nothing to
  // record) stands in for the engine.
  if (dryRun) builder = builder.setRecordingFolder(scratch.path()).setRecordingOnly(true);
  replay::ReplayBuilderData data(recording().folder.path(), builder);
  std::unique_ptr<replay::InternalReplay> replay =
      replay::createInternalReplay(data, replay::accessVioBuilder(data.vioBuilder));
  replay->setPlaybackSpeed(-1.0);
  replay->setDryRun(dryRun);
  frameSets = 0;
  replay->setSampleCallback([&](const odometry::InputSample &sample, double) {
    if (sample.frames) ++frameSets;
  });
  const Clock::time_point start = Clock::now();
  replay->runReplay();
  replay.reset();  // the Vio's last outputs are part of the run
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void setFrameCounters(benchmark::State &state, int frameSets, double seconds) {
  state.counters["frame_sets_per_s"] = frameSets / seconds;
  state.counters["ms_per_frame_set"] = 1000.0 * seconds / frameSets;
}

void ReplayDecodeOnly(benchmark::State &state) {
  recording();
  int frameSets = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    seconds = replaySeconds(true, frameSets);
    state.SetIterationTime(seconds);
  }
  setFrameCounters(state, frameSets, seconds);
}
BENCHMARK(ReplayDecodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void ReplayWhole(benchmark::State &state) {
  recording();
  int frameSets = 0;
  double decodeSeconds = 0.0, seconds = 0.0;
  for (auto _ : state) {
    decodeSeconds = replaySeconds(true, frameSets);
    seconds = replaySeconds(false, frameSets);
    state.SetIterationTime(seconds);
  }
  setFrameCounters(state, frameSets, seconds);
  state.counters["decode_share"] = decodeSeconds / seconds;
}
BENCHMARK(ReplayWhole)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

orvandel::Vector3d vector(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

void EngineOnly(benchmark::State &state) {
  const testing_support::SyntheticSequence &sequence = recording().sequence;
  std::vector<testing_support::SyntheticFrameSet> frames;
  for (int i = 0; i < sequence.frameCount(); ++i) {
    frames.push_back(sequence.frameSet(i));
    // Packed rows, as the Vio reads them.
    for (testing_support::SyntheticFrame &frame : frames.back().frames) {
      frame.image = frame.image.clone();
    }
  }
  const orvandel::ColorFormat format = frames.front().frames[0].image.channels() == 1
                                           ? orvandel::ColorFormat::GRAY
                                           : orvandel::ColorFormat::RGB;
  const std::string calibration = testing_support::calibrationJsonOf(sequence);
  const std::vector<testing_support::ImuSample> &imu = sequence.imu();
  double seconds = 0.0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::unique_ptr<orvandel::Vio> vio =
        orvandel::Vio::builder()
            .setCalibrationJSON(calibration)
            // Inline steps: the feed would outrun an odometry thread and
            // its frames would be dropped.
            .setConfigurationYAML("useStereo: true\nvioThread: false\n")
            .build();
    std::size_t next = 0;
    for (const testing_support::SyntheticFrameSet &set : frames) {
      for (; next < imu.size() && imu[next].time <= set.time; ++next) {
        vio->addGyro(imu[next].time, vector(imu[next].gyroscope));
        vio->addAcc(imu[next].time, vector(imu[next].accelerometer));
      }
      const cv::Mat &first = set.frames[0].image, &second = set.frames[1].image;
      vio->addStereoFrames(set.time, first.cols, first.rows, first.data, second.data, format,
                           set.index);
    }
    vio.reset();  // the last outputs are part of the run
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  setFrameCounters(state, static_cast<int>(frames.size()), seconds);
}
BENCHMARK(EngineOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
