// The mapping hand-over inside the real odometry (control, filter back end,
// track window, visual update) on EuRoC motion, with a scripted mapping step
// in place of the engine's: what the odometry hands over, when, and what it
// does with the results it gets back.

#include "slam/engine/slam_handler.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/control.h"
#include "odometry/pipeline/vio_run_test_helpers.h"
#include "slam/engine/loop_counter_test_helper.h"
#include "slam/engine/slam_driver.h"

namespace slam {
namespace {

using odometry::test::OutputRecord;

// What the scripted step was handed.
struct HandedOver {
  int frameNumber = 0;
  std::vector<int> trailFrames;
  std::vector<double> trailTimes;
  Eigen::Matrix4d firstPose = Eigen::Matrix4d::Identity();
  bool uncertaintiesValid = true;
  // Square root of the position block's trace of the newest trail entry (m).
  double newestPositionSpread = 0.0;
  int tracksWithDepth = 0;
};

// Fills the result of one input; the default places the new key frame in a
// map that is the odometry's world moved by `mapFromOdometry`.
using Script = std::function<void(const Slam::Input &, Slam::Result &)>;

class ScriptedStep : public SyncSlam {
 public:
  ScriptedStep(std::mutex &mutex, std::vector<HandedOver> &log, const Script &script)
      : mutex_(mutex), log_(log), script_(script) {}
  bool process(const Slam::Input &input, Slam::Result &result) override {
    HandedOver h;
    h.frameNumber = input.frameNumber;
    for (const Slam::Input::PoseTrailEntry &e : input.poseTrail) {
      h.trailFrames.push_back(e.frameNumber);
      h.trailTimes.push_back(e.time);
      for (double u : e.uncertainty) h.uncertaintiesValid &= std::isfinite(u);
      // Position variances of a conditional covariance are not negative.
      for (int k : {9, 13, 17}) h.uncertaintiesValid &= e.uncertainty[std::size_t(k)] >= 0.0;
    }
    if (!input.poseTrail.empty()) {
      h.firstPose = input.poseTrail[0].pose;
      const std::array<double, 18> &u = input.poseTrail[0].uncertainty;
      h.newestPositionSpread = std::sqrt(u[9] + u[13] + u[17]);
    }
    for (const tracker::Feature &f : input.trackerOutput.features) h.tracksWithDepth += f.depth > 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(h);
    }
    result.clear();
    script_(input, result);
    return true;
  }

 private:
  std::mutex &mutex_;
  std::vector<HandedOver> &log_;
  const Script &script_;
};

const Eigen::Matrix4d kMapFromOdometry = [] {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  m.block<3, 1>(0, 3) = Eigen::Vector3d(3.0, -2.0, 0.5);
  return m;
}();

// A localised result whose one key frame is the input's frame at its
// odometry pose, expressed in the map.
void mapTheCandidate(const Slam::Input &input, Slam::Result &result) {
  result.localized = true;
  Slam::Result::KeyFrame keyFrame;
  keyFrame.frameNumber = input.frameNumber;
  keyFrame.time = input.poseTrail.at(0).time;
  keyFrame.worldToCamera = input.poseTrail.at(0).pose * kMapFromOdometry.inverse();
  result.keyFrames.push_back(keyFrame);
}

// One odometry with the hand-over and a scripted step, or a step that
// `factory` makes.
class HandlerRun {
 public:
  HandlerRun(const testing_support::SyntheticSequence &sequence, odometry::Parameters parameters,
             Script script)
      : script_(std::move(script)) {
    start(sequence, std::move(parameters), [this](const Slam::Input &, DebugPublisher *) {
      return std::make_unique<ScriptedStep>(mutex_, handedOver_, script_);
    });
  }
  HandlerRun(const testing_support::SyntheticSequence &sequence, odometry::Parameters parameters,
             SyncSlamFactory factory) {
    start(sequence, std::move(parameters), std::move(factory));
  }

  odometry::test::VioRun &run() { return *run_; }
  std::vector<HandedOver> handedOver() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handedOver_;
  }
  std::vector<OutputRecord> outputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }

 private:
  void record(const odometry::Output &o) {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(odometry::test::recordOf(o));
  }

  void start(const testing_support::SyntheticSequence &sequence, odometry::Parameters parameters,
             SyncSlamFactory factory) {
    // The run's own control is made without mapping, then replaced.
    parameters.slam.useSlam = false;
    run_ = std::make_unique<odometry::test::VioRun>(parameters, sequence.rig(),
                                                    std::vector<int>{0, 1});
    run_->parameters.slam.useSlam = true;
    run_->control = odometry::Control::create(
        run_->parameters, [this](const odometry::Output &o) { record(o); }, nullptr,
        [this, factory](odometry::SessionResources &resources,
                        odometry::CoordinateTransformer &transformer,
                        odometry::PointCloudHandler &clouds) {
          return createSlamHandler(resources, transformer, clouds,
                                   createSlam(run_->parameters, factory));
        });
  }

  Script script_;
  std::unique_ptr<odometry::test::VioRun> run_;
  mutable std::mutex mutex_;
  std::vector<HandedOver> handedOver_;
  std::vector<OutputRecord> outputs_;
};

// Renders each frame set of the sequence once and feeds every run.
void feed(const testing_support::SyntheticSequence &sequence,
          const std::vector<HandlerRun *> &runs) {
  odometry::test::feedInTimeOrder(
      sequence, sequence.options().duration,
      [&](const testing_support::ImuSample &s) {
        for (HandlerRun *r : runs) r->run().addImu(s);
      },
      [&](int i) {
        const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
        for (HandlerRun *r : runs) {
          r->run().addFrame(i, set.time, {set.frames[0].image, set.frames[1].image});
        }
      });
  for (HandlerRun *r : runs) r->run().finish();
}

// The index of the first output of frame `frame` or later.
std::size_t outputAt(const std::vector<OutputRecord> &outputs, int frame) {
  std::size_t i = 0;
  while (i < outputs.size() && outputs[i].frameNumber < frame) ++i;
  return i;
}

// Largest distance between the outputs' positions and the reference's moved
// by `transform`, over outputs [first, last).
double largestDeviation(const std::vector<OutputRecord> &outputs,
                        const std::vector<OutputRecord> &reference,
                        const Eigen::Matrix4d &transform, std::size_t first, std::size_t last) {
  double largest = 0.0;
  for (std::size_t i = first; i < last; ++i) {
    const Eigen::Vector3d expected = (transform * reference.at(i).position.homogeneous()).head<3>();
    largest = std::max(largest, (outputs.at(i).position - expected).norm());
  }
  return largest;
}

// Every script on one rendering (EuRoC motion, 5 s after the rest): the
// odometry is the same in each run (mapping results are fed back into the
// filter in none of them), so that outputs can be compared run by run.
class SlamHandlerTest : public ::testing::Test {
 protected:
  static odometry::Parameters parameters() { return odometry::test::eurocRunParameters(true); }
};

TEST_F(SlamHandlerTest, HandOverTimingTrailsAndTheMapAlignmentOfOutputs) {
  const testing_support::SyntheticSequence sequence(
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 5.0, true));
  const Script ignoreAll = [](const Slam::Input &input, Slam::Result &result) {
    // A key frame the odometry does not know: never applied.
    result.localized = true;
    result.keyFrames.emplace_back();
    result.keyFrames[0].frameNumber = -5 - input.frameNumber;
  };
  // The new key frame after one the odometry does not know (whose pose is
  // wrong): the alignment must come from the key frame that was matched.
  const Script unknownFirst = [](const Slam::Input &input, Slam::Result &result) {
    Slam::Result::KeyFrame unknown;
    unknown.frameNumber = -1;
    unknown.worldToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(10.0, 20.0, 30.0);
    result.keyFrames.push_back(unknown);
    mapTheCandidate(input, result);
  };
  odometry::Parameters whenReady = parameters();
  whenReady.slam.applySlamResultsWhenReady = true;
  whenReady.slam.slamThread = false;
  odometry::Parameters noDelay = parameters();
  noDelay.slam.delayFrames = 0;

  HandlerRun reference(sequence, parameters(), ignoreAll);
  HandlerRun aligned(sequence, parameters(), mapTheCandidate);
  HandlerRun inline_(sequence, whenReady, mapTheCandidate);
  HandlerRun secondMatch(sequence, parameters(), unknownFirst);
  HandlerRun undelayed(sequence, noDelay, mapTheCandidate);
  feed(sequence, {&reference, &aligned, &inline_, &secondMatch, &undelayed});

  // Candidates: every eighth tracked frame, handed over with the trail from
  // their own frame back, newest first, with finite uncertainties and the
  // odometry's depth of the tracks.
  const std::vector<HandedOver> inputs = aligned.handedOver();
  ASSERT_GT(inputs.size(), 10u);
  for (const HandedOver &h : inputs) {
    SCOPED_TRACE(h.frameNumber);
    EXPECT_EQ(h.frameNumber % 8, 0);
    ASSERT_GE(h.trailFrames.size(), 2u);
    EXPECT_EQ(h.trailFrames[0], h.frameNumber);
    for (std::size_t k = 1; k < h.trailFrames.size(); ++k) {
      EXPECT_LT(h.trailFrames[k], h.trailFrames[k - 1]);
      EXPECT_LT(h.trailTimes[k], h.trailTimes[k - 1]);
    }
    EXPECT_NEAR(h.trailTimes[0], sequence.frameTime(h.frameNumber), 0.006);
    EXPECT_TRUE(h.uncertaintiesValid);
    EXPECT_GT(h.tracksWithDepth, 50);
  }
  for (int k = 1; k < static_cast<int>(inputs.size()); ++k) {
    EXPECT_EQ(inputs[k].frameNumber, inputs[k - 1].frameNumber + 8);
  }
  // The uncertainties are the filter's covariance in the map's noise units
  // (its noise scale 500 taken out, the map's 110 put in): a few tenths of a
  // millimetre per frame here. Left in the filter's units they would be
  // about five times larger; with the filter's noise scale alone taken out,
  // some 110 times smaller, and loops could not bend the chain.
  std::vector<double> spreads;
  for (const HandedOver &h : inputs) spreads.push_back(h.newestPositionSpread);
  std::sort(spreads.begin(), spreads.end());
  const double medianSpread = spreads[spreads.size() / 2];
  EXPECT_GT(medianSpread, 4e-5);
  EXPECT_LT(medianSpread, 0.01);
  EXPECT_EQ(secondMatch.handedOver().size(), inputs.size());
  // With no delay the whole trail goes, starting with the candidate itself.
  const std::vector<HandedOver> undelayedInputs = undelayed.handedOver();
  ASSERT_FALSE(undelayedInputs.empty());
  EXPECT_GT(undelayedInputs.back().trailFrames.size(), inputs.back().trailFrames.size());

  // Outputs follow the map from the first applied result on: 8 + 4 frames
  // after the first candidate, or at once when results are taken as soon as
  // they are ready (here: made inline, ready at the hand-over, 8 frames
  // after the candidate). Before that, and when no result is ever applied,
  // they are the odometry's.
  const std::vector<OutputRecord> base = reference.outputs();
  const int first = inputs.front().frameNumber;
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  const struct {
    const char *name;
    const HandlerRun &run;
    int appliedAt;
  } runs[] = {{"aligned", aligned, first + 12},
              {"when ready", inline_, first + 8},
              {"unknown first key frame", secondMatch, first + 12},
              {"no delay", undelayed, undelayedInputs.front().frameNumber + 4}};
  for (const auto &r : runs) {
    SCOPED_TRACE(r.name);
    const std::vector<OutputRecord> outputs = r.run.outputs();
    ASSERT_EQ(outputs.size(), base.size());
    const std::size_t applied = outputAt(outputs, r.appliedAt);
    ASSERT_LT(applied + 50, outputs.size());
    EXPECT_LT(largestDeviation(outputs, base, identity, 0, applied), 1e-9);
    // The alignment takes the map pose against the filter's pose of that
    // frame when the result is applied, which the filter has refined by then
    // by about a centimetre; smaller changes later leave it as it is.
    EXPECT_LT(largestDeviation(outputs, base, kMapFromOdometry, applied, outputs.size()), 0.03);
  }
}

// A map that jumps by metres from one key frame on, as a false loop closure
// moves it: outputs that follow a map grown from the odometry keep their
// alignment and a warning says why; outputs that follow a map placed by
// other means (here landmarks) take the jump.
TEST_F(SlamHandlerTest, AMapCorrectionFarBeyondTheOdometrysUncertaintyIsNotTaken) {
  const testing_support::SyntheticSequence sequence(
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 5.0, true));
  constexpr int kJumpFrame = 100;
  Eigen::Matrix4d jumped = kMapFromOdometry;
  jumped.block<3, 1>(0, 3) += Eigen::Vector3d(2.0, -2.0, 1.0);
  const Script falseLoop = [&jumped](const Slam::Input &input, Slam::Result &result) {
    mapTheCandidate(input, result);
    if (input.frameNumber >= kJumpFrame) {
      result.keyFrames[0].worldToCamera = input.poseTrail.at(0).pose * jumped.inverse();
    }
  };
  odometry::Parameters landmarks = parameters();
  landmarks.slam.useLandmarks = true;
  HandlerRun reference(sequence, parameters(), [](const Slam::Input &, Slam::Result &) {});
  HandlerRun grown(sequence, parameters(), falseLoop);
  HandlerRun placed(sequence, landmarks, falseLoop);
  ::testing::internal::CaptureStderr();
  feed(sequence, {&reference, &grown, &placed});
  const std::string warnings = ::testing::internal::GetCapturedStderr();

  const std::vector<OutputRecord> base = reference.outputs();
  const std::vector<OutputRecord> outputs = grown.outputs();
  ASSERT_EQ(outputs.size(), base.size());
  // Results are applied 12 frames after their candidate.
  const std::vector<HandedOver> inputs = grown.handedOver();
  ASSERT_FALSE(inputs.empty());
  int jumpCandidate = inputs.front().frameNumber;
  for (const HandedOver &h : inputs) {
    if (jumpCandidate < kJumpFrame) jumpCandidate = h.frameNumber;
  }
  const std::size_t aligned = outputAt(outputs, inputs.front().frameNumber + 12);
  const std::size_t jump = outputAt(outputs, jumpCandidate + 12);
  ASSERT_LT(aligned + 20, jump);
  ASSERT_LT(jump + 20, outputs.size());
  EXPECT_LT(largestDeviation(outputs, base, kMapFromOdometry, aligned, jump), 0.03);
  EXPECT_LT(largestDeviation(outputs, base, kMapFromOdometry, jump, outputs.size()), 0.03);
  EXPECT_NE(warnings.find("Orvandel WARN: Map correction of 3.00 m not applied"),
            std::string::npos)
      << warnings;
  // One warning for the whole run of refused corrections.
  EXPECT_EQ(warnings.find("Map correction", warnings.find("Map correction") + 1),
            std::string::npos);

  const std::vector<OutputRecord> followed = placed.outputs();
  EXPECT_LT(largestDeviation(followed, base, jumped, jump, followed.size()), 0.03);
}

// The map as the engine's step left it: its committed key frames' map poses
// by time, and its map points.
class MapAfterStep : public engine_testing::LoopCounter {
 public:
  MapAfterStep() { keepLastMap = true; }
  void beginMap() override {
    LoopCounter::beginMap();
    keyFramesByTime.clear();
  }
  void publishKeyFrame(int id, double time, const Eigen::Matrix4d &pose,
                       const KeyFrameFlags &flags) override {
    LoopCounter::publishKeyFrame(id, time, pose, flags);
    if (id >= 0 && !flags.test(kKeyFrameDiscarded)) keyFramesByTime[time] = pose;
  }
  std::map<double, Eigen::Matrix4d> keyFramesByTime;
};

// One input through the engine's step: the result and the map it left.
struct EngineStep {
  Slam::Result result;
  std::map<double, Eigen::Matrix4d> keyFrames;
  std::map<int, Eigen::Vector3d> mapPoints;
};

// The engine's own step, each result kept with the map it left.
class RecordedEngineStep : public SyncSlam {
 public:
  RecordedEngineStep(const odometry::Parameters &parameters, const Slam::Input &first,
                     std::mutex &mutex, std::vector<EngineStep> &log)
      : parameters_(parameters),
        mutex_(mutex),
        log_(log),
        step_(SyncSlam::create(parameters_, first, nullptr, &map_)) {}
  bool process(const Slam::Input &input, Slam::Result &result) override {
    const bool ok = step_->process(input, result);
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({result, map_.keyFramesByTime, map_.mapPointPositions});
    return ok;
  }

 private:
  const odometry::Parameters parameters_;
  std::mutex &mutex_;
  std::vector<EngineStep> &log_;
  MapAfterStep map_;
  std::unique_ptr<SyncSlam> step_;
};

// While the map is young the step turns it after filling its result, so
// that the new key frame is turned as the odometry has it. The result must
// report the map as the step leaves it: outputs aligned to a pose the map has
// already left take the turn for a correction at the next result.
TEST_F(SlamHandlerTest, ResultsReportTheMapAsTheStepLeavesIt) {
  const testing_support::SyntheticSequence sequence(
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 5.0, true));
  odometry::Parameters p = parameters();
  p.slam.useSlam = true;
  std::mutex mutex;
  std::vector<EngineStep> steps;
  HandlerRun engine(sequence, p, [&](const Slam::Input &first, DebugPublisher *) {
    return std::make_unique<RecordedEngineStep>(p, first, mutex, steps);
  });
  feed(sequence, {&engine});

  std::lock_guard<std::mutex> lock(mutex);
  // Every step of this run turns the map.
  ASSERT_GT(steps.size(), 8u);
  ASSERT_LE(steps.size(), std::size_t(p.slam.mapAlignmentKeyFrames) + 1);
  double keyFrameDifference = 0.0, pointDifference = 0.0;
  std::size_t keyFramesCompared = 0, pointsCompared = 0;
  for (const EngineStep &step : steps) {
    for (const Slam::Result::KeyFrame &k : step.result.keyFrames) {
      // The previous key frame may have left the map in the step.
      const auto inMap = step.keyFrames.find(k.time);
      if (inMap == step.keyFrames.end()) continue;
      keyFrameDifference = std::max(
          keyFrameDifference, (k.worldToCamera - inMap->second.inverse()).cwiseAbs().maxCoeff());
      ++keyFramesCompared;
    }
    for (const Slam::Result::MapPoint &m : step.result.mapPoints) {
      const auto inMap = step.mapPoints.find(m.id);
      if (inMap == step.mapPoints.end()) continue;
      pointDifference = std::max(pointDifference, (m.position - inMap->second).norm());
      ++pointsCompared;
    }
  }
  EXPECT_GE(keyFramesCompared, 2 * steps.size());
  EXPECT_GT(pointsCompared, 50 * steps.size());
  EXPECT_LT(keyFrameDifference, 1e-9);
  EXPECT_LT(pointDifference, 1e-9);
}

TEST(SlamHandlerConfiguration, RefusesTrailsTooShortForTheDelaysAndAMapWithoutFixedMap) {
  odometry::Parameters p;
  p.slam.useSlam = true;
  p.slam.delayFrames = 8;
  p.slam.waitForResultsFrames = 4;
  p.odometry.cameraTrailLength = 14;
  EXPECT_NO_THROW(checkSlamParameters(p));
  p.odometry.cameraTrailLength = 13;
  try {
    checkSlamParameters(p);
    FAIL() << "accepted";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(),
                 "Invalid SLAM config: odometry.cameraTrailLength (13) <= slam.delayFrames (8) + "
                 "slam.waitForResultsFrames (4) + 1");
  }
  p.slam.useSlam = false;
  EXPECT_NO_THROW(checkSlamParameters(p));

  odometry::Parameters load;
  load.slam.useSlam = true;
  load.slam.mapLoadPath = "map.bin";
  EXPECT_THROW(checkSlamParameters(load), std::invalid_argument);
  load.slam.fixedMap = true;
  EXPECT_NO_THROW(checkSlamParameters(load));

  // ORB pyramids that would grow or never end are refused when the odometry
  // is built, not on the first key frame.
  odometry::Parameters orb;
  orb.slam.useSlam = true;
  orb.slam.orbPyramidScale = 0.5f;
  EXPECT_THROW(checkSlamParameters(orb), std::invalid_argument);
  orb.slam.orbPyramidScale = 1.2f;
  orb.slam.orbPyramidLevels = 33;
  EXPECT_THROW(checkSlamParameters(orb), std::invalid_argument);
}

// The filter's noise scale squared over the map's: the map's reprojection
// noise against the filter's visual noise (0.012 against 0.05 pixels of the
// single-precision unit 0.00218353 by default, a factor of 109.9).
TEST(SlamHandlerUncertainty, TrailScaleTakesTheFilterCovarianceToTheMapsNoise) {
  struct Case {
    double noiseScale, visualPixelStd;
    float reprojectionStd;
    double expected;
  };
  const double unit = 0.0021835300140082836;
  const Case cases[] = {
      {500.0, 0.05, 0.012f, 500.0 * 500.0 / std::pow(0.012f / (0.05 * unit), 2)},
      {100.0, 0.01, 0.005f, 100.0 * 100.0 / std::pow(0.005f / (0.01 * unit), 2)},
      {0.0, 0.05, 0.012f, 1.0},
      {500.0, 0.05, 0.0f, 1.0},
      {500.0, 0.0, 0.012f, 1.0},
      {1e300, 0.05, 0.012f, 1.0},
  };
  for (const Case &c : cases) {
    odometry::Parameters p;
    p.odometry.noiseScale = c.noiseScale;
    p.odometry.visualPixelStd = c.visualPixelStd;
    p.slam.reprojectionStd = c.reprojectionStd;
    EXPECT_NEAR(trailUncertaintyScale(p), c.expected, 1e-12 * c.expected) << c.noiseScale;
  }
  // The defaults: the filter's covariance is divided by about 20.7.
  EXPECT_NEAR(trailUncertaintyScale(odometry::Parameters()), 20.69, 0.01);
}

// Pose a is pose b plus independent noise of covariance Q: the uncertainty
// of a given b is Q.
TEST(SlamHandlerUncertainty, IsTheCovarianceOfThePoseGivenTheOlderOne) {
  odometry::Parameters p;
  std::unique_ptr<odometry::EKF> filter = odometry::EKF::create(p);
  const odometry::EkfStateLayout &layout = filter->stateLayout();
  const int n = filter->stateSize();
  std::mt19937 random(3);
  std::normal_distribution<double> normal;
  auto randomCovariance = [&](double size) {
    Eigen::MatrixXd a(7, 7);
    for (int i = 0; i < 49; ++i) a(i) = size * normal(random);
    return Eigen::MatrixXd(a * a.transpose() +
                           1e-3 * size * size * Eigen::MatrixXd::Identity(7, 7));
  };
  const Eigen::MatrixXd B = randomCovariance(0.1), Q = randomCovariance(0.01);
  Eigen::MatrixXd P = Eigen::MatrixXd::Identity(n, n);
  const int ia = layout.posePositionIndex(3), ib = layout.posePositionIndex(4);
  P.block(ib, ib, 7, 7) = B;
  P.block(ia, ia, 7, 7) = B + Q;
  P.block(ia, ib, 7, 7) = B;
  P.block(ib, ia, 7, 7) = B;
  const double scale = 250000.0;
  filter->setCovariance(scale * P);
  const std::array<double, 18> u = relativePoseUncertainty(*filter, 3, scale);
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(u[std::size_t(9 + 3 * c + r)], Q(r, c), 1e-9 * Q.norm());
      EXPECT_EQ(u[std::size_t(3 * c + r)], r == c ? u[0] : 0.0);
    }
  }
  EXPECT_NEAR(u[0], Q.block(3, 3, 4, 4).norm(), 1e-9 * Q.norm());
}

}  // namespace
}  // namespace slam
