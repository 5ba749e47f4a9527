/*
 * Drives the front end through its public interface only: each test feeds IMU samples, back-end
 * outputs and requests in a chosen order, then drains the ready outputs with popAll and checks
 * their times, tags, poses and the warnings on stderr. The helpers build level rest samples,
 * simulated hand-held samples and back-end outputs holding a true trajectory state. The cases
 * cover dead-reckoning behind a lagging back end, jump blending, delivery before the first and
 * after the last full output, frame time offsets, point feature copies, out-of-order and
 * non-finite requests, the IMU buffer cap and the blend time check in create().
 */
#include "odometry/pipeline/front_end.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "testing/imu_simulator.h"
#include "testing/trajectory.h"
#include "tracker/camera/frame_visualization.h"

namespace odometry {
namespace {

constexpr double kRate = 200.0;
// Sample spacing of 0.005 s; the rest-based tests build every time as 1.0 + k * kDt.
constexpr double kDt = 1.0 / kRate;

ImuSample toSample(const testing_support::ImuSample &s) {
  ImuSample sample;
  sample.time = s.time;
  // The accelerometer time equals the sample time, so each sample pairs both sensors at one
  // instant.
  sample.accelerometerTime = s.time;
  sample.gyroscope = s.gyroscope;
  sample.accelerometer = s.accelerometer;
  return sample;
}

// A device at rest, level, at the origin.
ImuSample restSample(double t) {
  ImuSample sample;
  sample.time = sample.accelerometerTime = t;
  // Only the accelerometer is set: gravity's specific force along +z, as a level device at rest
  // measures it.
  sample.accelerometer = Eigen::Vector3d(0.0, 0.0, testing_support::kGravity);
  return sample;
}

// A back-end output holding the true state at t.
Output truthOutput(const testing_support::TrajectoryState &s, double t) {
  Output out;
  out.time = t;
  out.statusLabel = 2;
  out.currentPose.time = t;
  out.currentPose.position = s.position;
  out.currentPose.orientation = s.filterQuaternion();
  out.velocity = s.velocity;
  // The back-end output wants angular velocity in the world frame, so the IMU-frame rate is turned
  // by imuToWorld; acceleration is copied as given and both are narrowed to float.
  const Eigen::Vector3d w = s.imuToWorld * s.angularVelocity;
  for (int i = 0; i < 3; ++i) {
    out.angularVelocity[i] = static_cast<float>(w(i));
    out.acceleration[i] = static_cast<float>(s.acceleration(i));
  }
  return out;
}

Output restOutput(double t, const Eigen::Vector3d &position, double yaw = 0.0) {
  testing_support::TrajectoryState s;
  s.position = position;
  // Only position and heading are set; every other field keeps the TrajectoryState default.
  s.imuToWorld = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return truthOutput(s, t);
}

std::vector<Output> popAll(FrontEnd &frontEnd) {
  std::vector<Output> outputs;
  Output out;
  while (frontEnd.popOutput(out)) outputs.push_back(out);
  return outputs;
}

// The vectors are read as (w, x, y, z) because Eigen's four-scalar Quaterniond constructor takes w
// first; normalising keeps the angle valid for slightly unnormalised inputs.
double angleBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
  const Eigen::Quaterniond qa(a(0), a(1), a(2), a(3));
  const Eigen::Quaterniond qb(b(0), b(1), b(2), b(3));
  return qa.normalized().angularDistance(qb.normalized());
}

// Hand-held motion with back-end outputs at 10 Hz that arrive `lag` seconds
// late (the back end is slow) and a trigger at every IMU sample. Between
// back-end outputs the front end dead-reckons with the IMU.
TEST(FrontEndTest, DeadReckonedOutputsFollowTheTruthAtImuRateWhileTheBackEndLags) {
  testing_support::HandheldTrajectoryOptions motion;
  motion.restDuration = 0.0;
  const auto trajectory = testing_support::makeHandheldTrajectory(motion);
  testing_support::ImuSimulatorOptions imuOptions;
  imuOptions.rate = kRate;
  // Four seconds at 200 Hz gives about 800 samples starting at 2.0 s.
  const auto imu = testing_support::simulateImu(*trajectory, imuOptions, 2.0, 6.0);

  Parameters parameters;
  const auto frontEnd = FrontEnd::create(parameters);
  const double lag = 0.3;
  double nextFrame = 2.0;
  std::vector<double> pendingFrames;
  double maxPositionError = 0.0, maxAngleError = 0.0, maxHoldError = 0.0;
  int outputs = 0, callsWithoutOutput = 0;
  for (std::size_t k = 0; k < imu.size(); ++k) {
    const double t = imu[k].time;
    frontEnd->addImu(toSample(imu[k]));
    // The 1e-9 margin absorbs the rounding that builds up from adding 0.1 repeatedly, so a sample
    // landing on a frame time still counts.
    if (t >= nextFrame - 1e-9) {
      pendingFrames.push_back(t);
      nextFrame += 0.1;
    }
    // A frame's back-end output is released once the IMU time reaches frame time + lag, in frame
    // order, so outputs arrive 0.3 s late.
    while (!pendingFrames.empty() && t >= pendingFrames.front() + lag - 1e-9) {
      frontEnd->addBackEndOutput(
          truthOutput(trajectory->at(pendingFrames.front()), pendingFrames.front()), true);
      pendingFrames.erase(pendingFrames.begin());
    }
    // Requests start with the first back-end output.
    if (t < 2.0 + lag - 1e-9) continue;
    frontEnd->addTrigger(t, static_cast<int>(k));
    const std::vector<Output> popped = popAll(*frontEnd);
    // The sample at the trigger's time has already been added, so every trigger must be answered
    // within its own call with exactly one output.
    if (popped.size() != 1) ++callsWithoutOutput;
    for (const Output &out : popped) {
      ++outputs;
      EXPECT_EQ(out.time, t);
      EXPECT_EQ(out.tag, static_cast<int>(k));
      // The answer is the state at the newest sample before the request:
      // the samples up to and including k - 1.
      const testing_support::TrajectoryState truth = trajectory->at(imu[k - 1].time);
      maxPositionError = std::max(maxPositionError, (out.position() - truth.position).norm());
      maxAngleError =
          std::max(maxAngleError, angleBetween(out.orientation(), truth.filterQuaternion()));
      // What the newest back-end output alone would say.
      const double anchor = std::floor((t - lag - 2.0) / 0.1 + 1e-6) * 0.1 + 2.0;
      maxHoldError =
          std::max(maxHoldError, (trajectory->at(anchor).position - truth.position).norm());
    }
  }
  EXPECT_GT(outputs, 700);
  EXPECT_EQ(callsWithoutOutput, 0);
  EXPECT_LT(maxPositionError, 0.006);
  EXPECT_LT(maxAngleError, 0.25 * M_PI / 180.0);
  // The back-end outputs are up to 0.4 s old: holding them would be far off.
  EXPECT_GT(maxHoldError, 0.1);
}

struct BlendCase {
  const char *name;
  bool blend;
  double jump;            // metres along x at the second back-end output
  double expectedStart;   // x just after re-anchoring
  double expectedMiddle;  // x half-way through the blend time
};

// Back-end outputs 0.1 s apart with blendTime 0.1 give a blend over 1 s.
TEST(FrontEndTest, SmallJumpsAreBlendedLargeOnesTakenAtOnce) {
  // The blend limit is 0.2 m: 0.15 is spread over time, 0.25 is taken at once, and with blending
  // off even 0.15 is taken at once. The middle value 0.075 is half of 0.15.
  const BlendCase cases[] = {
      {"small, blended", true, 0.15, 0.0, 0.075},
      {"large, at once", true, 0.25, 0.25, 0.25},
      {"small, blending off", false, 0.15, 0.15, 0.15},
  };
  for (const BlendCase &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.odometry.frontEndTimeBlend = c.blend;
    parameters.odometry.frontEndBlendTime = 0.1f;
    parameters.odometry.frontEndBlendParameter = 0.2;
    const auto frontEnd = FrontEnd::create(parameters);
    double xStart = -1.0, xMiddle = -1.0, xEnd = -1.0;
    double yawStart = -1.0, yawMiddle = -1.0;
    for (int k = 0; k <= 500; ++k) {
      const double t = 1.0 + k * kDt;
      frontEnd->addImu(restSample(t));
      // The output at 1.0 is added after the sample at 1.005, so it is applied straight away.
      if (k == 1) frontEnd->addBackEndOutput(restOutput(1.0, Eigen::Vector3d::Zero()), true);
      // The second output also turns the heading by 2 degrees.
      if (k == 21) {
        // The output at 1.1 arrives with the sample at 1.105; tag 22 is the first request answered
        // after it.
        frontEnd->addBackEndOutput(
            restOutput(1.1, Eigen::Vector3d(c.jump, 0.0, 0.0), 2.0 * M_PI / 180.0), true);
      }
      frontEnd->addTrigger(t, k);
      for (const Output &out : popAll(*frontEnd)) {
        // Angle from the identity quaternion in degrees; at rest only the heading turns, so this
        // is the yaw.
        const double yaw =
            angleBetween(out.orientation(), Eigen::Vector4d(1.0, 0.0, 0.0, 0.0)) * 180.0 / M_PI;
        if (out.tag == 22) xStart = out.position().x(), yawStart = yaw;
        // Tag 120 (t = 1.6) is about half-way through the one-second blend that starts near 1.105,
        // and tag 400 (t = 3.0) is well past its end.
        if (out.tag == 120) xMiddle = out.position().x(), yawMiddle = yaw;
        if (out.tag == 400) xEnd = out.position().x();
      }
    }
    EXPECT_NEAR(xStart, c.expectedStart, 0.002);
    EXPECT_NEAR(xMiddle, c.expectedMiddle, 0.002);
    EXPECT_NEAR(xEnd, c.jump, 1e-6);
    // The same 0.2 m limit as the front end's: only a blended jump starts at zero heading and
    // reaches half of the 2 degrees at mid-blend.
    if (c.blend && c.jump < 0.2) {
      EXPECT_NEAR(yawStart, 0.0, 0.02);
      EXPECT_NEAR(yawMiddle, 1.0, 0.02);
    } else {
      EXPECT_NEAR(yawStart, 2.0, 1e-6);
    }
  }
}

TEST(FrontEndTest, NothingIsAnsweredBeforeTheFirstBackEndOutputAndOlderRequestsDropSilently) {
  Parameters parameters;
  const auto frontEnd = FrontEnd::create(parameters);
  testing::internal::CaptureStderr();
  // This trigger comes before any sample or back-end output and must vanish without a warning, as
  // the empty stderr check below shows.
  frontEnd->addTrigger(0.995, 7);
  for (int k = 0; k < 10; ++k) frontEnd->addImu(restSample(1.0 + k * kDt));
  EXPECT_TRUE(popAll(*frontEnd).empty());
  // With no lag the output at 1.0 is applied by the first sample after it.
  frontEnd->addBackEndOutput(restOutput(1.0, Eigen::Vector3d(1, 2, 3)), true);
  // Samples up to 1.045 are already in, so 1.02 is answered at once from the rest output, leaving
  // its position unchanged.
  frontEnd->addTrigger(1.02, 8);
  const std::vector<Output> outputs = popAll(*frontEnd);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tag, 8);
  EXPECT_TRUE(outputs[0].position().isApprox(Eigen::Vector3d(1, 2, 3)));
}

TEST(FrontEndTest, FrameRequestsAreShiftedByTheTimeOffsetAndCarryTheirDrawingRecord) {
  Parameters parameters;
  const auto frontEnd = FrontEnd::create(parameters);
  frontEnd->addImu(restSample(1.0));
  frontEnd->addImu(restSample(1.0 + kDt));
  frontEnd->addBackEndOutput(restOutput(1.0, Eigen::Vector3d::Zero()), true);
  // The offset applies only to frames: 1.05 and 1.06 become 1.04 and 1.05, while the trigger stays
  // at 1.055. The outputs come out ordered by these times.
  frontEnd->setTimeOffset(0.01);
  frontEnd->addFrame(1.05, 1, std::make_unique<FrameVisualization>());
  frontEnd->addFrame(1.06, 2, std::make_unique<FrameVisualization>());
  frontEnd->addTrigger(1.055, 3);
  // The samples added later reach 1.095, past every request, so all three are answered by these
  // calls.
  for (int k = 2; k < 20; ++k) frontEnd->addImu(restSample(1.0 + k * kDt));
  const std::vector<Output> outputs = popAll(*frontEnd);
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].tag, 1);
  EXPECT_DOUBLE_EQ(outputs[0].time, 1.04);
  EXPECT_NE(outputs[0].visualization, nullptr);
  EXPECT_EQ(outputs[1].tag, 2);
  EXPECT_DOUBLE_EQ(outputs[1].time, 1.05);
  EXPECT_NE(outputs[1].visualization, nullptr);
  EXPECT_EQ(outputs[2].tag, 3);
  EXPECT_DOUBLE_EQ(outputs[2].time, 1.055);
  EXPECT_EQ(outputs[2].visualization, nullptr);
}

// The request with tag 2 comes before the non-full output and tag 3 is the one extra request
// allowed after it; from tag 4 on nothing is delivered.
TEST(FrontEndTest, ExactlyOneOutputFollowsTheLastFullBackEndOutput) {
  Parameters parameters;
  const auto frontEnd = FrontEnd::create(parameters);
  frontEnd->addImu(restSample(1.0));
  frontEnd->addImu(restSample(1.0 + kDt));
  frontEnd->addBackEndOutput(restOutput(1.0, Eigen::Vector3d::Zero()), true);
  std::vector<int> tags;
  for (int k = 2; k < 10; ++k) {
    frontEnd->addImu(restSample(1.0 + k * kDt));
    frontEnd->addTrigger(1.0 + k * kDt, k);
    // From here on the back end's outputs no longer count as full.
    if (k == 2)
      frontEnd->addBackEndOutput(restOutput(1.0 + k * kDt, Eigen::Vector3d::Zero()), false);
    for (const Output &out : popAll(*frontEnd)) tags.push_back(out.tag);
  }
  EXPECT_EQ(tags, std::vector<int>({2, 3}));
}

TEST(FrontEndTest, PointFeaturesLoseTheirPixelsInACopyOfTheSharedList) {
  Parameters parameters;
  const auto frontEnd = FrontEnd::create(parameters);
  Output o = restOutput(1.0, Eigen::Vector3d::Zero());
  // The list is shared through a shared_ptr: the output gets its own copy with pixels set to -1,
  // and the caller's list keeps 10.
  o.pointFeatures = std::make_shared<std::vector<PointFeature>>(2);
  for (PointFeature &p : *o.pointFeatures) p.pixelX = p.pixelY = 10.0f;
  frontEnd->addImu(restSample(1.0));
  frontEnd->addImu(restSample(1.0 + kDt));
  frontEnd->addBackEndOutput(o, true);
  frontEnd->addTrigger(1.0 + kDt, 1);
  const std::vector<Output> outputs = popAll(*frontEnd);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].pointFeatures->size(), 2u);
  EXPECT_EQ(outputs[0].pointFeatures->at(1).pixelX, -1.0f);
  EXPECT_EQ(o.pointFeatures->at(1).pixelX, 10.0f);
}

TEST(FrontEndTest, ARequestBehindTheEmittedOutputsIsDiscardedWithAWarning) {
  Parameters parameters;
  const auto frontEnd = FrontEnd::create(parameters);
  for (int k = 0; k < 3; ++k) frontEnd->addImu(restSample(1.0 + k * kDt));
  frontEnd->addBackEndOutput(restOutput(1.0, Eigen::Vector3d::Zero()), true);
  for (int k = 3; k < 10; ++k) frontEnd->addImu(restSample(1.0 + k * kDt));
  frontEnd->addTrigger(1.04, 1);
  EXPECT_EQ(popAll(*frontEnd).size(), 1u);
  // Older than what was emitted: it holds back the later one until the next
  // back-end output drops it.
  frontEnd->addTrigger(1.02, 2);
  frontEnd->addTrigger(1.045, 3);
  EXPECT_TRUE(popAll(*frontEnd).empty());
  testing::internal::CaptureStderr();
  frontEnd->addBackEndOutput(restOutput(1.03, Eigen::Vector3d::Zero()), true);
  frontEnd->addImu(restSample(1.05));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings, "Orvandel WARN: unexpected trigger time, discarding\n");
  const std::vector<Output> outputs = popAll(*frontEnd);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tag, 3);
}

TEST(FrontEndTest, NonFiniteTimesAreDiscardedAndLaterRequestsStillAnswered) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Parameters parameters;
  const auto frontEnd = FrontEnd::create(parameters);
  for (int k = 0; k < 3; ++k) frontEnd->addImu(restSample(1.0 + k * kDt));
  // The NaN-timed output is ignored and the one at 1.0 becomes the anchor; the NaN offset leaves
  // the frame at 1.04 unshifted, as the expected time shows.
  frontEnd->addBackEndOutput(restOutput(nan, Eigen::Vector3d::Zero()), true);
  frontEnd->addBackEndOutput(restOutput(1.0, Eigen::Vector3d::Zero()), true);
  frontEnd->setTimeOffset(nan);
  for (int k = 3; k < 10; ++k) frontEnd->addImu(restSample(1.0 + k * kDt));
  testing::internal::CaptureStderr();
  frontEnd->addTrigger(nan, 1);
  frontEnd->addTrigger(std::numeric_limits<double>::infinity(), 2);
  // A frame without a drawing record is still answered; the two non-finite triggers each print one
  // warning.
  frontEnd->addFrame(1.04, 3, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: discarding trigger with a non-finite time\n"
            "Orvandel WARN: discarding trigger with a non-finite time\n");
  const std::vector<Output> outputs = popAll(*frontEnd);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tag, 3);
  EXPECT_DOUBLE_EQ(outputs[0].time, 1.04);
}

TEST(FrontEndTest, TheImuBufferIsCappedDroppingTheOldestWithAWarning) {
  Parameters parameters;
  const auto frontEnd = FrontEnd::create(parameters);
  // Ten samples past the cap cause drops, but only the first prints, since the next warning would
  // come kImuBufferCap drops later.
  const std::size_t total = FrontEnd::kImuBufferCap + 10;
  testing::internal::CaptureStderr();
  for (std::size_t k = 0; k < total; ++k) frontEnd->addImu(restSample(k * kDt));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvandel WARN: dropping frontEndImuSamples\n");
  // Still answers once the back end speaks.
  const double t = (total - 5) * kDt;
  frontEnd->addBackEndOutput(restOutput(t, Eigen::Vector3d(4, 5, 6)), true);
  frontEnd->addImu(restSample(total * kDt));
  frontEnd->addTrigger(t + 2 * kDt, 1);
  const std::vector<Output> outputs = popAll(*frontEnd);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].position().isApprox(Eigen::Vector3d(4, 5, 6)));
}

TEST(FrontEndTest, ANonPositiveBlendTimeIsRefusedWhenBlending) {
  Parameters parameters;
  parameters.odometry.frontEndBlendTime = 0.0f;
  // A zero blend time is accepted while blending is off, because it is then never divided by.
  EXPECT_NO_THROW(FrontEnd::create(parameters));
  parameters.odometry.frontEndTimeBlend = true;
  try {
    FrontEnd::create(parameters);
    // Reached only if create() returned without throwing.
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("frontEndBlendTime"), std::string::npos);
  }
}

}  // namespace
}  // namespace odometry
