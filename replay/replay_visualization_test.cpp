// The replay's visualisations come from its Vio; a trajectory view also gets
// the poses and satellite fixes of other systems that the recording holds.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "api/visualization/visualization_settings.h"
#include "api/visualization/visualizations.h"
#include "odometry/visual_update/debug_api.h"
#include "replay/replay_test_helpers.h"
#include "testing/temporary_directory.h"

namespace replay {
namespace {

using testing_support::TemporaryDirectory;

// Keeps the comparison tracks it is handed.
class TrackKeepingPose : public api::VisualizationPose {
 public:
  // The view never renders or reports ready; it exists only to record what the replay hands to
  // addComparisonTracks.
  std::unique_ptr<orvandel::Bitmap> createRenderTarget() override { return nullptr; }
  void update(std::shared_ptr<const orvandel::VioOutput>) override {}
  void render(orvandel::Bitmap &) override {}
  bool ready() const override { return false; }
  void addComparisonTracks(const api::PoseTracks &poses, const api::GnssTracks &fixes,
                           bool externalPoseFlag) override {
    // Each call bumps the count and overwrites the kept tracks and flag, so a test sees how many
    // times tracks were handed and what the last call carried.
    ++calls;
    poseTracks = poses;
    gnssTracks = fixes;
    flag = externalPoseFlag;
  }

  int calls = 0;
  api::PoseTracks poseTracks;
  api::GnssTracks gnssTracks;
  bool flag = false;
};

// Builds one recording line with an identity orientation at position (x, 0, 0); std::to_string
// prints six decimals, so x = 0.5 is written as 0.500000.
std::string poseLine(const std::string &key, double time, double x) {
  return "{\"" + key +
         "\":{\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},"
         "\"position\":{\"x\":" +
         std::to_string(x) + ",\"y\":0.0,\"z\":0.0}},\"time\":" + std::to_string(time) + "}";
}

// One satellite fix at time 1.5, between the two groundTruth lines.
const char *const kGps =
    R"({"gps":{"accuracy":2.0,"altitude":10.0,"latitude":60.0,"longitude":25.0},"time":1.5})";

struct Fixture {
  TemporaryDirectory tmp;
  // Shared with the test Vio so the test can compare the replay's returned view with this object.
  std::shared_ptr<TrackKeepingPose> pose = std::make_shared<TrackKeepingPose>();
  std::unique_ptr<test::TestReplay> run;

  Fixture(const std::vector<std::string> &lines, const std::string &yaml = "") {
    test::writeRecording(tmp.path(), lines);
    test::RecordingVioOptions options;
    // The test Vio answers "POSE" with the kept view and every other type with nullptr.
    options.visualization = [this](const std::string &type) {
      return type == "POSE" ? std::static_pointer_cast<orvandel::Visualization>(pose) : nullptr;
    };
    // `yaml` is passed as the host's parameter text.
    run = std::make_unique<test::TestReplay>(tmp.path(), options, nullptr, yaml);
  }
};

TEST(ReplayVisualizationTest, PoseViewGetsTheRecordingsOtherTrajectories) {
  Fixture f({test::gyroLine(1.0), poseLine("groundTruth", 1.0, 0.5), kGps,
             poseLine("groundTruth", 2.0, 1.5), poseLine("ARKit", 2.5, 3.0)},
            "useExternalPoses: false");
  std::shared_ptr<orvandel::Visualization> view = f.run->replay->createVisualization("POSE");
  EXPECT_EQ(view, f.pose);
  ASSERT_EQ(f.pose->calls, 1);
  // Two tracks: key 1 holds the two groundTruth lines and key 5 holds the single ARKit line.
  ASSERT_EQ(f.pose->poseTracks.size(), 2u);
  const api::PoseTrack &truth = f.pose->poseTracks.at(1);
  ASSERT_EQ(truth.size(), 2u);
  EXPECT_DOUBLE_EQ(truth[1].time, 2.0);
  EXPECT_DOUBLE_EQ(truth[1].position.x, 1.5);
  EXPECT_EQ(f.pose->poseTracks.at(5).size(), 1u);
  // The fix goes to the separate satellite tracks, under key 7.
  ASSERT_EQ(f.pose->gnssTracks.count(7), 1u);
  EXPECT_EQ(f.pose->gnssTracks.at(7).size(), 1u);
  EXPECT_FALSE(f.pose->flag);  // the configured useExternalPoses

  // The recording is then replayed from its start, unaffected by the reading.
  f.run->replay->runReplay();
  // The one gyro line still reaches the Vio, so reading the tracks did not consume the replay's
  // own input.
  EXPECT_EQ(f.run->log->named("addGyro").size(), 1u);
}

TEST(ReplayVisualizationTest, OtherTypesPassThroughAndNothingIsReadForThem) {
  // A line that is not JSON would stop any reading of the tracks.
  Fixture f({test::gyroLine(1.0), "{not json"});
  // For other types nothing reads the file, so the broken line causes no error here.
  EXPECT_EQ(f.run->replay->createVisualization("VIDEO"), nullptr);
  EXPECT_EQ(f.pose->calls, 0);
  // The Vio is still asked once for the non-POSE view.
  EXPECT_EQ(f.run->log->named("createVisualization").size(), 1u);
  // A POSE view reads the whole file and fails on the broken line.
  EXPECT_ANY_THROW(f.run->replay->createVisualization("POSE"));
}

TEST(ReplayVisualizationTest, SettingsReachTheVioAndNothingIsLeftAfterTheEnd) {
  Fixture f({test::gyroLine(1.0)});
  api::VisualizationSettings settings;
  settings.mode = 3;
  f.run->replay->setVisualizationSettings(settings);
  const std::vector<test::VioCall> forwarded = f.run->log->named("setVisualizationSettings");
  ASSERT_EQ(forwarded.size(), 1u);
  // The mode (3) shows up in the call log as the value 3.0.
  EXPECT_EQ(forwarded[0].value, 3.0);

  f.run->replay->runReplay();
  ASSERT_TRUE(f.run->replay->isFinished());
  // Once the replay finishes, the engine is gone and each call throws std::logic_error.
  EXPECT_THROW(f.run->replay->createVisualization("POSE"), std::logic_error);
  EXPECT_THROW(f.run->replay->setVisualizationSettings(settings), std::logic_error);
}

TEST(ReplayVisualizationTest, TheDebugReceiverReachesTheVioUntilTheEnd) {
  struct Receiver : odometry::DebugAPI {
    void onTracks(const std::vector<tracker::Feature> &) override {}
  } receiver;
  Fixture f({test::gyroLine(1.0)});
  f.run->replay->connectDebugAPI(receiver);
  EXPECT_EQ(f.run->log->named("connectDebugAPI").size(), 1u);
  // The Vio holds the same receiver object, not a copy.
  EXPECT_EQ(f.run->log->debugReceiver, &receiver);

  f.run->replay->runReplay();
  ASSERT_TRUE(f.run->replay->isFinished());
  EXPECT_THROW(f.run->replay->connectDebugAPI(receiver), std::logic_error);
}

}  // namespace
}  // namespace replay
