// Mapping through the replay: a rendered stretch of real (EuRoC) motion that
// comes back to where it has been, recorded as a host records it (lossless
// video) and replayed as fast as possible with mapping on and a mapper
// callback. The mapping step closes a loop, the host receives the final map,
// and the outputs stay near the truth.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvandel/mapping.h"
#include "orvandel/vio.h"
#include "replay/internal_replay.h"
#include "slam/engine/loop_counter_test_helper.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"
#include "testing/trajectory_evaluation.h"

namespace replay {
namespace {

using testing_support::PoseSample;

// What the host asks of the replay's Vio: the mapping settings of the
// end-to-end mapping runs (bundle adjustment after each key frame, the
// candidate checks of offline mapping, since rendered key frames carry fewer
// ORB corners than the defaults are made for). The mapper callback turns
// mapping on; the mapping worker thread stays on, as by default.
const char *const kMapping =
    "localBundleAdjustment: true\nmapTransformMinChange: 0.01\n"
    "reRecognitionMinInliers: 30\nreRecognitionMinMatches: 30\n";

struct MapperLog {
  std::mutex mutex;
  int outputs = 0;
  int finalOutputs = 0;
  std::set<std::int64_t> finalKeyFrames;
};

TEST(ReplayMappingTest, RecordedRevisitClosesALoopWithMappingOn) {
  // 21 s of the flight in which the drone comes back, some 16 s later, to
  // within half a metre of where it was, facing the same way.
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("V2_01_easy", 43.0, 21.0, true);
  options.render.threads = 2;
  // Half the usual camera rate halves the rendering and the odometry's work
  // and still closes the loop.
  options.frameRate = 10.0;
  const testing_support::SyntheticSequence sequence(options);

  testing_support::TemporaryDirectory folder;
  testing_support::SyntheticRecordingOptions recording;
  recording.configurationYaml = testing_support::simulatedSensorConfiguration(options);
  testing_support::writeSyntheticRecording(folder.path(), sequence, recording);

  auto mapper = std::make_shared<MapperLog>();
  ReplayBuilderData data(
      folder.path(), orvandel::Vio::builder().setConfigurationYAML(kMapping).setMapperCallback(
                         [mapper](std::shared_ptr<const orvandel::mapping::MapperOutput> output) {
                           std::lock_guard<std::mutex> lock(mapper->mutex);
                           ++mapper->outputs;
                           if (!output->finalMap) return;
                           ++mapper->finalOutputs;
                           for (const auto &entry : output->map->keyFrames) {
                             mapper->finalKeyFrames.insert(entry.first);
                           }
                         }));
  std::unique_ptr<InternalReplay> replay =
      createInternalReplay(data, accessVioBuilder(data.vioBuilder));
  slam::engine_testing::LoopCounterApi debug;
  replay->connectDebugAPI(debug);

  std::mutex mutex;
  std::vector<PoseSample> estimate;
  replay->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput> output) {
    PoseSample pose;
    pose.time = output->pose.time;
    const orvandel::Vector3d &p = output->pose.position;
    const orvandel::Quaternion &q = output->pose.orientation;
    pose.position = Eigen::Vector3d(p.x, p.y, p.z);
    pose.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized();
    std::lock_guard<std::mutex> lock(mutex);
    estimate.push_back(pose);
  });
  replay->setPlaybackSpeed(-1.0);
  replay->runReplay();
  // Destroying the replay shuts the Vio down: the final map is delivered.
  replay.reset();

  std::vector<PoseSample> truth;
  for (const PoseSample &pose : estimate) {
    truth.push_back(testing_support::poseSampleOf(sequence.trajectory().at(pose.time)));
  }
  ASSERT_GT(estimate.size(), 200u);
  testing_support::EvaluationOptions evaluation;
  evaluation.rpeTimes.clear();
  const testing_support::TrajectoryErrors errors =
      testing_support::evaluateTrajectory(estimate, truth, evaluation);
  std::printf(
      "replayed with mapping: %zu outputs, ATE %.4f m = %.3f %% of %.1f m; %d loops closed, %d "
      "mapper outputs, %zu key frames in the final map\n",
      estimate.size(), errors.ateRmse, errors.atePercent, errors.pathLength, debug.counter.loops,
      mapper->outputs, mapper->finalKeyFrames.size());
  EXPECT_GE(debug.counter.loops, 1);
  EXPECT_EQ(mapper->finalOutputs, 1);
  EXPECT_GE(mapper->finalKeyFrames.size(), 5u);
  // Measured 0.30 % of the 6.3 m path.
  EXPECT_LT(errors.atePercent, 1.0);
}

}  // namespace
}  // namespace replay
