// The control with the low-latency front end, on real threads: a back end
// that needs 80 ms per frame keeps the front end's outputs at IMU rate.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "odometry/pipeline/control.h"
#include "parameters/parameters.h"
#include "testing/imu_simulator.h"
#include "testing/trajectory.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"

namespace odometry {
namespace {

// Reports the true pose for every frame, slowly.
class SlowBackEnd final : public BackEnd {
 public:
  SlowBackEnd(const testing_support::Trajectory &trajectory, std::chrono::milliseconds cost)
      : trajectory_(trajectory), cost_(cost) {}

  // IMU-only steps return 0 and produce no output. A frame step sleeps `cost_`, then reports the
  // true pose at the sample time with label 2 and the frame index as its tag, and returns 1.
  int processSample(SyncedSample &sample, Output &out) override {
    time_ = sample.imu.time;
    started_ = true;
    if (!sample.frameSet) return 0;
    std::this_thread::sleep_for(cost_);
    const testing_support::TrajectoryState s = trajectory_.at(time_);
    out.statusLabel = 2;
    out.tag = sample.frameSet->index;
    out.currentPose.position = s.position;
    out.currentPose.orientation = s.filterQuaternion();
    out.velocity = s.velocity;
    return 1;
  }
  // Returns false until the first step has run, so no pose time is reported before any sample.
  bool latestPoseTime(double &t) const override {
    t = time_;
    return started_;
  }
  void lockBiases() override {}
  void conditionOnLastPose() override {}
  void connectDebugAPI(DebugAPI **) override {}
  std::string statusString() override { return ""; }
  void addPoseSample(const SampleSync::PoseSample &) override {}
  void fillOutput(double, Output &, bool) override {}
  void setInitialPose(const Eigen::Vector3d &, const Eigen::Vector4d &) override {}
  double timeShift() const override { return 0.0; }
  Eigen::Vector3d storedPosition() const override { return Eigen::Vector3d::Zero(); }
  Eigen::Vector4d orientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }
  Eigen::MatrixXd covariance() const override { return Eigen::MatrixXd(); }
  int pointBlockStart() const override { return 0; }
  void outputInertialState(Eigen::VectorXd &, Eigen::MatrixXd &) const override {}
  std::unique_ptr<SessionResources> takeResources() override { return nullptr; }

 private:
  // A reference: the trajectory must outlive every back end the factory makes, which the test's
  // local `trajectory` does.
  const testing_support::Trajectory &trajectory_;
  const std::chrono::milliseconds cost_;
  double time_ = 0.0;
  bool started_ = false;
};

TEST(ControlFrontEndTest, OutputsKeepImuRateWhileTheBackEndIsSlow) {
  testing_support::HandheldTrajectoryOptions motion;
  motion.restDuration = 0.0;
  const auto trajectory = testing_support::makeHandheldTrajectory(motion);
  testing_support::ImuSimulatorOptions imuOptions;
  imuOptions.rate = 200.0;
  const auto imu = testing_support::simulateImu(*trajectory, imuOptions, 1.0, 3.0);

  Parameters parameters;
  parameters.odometry.useFrontEnd = true;
  parameters.odometry.estimateTimeShift = false;
  std::mutex mutex;
  std::vector<Output> outputs;
  Control::BackEndFactory factory;
  factory.create = [&] {
    return std::make_unique<SlowBackEnd>(*trajectory, std::chrono::milliseconds(80));
  };
  // The old back end is discarded and a fresh one is built, so a reset here never carries the pose
  // over.
  factory.recreate = [&](std::unique_ptr<BackEnd>) { return factory.create(); };
  const auto control = Control::create(
      parameters,
      [&](const Output &out) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back(out);
      },
      factory);

  // Fed at the recorded pace: 200 Hz IMU, 10 Hz frames, a trigger for every
  // IMU sample (tags from 1000 on).
  const auto start = std::chrono::steady_clock::now();
  // `worstBacklog` is the largest count of triggers sent but not yet answered. It is measured only
  // after the first trigger was answered.
  int triggers = 0, frames = 0, worstBacklog = 0;
  std::size_t firstAnswered = 0;
  for (std::size_t k = 0; k < imu.size(); ++k) {
    // Paces sample k at 5 ms × k of wall time (200 Hz). With a frame every 100 ms, the 80 ms back
    // end is busy for most of the run.
    std::this_thread::sleep_until(start + std::chrono::microseconds(5000 * k));
    const double t = imu[k].time;
    control->addGyro(t, imu[k].gyroscope);
    control->addAcc(t, imu[k].accelerometer);
    // One frame per 20 samples, 100 ms apart at 200 Hz (10 Hz).
    if (k % 20 == 0) {
      auto frameSet = std::make_shared<tracker::FrameSet>();
      frameSet->time = t;
      frameSet->index = frames++;
      frameSet->visualization = std::make_unique<FrameVisualization>();
      control->addFrameSet(frameSet);
    }
    if (k > 0) {
      // Just after the previous sample (a trigger at a frame's time would
      // take the frame's drawing record).
      control->addTrigger(imu[k - 1].time + 0.001, 1000 + static_cast<int>(k));
      ++triggers;
    }
    control->processFrontEndOutputs();
    std::lock_guard<std::mutex> lock(mutex);
    int answeredTriggers = 0;
    // Trigger tags start at 1000. Frame tags are frame indices, which stay far below that over
    // this run, so the two never mix.
    for (const Output &out : outputs) answeredTriggers += out.tag >= 1000;
    // Zero works as "not yet" because the first trigger goes in at k = 1, so no trigger can be
    // answered at k = 0.
    if (answeredTriggers > 0 && firstAnswered == 0) firstAnswered = k;
    if (firstAnswered > 0) worstBacklog = std::max(worstBacklog, triggers - answeredTriggers);
  }
  ASSERT_GT(firstAnswered, 0u);
  // The first back-end output needs one frame of processing; afterwards the
  // backlog of unanswered triggers never grows, whatever the back end does.
  EXPECT_LT(firstAnswered, imu.size() / 2);
  // The triggers sent before the first answer are about `firstAnswered`. The backlog may not grow
  // more than two beyond that.
  EXPECT_LE(worstBacklog, static_cast<int>(firstAnswered) + 2);
  std::lock_guard<std::mutex> lock(mutex);
  int frameOutputs = 0;
  double maxError = 0.0;
  for (const Output &out : outputs) {
    if (out.tag < 1000) {
      ++frameOutputs;
      // Frame outputs must carry the frame set's visualization record; trigger outputs are not
      // checked for it.
      EXPECT_NE(out.visualization, nullptr);
      continue;
    }
    // Gets back the sample the trigger followed (tag − 1000 − 1) and compares against the true
    // position there, within 2 cm.
    const double t = imu[static_cast<std::size_t>(out.tag - 1000) - 1].time;
    // Exact equality holds because both sides compute the same `time + 0.001` expression from the
    // same double.
    EXPECT_EQ(out.time, t + 0.001);
    maxError = std::max(maxError, (out.position() - trajectory->at(t).position).norm());
  }
  EXPECT_GT(frameOutputs, 5);
  EXPECT_LT(maxError, 0.02);
}

}  // namespace
}  // namespace odometry
