// The whole engine through the public interface: a rendered run of real
// (EuRoC) motion fed to Vios built from a calibration file and a
// configuration text, one stereo and one mono from the same images. Their
// poses meet the odometry's accuracy limits, outputs arrive on the output
// thread in order, and nothing queued is lost when the Vio shuts down.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/output.h"
#include "orvandel/vio.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "testing/trajectory_evaluation.h"
#include "testing/tum_file.h"

namespace api {
namespace {

using testing_support::PoseSample;

// What the test keeps of one output (the output itself goes back to its pool).
struct EurocOutput {
  double time = 0.0;
  int tag = -1;
  orvandel::TrackingStatus status = orvandel::TrackingStatus::INIT;
  PoseSample pose;
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  std::thread::id thread;
};

// A configuration for the simulated IMU's noise and the camera rate (the
// accelerometer bias walks at a tenth of the simulated density: with the
// full one the bias wanders at rest along the direction that cannot be told
// from tilt, and the attitude follows it by up to 1.5 degrees). With
// the odometry's own thread, frames wait for room in its queue instead of
// being dropped, as a host feeding a file faster than real time wants;
// without it the odometry runs inside the input calls.
std::string eurocConfiguration(bool stereo, bool odometryThread) {
  const testing_support::ImuNoiseDensities imu;
  char text[512];
  std::snprintf(text, sizeof(text),
                "useStereo: %s\nframeRate: 20\nblockingReplay: true\nvioThread: %s\n"
                "gyroNoiseStd: %.9g\naccNoiseStd: %.9g\n"
                "gyroBiasRandomWalk: %.9g\naccBiasRandomWalk: %.9g\n",
                stereo ? "true" : "false", odometryThread ? "true" : "false", imu.gyroscopeNoise,
                imu.accelerometerNoise, imu.gyroscopeBiasRandomWalk,
                0.1 * imu.accelerometerBiasRandomWalk);
  return text;
}

class EurocSession {
 public:
  // Outputs of frames from `slowFrom` on take the host 50 ms each, so that
  // they are still queued when the Vio is destroyed.
  EurocSession(const testing_support::SyntheticSequence &sequence, bool stereo, bool odometryThread,
               int slowFrom)
      : stereo(stereo) {
    vio = orvandel::Vio::builder()
              .setCalibrationJSON(testing_support::calibrationJsonOf(sequence))
              .setConfigurationYAML(eurocConfiguration(stereo, odometryThread))
              .build();
    vio->setOutputCallback([this, slowFrom](std::shared_ptr<const orvandel::VioOutput> output) {
      if (output->tag >= slowFrom) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EurocOutput d;
      d.time = output->pose.time;
      d.tag = output->tag;
      d.status = output->status;
      d.pose.time = output->pose.time;
      d.pose.position = Eigen::Vector3d(output->pose.position.x, output->pose.position.y,
                                        output->pose.position.z);
      const orvandel::Quaternion &q = output->pose.orientation;
      d.pose.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized();
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) d.positionCovariance(r, c) = output->positionCovariance[r][c];
      }
      d.thread = std::this_thread::get_id();
      std::lock_guard<std::mutex> lock(mutex);
      delivered.push_back(d);
    });
  }

  void addImu(const testing_support::ImuSample &s) {
    vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
    vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
  }

  void addFrames(const testing_support::SyntheticFrameSet &set) {
    const cv::Mat &first = set.frames[0].image;
    ASSERT_TRUE(first.isContinuous() && first.type() == CV_8UC1);
    if (stereo) {
      const cv::Mat &second = set.frames[1].image;
      vio->addStereoFrames(set.time, first.cols, first.rows, first.data, second.data,
                           orvandel::ColorFormat::GRAY, set.index);
    } else {
      vio->addMonoFrame(set.time, first.cols, first.rows, first.data, orvandel::ColorFormat::GRAY,
                        set.index);
    }
  }

  // Destroys the Vio: what it still had queued is delivered first.
  std::vector<EurocOutput> finish() {
    vio.reset();
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }

 private:
  const bool stereo;
  std::unique_ptr<orvandel::Vio> vio;
  std::mutex mutex;
  std::vector<EurocOutput> delivered;
};

bool isCovariance(const Eigen::Matrix3d &c) {
  if (!c.allFinite() || (c - c.transpose()).cwiseAbs().maxCoeff() > 1e-9) return false;
  return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(c).eigenvalues().minCoeff() >=
         -1e-9 * std::max(1.0, c.cwiseAbs().maxCoeff());
}

TEST(VioEurocTest, StereoAndMonoRunsMeetTheOdometryLimits) {
  const testing_support::SyntheticSequence sequence(
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 20.0, true));
  // The last frames come with samples after them, so the odometry can take
  // every frame.
  const double lastFrameTime = sequence.imu().back().time - 0.2;
  int lastFrame = 0;
  while (sequence.frameTime(lastFrame + 1) <= lastFrameTime) ++lastFrame;
  // The stereo Vio runs as built by default, with the odometry on its own
  // thread; the mono one runs its odometry inside the input calls, so its
  // last outputs are all made, and still queued, when it is destroyed.
  EurocSession stereo(sequence, true, true, lastFrame + 1);
  EurocSession mono(sequence, false, false, lastFrame - 5);

  // Frame set i right after the IMU samples up to its time.
  int next = 0;
  for (const testing_support::ImuSample &s : sequence.imu()) {
    stereo.addImu(s);
    mono.addImu(s);
    while (next <= lastFrame && sequence.frameTime(next) <= s.time + 1e-9) {
      const testing_support::SyntheticFrameSet set = sequence.frameSet(next++);
      stereo.addFrames(set);
      mono.addFrames(set);
    }
  }
  ASSERT_EQ(next, lastFrame + 1);

  // Limits near twice the measured errors (stereo 0.09 %, mono 0.16 %; tilt
  // at most 0.71 and 0.70 degrees, held to the odometry's 1 degree).
  const struct {
    const char *name;
    EurocSession &session;
    double atePercentLimit;
    bool allOutputsAtShutdown;
  } runs[] = {{"stereo", stereo, 0.2, false}, {"mono", mono, 0.35, true}};
  for (const auto &run : runs) {
    SCOPED_TRACE(run.name);
    const std::vector<EurocOutput> outputs = run.session.finish();
    ASSERT_GT(outputs.size(), 100u);
    std::vector<PoseSample> estimate, truth;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const EurocOutput &d = outputs[i];
      EXPECT_NE(d.thread, std::this_thread::get_id()) << i;
      if (i > 0) {
        EXPECT_GT(d.time, outputs[i - 1].time) << i;
        EXPECT_GT(d.tag, outputs[i - 1].tag) << i;
      }
      // Tags are frame indices; each output is at the time of the inertial
      // sample its frame was processed with, at most one sample period
      // before the frame.
      ASSERT_GE(d.tag, 0);
      ASSERT_LE(d.tag, lastFrame);
      EXPECT_LE(d.time, sequence.frameTime(d.tag) + 1e-9) << i;
      EXPECT_GE(d.time, sequence.frameTime(d.tag) - 0.005 - 1e-9) << i;
      EXPECT_TRUE(isCovariance(d.positionCovariance)) << i;
      EXPECT_EQ(d.status, orvandel::TrackingStatus::TRACKING) << i;
      estimate.push_back(d.pose);
      truth.push_back(testing_support::poseSampleOf(sequence.trajectory().at(d.time)));
    }
    // Destroying the Vio delivers what was queued for the host. (With the
    // odometry's own thread, frames still waiting for it are dropped.)
    if (run.allOutputsAtShutdown) {
      ASSERT_GE(outputs.size(), 6u);
      for (int k = 0; k < 6; ++k) EXPECT_EQ(outputs[outputs.size() - 1 - k].tag, lastFrame - k);
    }

    const testing_support::TrajectoryErrors errors =
        testing_support::evaluateTrajectory(estimate, truth);
    std::printf("%s: %zu outputs, ATE %.4f m = %.3f %% of %.1f m, tilt RMSE %.3f deg max %.3f\n",
                run.name, outputs.size(), errors.ateRmse, errors.atePercent, errors.pathLength,
                errors.tiltRmseDegrees, errors.tiltMaxDegrees);
    EXPECT_LT(errors.atePercent, run.atePercentLimit);
    EXPECT_LT(errors.tiltMaxDegrees, 1.0);
  }
}

}  // namespace
}  // namespace api
