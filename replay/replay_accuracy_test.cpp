// A rendered run along real (EuRoC) motion, recorded as a host records it
// (lossless video) and replayed as fast as possible into a Vio that runs the
// odometry: the replay gives the same poses as feeding the run straight into
// a Vio, and they meet the odometry's accuracy limits.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvandel/replay.h"
#include "orvandel/vio.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"
#include "testing/trajectory_evaluation.h"

namespace replay {
namespace {

using testing_support::PoseSample;

struct Pose {
  int tag = 0;
  PoseSample sample;
};

// Keeps the pose of every output (outputs go back to their pool).
class PoseLog {
 public:
  std::function<void(std::shared_ptr<const orvandel::VioOutput>)> callback() {
    return [this](std::shared_ptr<const orvandel::VioOutput> output) {
      Pose pose;
      pose.tag = output->tag;
      pose.sample.time = output->pose.time;
      const orvandel::Vector3d &p = output->pose.position;
      const orvandel::Quaternion &q = output->pose.orientation;
      pose.sample.position = Eigen::Vector3d(p.x, p.y, p.z);
      pose.sample.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized();
      std::lock_guard<std::mutex> lock(mutex);
      poses.push_back(pose);
    };
  }
  std::vector<Pose> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return poses;
  }

 private:
  std::mutex mutex;
  std::vector<Pose> poses;
};

// The recorded inputs, in the recorded order, straight into a Vio whose
// odometry runs inside the input calls, as in the replay: each frame set as
// it is written to the recording (rendered once for both).
class DirectRun {
 public:
  DirectRun(const testing_support::SyntheticSequence &sequence, const std::string &yaml)
      : imu_(sequence.imu()),
        vio_(orvandel::Vio::builder()
                 .setCalibrationJSON(testing_support::calibrationJsonOf(sequence))
                 .setConfigurationYAML("useStereo: true\nvioThread: false\n" + yaml)
                 .build()) {
    vio_->setOutputCallback(log_.callback());
  }

  void addFrameSet(const testing_support::SyntheticFrameSet &set) {
    feedImuUpTo(set.time);
    const cv::Mat first = set.frames[0].image.clone(), second = set.frames[1].image.clone();
    vio_->addStereoFrames(set.time, first.cols, first.rows, first.data, second.data,
                          orvandel::ColorFormat::GRAY, set.index);
  }

  // The samples after the last frame set, then the outputs.
  std::vector<Pose> finish() {
    feedImuUpTo(imu_.back().time);
    vio_.reset();
    return log_.take();
  }

 private:
  void feedImuUpTo(double time) {
    for (; next_ < imu_.size() && imu_[next_].time <= time; ++next_) {
      const Eigen::Vector3d &w = imu_[next_].gyroscope, &a = imu_[next_].accelerometer;
      vio_->addGyro(imu_[next_].time, {w.x(), w.y(), w.z()});
      vio_->addAcc(imu_[next_].time, {a.x(), a.y(), a.z()});
    }
  }

  const std::vector<testing_support::ImuSample> &imu_;
  std::size_t next_ = 0;
  PoseLog log_;
  std::unique_ptr<orvandel::Vio> vio_;
};

TEST(ReplayAccuracyTest, ReplayedRunEqualsTheDirectRunAndMeetsTheLimits) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 8.0, true);
  options.render.threads = 2;
  const testing_support::SyntheticSequence sequence(options);
  const std::string yaml = testing_support::simulatedSensorConfiguration(options);

  testing_support::TemporaryDirectory folder;
  testing_support::SyntheticRecordingOptions recording;
  recording.configurationYaml = yaml;
  DirectRun directRun(sequence, yaml);
  recording.onFrameSet = [&directRun](const testing_support::SyntheticFrameSet &set) {
    directRun.addFrameSet(set);
  };
  testing_support::writeSyntheticRecording(folder.path(), sequence, recording);
  const std::vector<Pose> direct = directRun.finish();

  PoseLog log;
  std::unique_ptr<orvandel::Replay> replay =
      orvandel::Replay::builder(folder.path(), orvandel::Vio::builder()).build();
  replay->setOutputCallback(log.callback());
  replay->setPlaybackSpeed(-1.0);
  replay->runReplay();
  replay.reset();
  const std::vector<Pose> replayed = log.take();

  ASSERT_GT(replayed.size(), 100u);
  ASSERT_EQ(replayed.size(), direct.size());
  std::vector<PoseSample> estimate, truth;
  for (std::size_t i = 0; i < replayed.size(); ++i) {
    SCOPED_TRACE(i);
    // Lossless frames and exactly recorded samples: the same computation.
    ASSERT_EQ(replayed[i].sample.time, direct[i].sample.time);
    ASSERT_TRUE(replayed[i].sample.position == direct[i].sample.position);
    estimate.push_back(replayed[i].sample);
    truth.push_back(
        testing_support::poseSampleOf(sequence.trajectory().at(replayed[i].sample.time)));
  }
  const testing_support::TrajectoryErrors errors =
      testing_support::evaluateTrajectory(estimate, truth);
  std::printf("replayed: %zu outputs, ATE %.4f m = %.3f %% of %.1f m, tilt RMSE %.3f deg\n",
              replayed.size(), errors.ateRmse, errors.atePercent, errors.pathLength,
              errors.tiltRmseDegrees);
  // Near the odometry's own stereo limits; measured 0.21 % and a tilt RMSE
  // of 0.43 degrees on this 8 s stretch (a shorter run than the odometry's
  // 20 s, so a larger share of it is start-up).
  EXPECT_LT(errors.atePercent, 0.25);
  EXPECT_LT(errors.tiltRmseDegrees, 1.0);
}

}  // namespace
}  // namespace replay
