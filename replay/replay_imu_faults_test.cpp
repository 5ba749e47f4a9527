// Faulty IMU lines in a recording: a rendered run along EuRoC motion,
// recorded with PNG frames, replayed with lines of its data.jsonl changed as
// a faulty sensor would send them. A run either recovers (its tracking
// outputs stay near the truth) or says within a second, with a warning, that
// it is not tracking; it never goes on labelling metres of error TRACKING.
// An IMU that sends only zeros gives no output and says why.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "orvandel/replay.h"
#include "orvandel/vio.h"
#include "testing/camera_rig.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"
#include "testing/trajectory_evaluation.h"

namespace replay {
namespace {

using testing_support::PoseSample;

struct ReplayedOutput {
  PoseSample pose;
  orvandel::TrackingStatus status = orvandel::TrackingStatus::INIT;
};

struct ReplayedRun {
  std::vector<ReplayedOutput> outputs;
  std::string warnings;
};

// Changes the readings of one sensor ("gyroscope" or "accelerometer", or
// both for "*") whose time lies in [from, to] to `value`.
struct ImuFault {
  const char *sensor = "";
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
  double from = 0.0, to = -1.0;
};

class ReplayImuFaultsTest : public ::testing::Test {
 protected:
  // 8 s of MH_01_easy motion (after 2 s at rest and a 1 s ramp), on a
  // quarter of the usual pixels.
  static void SetUpTestSuite() {
    testing_support::SequenceOptions options =
        testing_support::eurocSequenceOptions("MH_01_easy", 50.0, 8.0, true);
    tracker::CameraModelDefinition camera = testing_support::pinholeDefinition(376, 240);
    camera.focalLengthX = options.rig.definition.focalLengthX * 0.5;
    camera.focalLengthY = options.rig.definition.focalLengthY * 0.5;
    options.rig.definition = camera;
    options.rig.width = 376;
    options.rig.height = 240;
    options.render.threads = 2;
    sequence_ = new testing_support::SyntheticSequence(options);
    folder_ = new testing_support::TemporaryDirectory();
    testing_support::SyntheticRecordingOptions recording;
    recording.pngFolders = true;
    recording.configurationYaml = testing_support::simulatedSensorConfiguration(options);
    testing_support::writeSyntheticRecording(folder_->path(), *sequence_, recording);
    std::ifstream file(folder_->path() + "/data.jsonl");
    std::ostringstream text;
    text << file.rdbuf();
    lines_ = new std::string(text.str());
  }
  static void TearDownTestSuite() {
    delete lines_;
    delete folder_;
    delete sequence_;
  }

  // Replays the recording with the fault's lines changed.
  static ReplayedRun replay(const ImuFault &fault) {
    std::istringstream in(*lines_);
    std::ofstream out(folder_->path() + "/data.jsonl", std::ios::trunc);
    std::string line;
    while (std::getline(in, line)) {
      const std::string sensor = fault.sensor;
      if (line.find("\"sensor\"") != std::string::npos) {
        nlohmann::json value = nlohmann::json::parse(line);
        const double t = value["time"];
        if ((sensor == "*" || value["sensor"]["type"] == sensor) && t >= fault.from - 1e-9 &&
            t <= fault.to + 1e-9) {
          value["sensor"]["values"] = {fault.value.x(), fault.value.y(), fault.value.z()};
          line = value.dump();
        }
      }
      out << line << "\n";
    }
    out.close();

    ReplayedRun replayed;
    std::mutex mutex;
    ::testing::internal::CaptureStderr();
    std::unique_ptr<orvandel::Replay> replay =
        orvandel::Replay::builder(folder_->path(), orvandel::Vio::builder()).build();
    replay->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput> output) {
      ReplayedOutput o;
      o.status = output->status;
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

  // The errors of the outputs labelled TRACKING.
  static testing_support::TrajectoryErrors trackingErrors(const ReplayedRun &replayed) {
    std::vector<PoseSample> estimate, truth;
    for (const ReplayedOutput &o : replayed.outputs) {
      if (o.status != orvandel::TrackingStatus::TRACKING) continue;
      estimate.push_back(o.pose);
      truth.push_back(testing_support::poseSampleOf(sequence_->trajectory().at(o.pose.time)));
    }
    return testing_support::evaluateTrajectory(estimate, truth);
  }

  static testing_support::SyntheticSequence *sequence_;
  static testing_support::TemporaryDirectory *folder_;
  static std::string *lines_;
};

testing_support::SyntheticSequence *ReplayImuFaultsTest::sequence_ = nullptr;
testing_support::TemporaryDirectory *ReplayImuFaultsTest::folder_ = nullptr;
std::string *ReplayImuFaultsTest::lines_ = nullptr;

// Readings within the plausible ranges (100 rad/s, 1000 m/s^2) but absurd
// for a device: each sent the estimate metres away while every output said
// TRACKING, without a warning. The clean run sets the bar.
TEST_F(ReplayImuFaultsTest, AbsurdReadingsAreDroppedOrReportedAsLost) {
  struct Row {
    const char *name;
    ImuFault fault;
  };
  const double t = 7.0;  // well into the motion, tracking for seconds
  const Row table[] = {
      {"clean", {}},
      {"one accelerometer reading [999, 0, 9.8]",
       {"accelerometer", Eigen::Vector3d(999, 0, 9.8), t, t}},
      {"one gyroscope reading [99, 0, 0]", {"gyroscope", Eigen::Vector3d(99, 0, 0), t, t}},
      {"0.1 s of gyroscope readings [90, 0, 0]",
       {"gyroscope", Eigen::Vector3d(90, 0, 0), t, t + 0.095}},
  };
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    const ReplayedRun replayed = replay(row.fault);
    ASSERT_GT(replayed.outputs.size(), 100u);
    const testing_support::TrajectoryErrors errors = trackingErrors(replayed);
    // The first output after the fault that is not labelled TRACKING.
    double lost = -1.0;
    for (const ReplayedOutput &o : replayed.outputs) {
      if (o.pose.time >= t && o.status != orvandel::TrackingStatus::TRACKING) {
        lost = o.pose.time;
        break;
      }
    }
    std::printf("%s: %zu outputs, ATE %.4f m (max %.3f m), not tracking at %.2f s\n", row.name,
                replayed.outputs.size(), errors.ateRmse, errors.ateMax, lost);
    // Never metres of error labelled TRACKING.
    EXPECT_LT(errors.ateMax, 1.0);
    if (row.fault.to < row.fault.from) {
      EXPECT_LT(errors.ateRmse, 0.05);
      EXPECT_EQ(lost, -1.0);
      EXPECT_EQ(replayed.warnings.find("IMU"), std::string::npos) << replayed.warnings;
      continue;
    }
    const bool recovered = lost < 0.0 && errors.ateRmse < 0.05;
    const bool reported = lost >= t && lost < t + 1.0;
    EXPECT_TRUE(recovered || reported);
    EXPECT_NE(replayed.warnings.find(recovered ? "Dropped" : "faulty IMU reading"),
              std::string::npos)
        << replayed.warnings;
  }
}

// A sensor that sends zeros: the filter cannot start, which a warning says,
// naming what is wrong; nothing is output.
TEST_F(ReplayImuFaultsTest, ZeroImuStreamSaysWhyNothingStarts) {
  const ReplayedRun replayed = replay({"*", Eigen::Vector3d::Zero(), -1e9, 1e9});
  EXPECT_TRUE(replayed.outputs.empty());
  EXPECT_NE(replayed.warnings.find("The odometry cannot start: the accelerometer shows no gravity"),
            std::string::npos)
      << replayed.warnings;
  // Said once, not for every frame.
  EXPECT_EQ(replayed.warnings.find("cannot start", replayed.warnings.find("cannot start") + 1),
            std::string::npos);
}

}  // namespace
}  // namespace replay
