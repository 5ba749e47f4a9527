#include "odometry/pipeline/key_frame_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "odometry/pipeline/control.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/features/rig_sequence_test_helpers.h"

namespace odometry {
namespace {

// What the test's engine saw and what it is told to do.
struct Script {
  // Behaviour.
  bool acceptImu = true;
  bool writeOutput = true;
  int statusLabel = 2;
  bool pointList = true;
  int trailLength = 3;
  // Records.
  int enginesMade = 0;
  std::vector<KeyFrameImuSample> imu;
  struct Seen {
    int frameNumber = 0;
    bool hasFrameSet = false;
    std::size_t features = 0;
    bool posePrior = false;
  };
  std::vector<Seen> inputs;
  // The engine accepts samples but leaves its prediction a zero quaternion.
  bool unusablePrediction = false;
};

// A key-frame engine that reports the truth: the current pose at the
// sample, a trail of the previous frames' true poses and one point per
// tracked feature (so that tracking quality sees every track used).
class TruthEngine final : public KeyFrameEngine {
 public:
  TruthEngine(Script &script, const testing_support::Trajectory &trajectory)
      : script_(script), trajectory_(trajectory) {}

  bool addImu(const KeyFrameImuSample &sample, Eigen::Vector3d &position,
              Eigen::Vector4d &orientation) override {
    script_.imu.push_back(sample);
    time_ = sample.time;
    const testing_support::TrajectoryState s = trajectory_.at(sample.time);
    position = s.position;
    orientation = s.filterQuaternion();
    if (script_.unusablePrediction) orientation = Eigen::Vector4d::Zero();
    return script_.acceptImu;
  }

  bool process(const KeyFrameInput &input, Output &out) override {
    script_.inputs.push_back({input.frameNumber, input.frameSet != nullptr, input.features.size(),
                              input.posePrior.valid});
    if (!script_.writeOutput) return false;
    const testing_support::TrajectoryState s = trajectory_.at(time_);
    out.statusLabel = script_.statusLabel;
    out.time = time_;
    out.currentPose.time = time_;
    out.currentPose.frameNumber = input.frameNumber;
    out.currentPose.position = s.position;
    out.currentPose.orientation = s.filterQuaternion();
    if (input.frameSet) frameTimes_.insert(frameTimes_.begin(), time_);
    out.poseTrail = std::make_shared<std::vector<Output::PoseTrailPose>>();
    for (std::size_t i = 1; i < frameTimes_.size() && i <= std::size_t(script_.trailLength); ++i) {
      Output::PoseTrailPose pose;
      pose.time = frameTimes_[i];
      pose.position = trajectory_.at(pose.time).position;
      pose.orientation = trajectory_.at(pose.time).filterQuaternion();
      out.poseTrail->push_back(pose);
    }
    if (script_.pointList) {
      out.pointFeatures = std::make_shared<std::vector<PointFeature>>();
      for (const tracker::Feature &f : input.features) {
        PointFeature p;
        p.id = f.id;
        out.pointFeatures->push_back(p);
      }
    }
    return true;
  }

 private:
  Script &script_;
  const testing_support::Trajectory &trajectory_;
  double time_ = 0.0;
  std::vector<double> frameTimes_;
};

class KeyFrameSessionTest : public ::testing::Test {
 protected:
  KeyFrameSessionTest() : run(tracker::test::movingSequence(16)) {
    parameters.slam.useKeyFrameBackEnd = true;
  }

  KeyFrameEngineFactory engineFactory() {
    return [this](const Parameters &, api::OutputProcessor *, DebugAPI *) {
      ++script.enginesMade;
      return std::make_unique<TruthEngine>(script, run.sequence->trajectory());
    };
  }

  std::unique_ptr<BackEnd> makeBackEnd() {
    return createKeyFrameBackEnd(parameters, nullptr, engineFactory());
  }

  // An inertial step at t, with frame set i when i >= 0.
  SyncedSample sample(double t, int i = -1) {
    SyncedSample s;
    s.imu.time = s.imu.accelerometerTime = t;
    const auto &imu = run.sequence->imu();
    const auto nearest = std::min_element(
        imu.begin(), imu.end(),
        [t](const auto &a, const auto &b) { return std::abs(a.time - t) < std::abs(b.time - t); });
    s.imu.gyroscope = nearest->gyroscope;
    s.imu.accelerometer = nearest->accelerometer;
    if (i >= 0) {
      s.frameSet = run.makeFrameSet(i, parameters);
      s.frameSet->visualization = std::make_unique<FrameVisualization>();
    }
    return s;
  }

  // Frame set i with an inertial step half a frame before it.
  int step(BackEnd &backEnd, int i, Output &out) {
    const double t = run.sequence->frameTime(i);
    SyncedSample between = sample(t - 1.0 / 60.0);
    Output ignored;
    backEnd.processSample(between, ignored);
    SyncedSample s = sample(t, i);
    out = Output();
    return backEnd.processSample(s, out);
  }

  Parameters parameters;
  tracker::test::RigRun run;
  Script script;
};

TEST_F(KeyFrameSessionTest, StatusLineBeforeAndAfterTheEngineOutputs) {
  // Label 1 (initialising, yet with key frames) is passed on unchanged.
  script.statusLabel = 1;
  const auto backEnd = makeBackEnd();
  EXPECT_EQ(backEnd->statusString(), "UNINITIALIZED, frame -1, KPs 0");
  Output out;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(step(*backEnd, i, out), 1);
  const Script::Seen &last = script.inputs.back();
  ASSERT_GT(last.features, 10u);
  std::ostringstream expected;
  expected << "KFs 3, MPs " << last.features << ", t " << run.sequence->frameTime(2)
           << ", quality INIT, frame 2, KPs " << last.features;
  EXPECT_EQ(backEnd->statusString(), expected.str());

  // Without a point list, and with an output that says uninitialised.
  script.pointList = false;
  step(*backEnd, 3, out);
  EXPECT_NE(backEnd->statusString().find("MPs -1, "), std::string::npos) << backEnd->statusString();
  script.statusLabel = 0;
  step(*backEnd, 4, out);
  EXPECT_EQ(backEnd->statusString().rfind("UNINITIALIZED, frame 4, KPs ", 0), 0u);
}

TEST_F(KeyFrameSessionTest, StepsReportOutputsOnlyForFrameSetsTheEngineAnswered) {
  const auto backEnd = makeBackEnd();
  double t = 0.0;
  EXPECT_FALSE(backEnd->latestPoseTime(t));
  Output out;
  SyncedSample inertial = sample(0.01);
  // The engine answers, but a step without a frame set is no frame output.
  EXPECT_EQ(backEnd->processSample(inertial, out), 0);
  EXPECT_TRUE(backEnd->latestPoseTime(t));
  EXPECT_EQ(t, 0.01);
  EXPECT_EQ(script.enginesMade, 1);
  ASSERT_EQ(script.inputs.size(), 1u);
  EXPECT_FALSE(script.inputs[0].hasFrameSet);
  EXPECT_EQ(script.inputs[0].frameNumber, -1);
  EXPECT_EQ(script.inputs[0].features, 0u);

  Output frameOutput;
  ASSERT_EQ(step(*backEnd, 0, frameOutput), 1);
  ASSERT_EQ(step(*backEnd, 1, frameOutput), 1);
  // In this run the tracker reports tracks from the third frame set on.
  ASSERT_EQ(step(*backEnd, 2, frameOutput), 1);
  EXPECT_EQ(frameOutput.time, run.sequence->frameTime(2));
  EXPECT_EQ(frameOutput.tag, 2);
  EXPECT_NE(frameOutput.visualization, nullptr);
  EXPECT_EQ(script.inputs.back().frameNumber, 2);
  EXPECT_GT(script.inputs.back().features, 10u);
  // The tracks of a step without a frame set are empty again.
  inertial = sample(0.05);
  backEnd->processSample(inertial, out);
  EXPECT_EQ(script.inputs.back().features, 0u);

  // The engine writes nothing: no output.
  script.writeOutput = false;
  EXPECT_EQ(step(*backEnd, 3, out), 0);
  // The engine refuses the inertial sample: the step ends before tracking.
  script.writeOutput = true;
  script.acceptImu = false;
  const std::size_t inputs = script.inputs.size();
  EXPECT_EQ(step(*backEnd, 4, out), 0);
  EXPECT_EQ(script.inputs.size(), inputs);
}

TEST_F(KeyFrameSessionTest, AnUnusablePredictionLeavesTheTrackerItsOwnPose) {
  parameters.tracker.updateVioAdapterPose = true;
  script.unusablePrediction = true;
  const auto backEnd = makeBackEnd();
  Output out;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(step(*backEnd, i, out), 1);
  EXPECT_GT(script.inputs.back().features, 10u);
  EXPECT_TRUE(out.position().allFinite());
}

TEST_F(KeyFrameSessionTest, TheStoredPoseFollowsInitialPosesAndGoodTracking) {
  const auto backEnd = makeBackEnd();
  Output out;
  step(*backEnd, 0, out);
  // Nothing stored yet: the engine sees the identity.
  EXPECT_EQ(script.imu.back().storedOrientation, Eigen::Vector4f(0, 0, 0, 1));
  EXPECT_EQ(backEnd->orientation(), Eigen::Vector4d::Zero());

  // An all-zero orientation is not a pose: nothing changes, position included.
  backEnd->setInitialPose(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d::Zero());
  EXPECT_EQ(backEnd->storedPosition(), Eigen::Vector3d::Zero());
  const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
  backEnd->setInitialPose(Eigen::Vector3d(1, 2, 3), q);
  EXPECT_EQ(backEnd->storedPosition(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(backEnd->orientation(), q);
  step(*backEnd, 1, out);
  // The engine gets the inverse, x, y, z, w.
  EXPECT_EQ(script.imu.back().storedOrientation,
            Eigen::Vector4d(-q(1), -q(2), -q(3), q(0)).cast<float>());
  EXPECT_EQ(script.imu.back().storedPosition, Eigen::Vector3d(1, 2, 3));

  // The engine says tracking from the start; the output's label is the
  // quality's until the short quality window has filled with good frames,
  // and only then does the output pose become the stored one.
  int firstTracking = -1;
  for (int i = 2; i < 16; ++i) {
    ASSERT_EQ(step(*backEnd, i, out), 1);
    if (out.statusLabel == 0) {
      EXPECT_EQ(backEnd->storedPosition(), Eigen::Vector3d(1, 2, 3));
    } else {
      EXPECT_EQ(out.statusLabel, 2);
      if (firstTracking < 0) firstTracking = i;
      EXPECT_EQ(backEnd->storedPosition(), out.currentPose.position);
      EXPECT_EQ(backEnd->orientation(), out.currentPose.orientation);
    }
  }
  EXPECT_GT(firstTracking, 2);
}

TEST_F(KeyFrameSessionTest, ARecreatedBackEndKeepsTheStateAndMakesANewEngine) {
  auto backEnd = makeBackEnd();
  const Eigen::Vector4d q(1, 0, 0, 0);
  backEnd->setInitialPose(Eigen::Vector3d(4, 5, 6), q);
  Output out;
  step(*backEnd, 0, out);
  backEnd = BackEnd::recreate(parameters, std::move(backEnd));
  EXPECT_EQ(backEnd->storedPosition(), Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(backEnd->orientation(), q);
  EXPECT_EQ(script.enginesMade, 1);
  step(*backEnd, 1, out);
  EXPECT_EQ(script.enginesMade, 2);
  EXPECT_EQ(script.imu.back().storedPosition, Eigen::Vector3d(4, 5, 6));
}

// Pose priors: the nearest external pose wins over the nearest GNSS fix,
// and both queues are emptied up to the frame either way.
TEST_F(KeyFrameSessionTest, FramesTakeTheNearestExternalPoseElseGnssFixAsPrior) {
  const auto backEnd = makeBackEnd();
  Output out;
  for (int i = 0; i < 4; ++i) step(*backEnd, i, out);
  for (const Script::Seen &seen : script.inputs) EXPECT_FALSE(seen.posePrior);
  // Both between frames 2 and 3, which the engine's trail covers.
  const double t = 0.5 * (run.sequence->frameTime(2) + run.sequence->frameTime(3));
  SampleSync::PoseSample pose;
  pose.time = t;
  pose.position = run.sequence->trajectory().at(t).position;
  pose.orientation = run.sequence->trajectory().at(t).filterQuaternion();
  pose.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
  pose.orientationVariance = 1e-4;
  backEnd->addPoseSample(pose);
  const auto gnssAt = [&](double time) {
    SyncedSample s = sample(time);
    s.hasGnss = true;
    s.gnss.time = time;
    s.gnss.enuPosition = Eigen::Vector3d(1, 2, 3);
    s.gnss.covariance = Eigen::Matrix3d::Identity() * 1e-2;
    Output ignored;
    backEnd->processSample(s, ignored);
  };
  gnssAt(t);
  step(*backEnd, 4, out);
  EXPECT_TRUE(script.inputs.back().posePrior);
  // The fix went with the external pose.
  step(*backEnd, 5, out);
  EXPECT_FALSE(script.inputs.back().posePrior);
  // A fix alone, inside the trail.
  gnssAt(0.5 * (run.sequence->frameTime(4) + run.sequence->frameTime(5)));
  step(*backEnd, 6, out);
  EXPECT_TRUE(script.inputs.back().posePrior);
}

TEST_F(KeyFrameSessionTest, TriggersAreIgnoredWithAWarning) {
  const auto backEnd = makeBackEnd();
  Output out;
  out.tag = 77;
  testing::internal::CaptureStderr();
  backEnd->fillOutput(1.5, out, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvandel WARN: ignoring trigger 1.5\n");
  EXPECT_EQ(out.tag, 77);
  EXPECT_FALSE(backEnd->answersTriggers());
  EXPECT_EQ(backEnd->timeShift(), 0.0);
}

using KeyFrameSessionDeathTest = KeyFrameSessionTest;

TEST_F(KeyFrameSessionDeathTest, FilterOperationsAreNotSupported) {
  const struct {
    const char *message;
    std::function<void(BackEnd &)> call;
  } cases[] = {
      {"x:363", [](BackEnd &b) { b.lockBiases(); }},
      {"x:364", [](BackEnd &b) { b.conditionOnLastPose(); }},
      {"x:81", [](BackEnd &b) { b.covariance(); }},
      {"x:82", [](BackEnd &b) { b.pointBlockStart(); }},
      {"x:85",
       [](BackEnd &b) {
         Eigen::VectorXd mean;
         Eigen::MatrixXd covariance;
         b.outputInertialState(mean, covariance);
       }},
  };
  const auto backEnd = makeBackEnd();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(c.call(*backEnd), std::string("Orvandel ERROR: ") + c.message + "\n");
  }
}

TEST(KeyFrameBackEndFactoryTest, WithoutAnEngineTheCallerGetsAConfigurationError) {
  Parameters parameters;
  parameters.slam.useKeyFrameBackEnd = true;
  const auto message = [&] {
    try {
      BackEnd::create(parameters, nullptr);
    } catch (const std::invalid_argument &e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_NE(message().find("useKeyFrameBackEnd"), std::string::npos);
  parameters.slam.useSlam = true;
  EXPECT_EQ(message(), "Not built with support");
  EXPECT_THROW(Control::create(
                   parameters, [](const Output &) {}, nullptr),
               std::invalid_argument);
}

// Through the control: a trigger the key-frame back end cannot answer
// reaches the caller as nothing, not as a pose that was never estimated.
TEST_F(KeyFrameSessionTest, TheControlDeliversNoTriggerOutputsOfTheKeyFrameBackEnd) {
  parameters.odometry.vioThread = false;
  parameters.odometry.outputAlways = true;
  std::vector<Output> outputs;
  Control::BackEndFactory factory;
  factory.create = [this] { return makeBackEnd(); };
  factory.recreate = [this](std::unique_ptr<BackEnd> previous) {
    return BackEnd::recreate(parameters, std::move(previous));
  };
  auto control = Control::create(
      parameters, [&](const Output &out) { outputs.push_back(out); }, factory);
  const auto &imu = run.sequence->imu();
  int nextFrame = 0;
  testing::internal::CaptureStderr();
  for (const auto &s : imu) {
    if (nextFrame < 8 && s.time >= run.sequence->frameTime(nextFrame) - 1e-9) {
      control->addFrameSet(run.makeFrameSet(nextFrame, parameters));
      if (nextFrame == 4) control->addTrigger(s.time + 0.001, 1234);
      ++nextFrame;
    }
    control->addGyro(s.time, s.gyroscope);
    control->addAcc(s.time, s.accelerometer);
  }
  control.reset();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Orvandel WARN: ignoring trigger"), std::string::npos) << warnings;
  int frameOutputs = 0;
  for (const Output &out : outputs) {
    EXPECT_NE(out.tag, 1234);
    ++frameOutputs;
  }
  EXPECT_GE(frameOutputs, 5);
}

}  // namespace
}  // namespace odometry
