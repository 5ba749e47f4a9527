#include "odometry/pipeline/pose_prior.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "odometry/pipeline/side_input_test_helpers.h"

namespace odometry {
namespace {

// Trail poses every 0.1 s from a smooth drive, the current pose at 3.0 s, and
// external poses from the truth in the odometry's own world.
class PosePriorTest : public ::testing::Test {
 protected:
  PosePriorTest()
      : drive(driveOptions()),
        adapter(test::PoseListAdapter::fromTrajectory(drive, {3.0, 2.9, 2.8, 2.7, 2.6})),
        rig(testing_support::makeMonoRig()),
        frames(rig, parameters) {}

  static test::CircleDrive::Options driveOptions() {
    test::CircleDrive::Options options;
    options.radius = 4.0;
    options.speed = 2.0;
    options.restDuration = 0.0;
    return options;
  }

  SampleSync::PoseSample truthSample(double t) const {
    const testing_support::TrajectoryState s = drive.at(t);
    const Eigen::Quaterniond q(s.imuToWorld);
    SampleSync::PoseSample sample;
    sample.time = t;
    sample.position = s.position;
    sample.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.04;
    sample.orientationVariance = 0.01;
    return sample;
  }

  PosePrior prior(const SampleSync::PoseSample &sample, bool keyFrameMode, bool isGnss) {
    ExternalPosePriorInput input;
    input.sample = &sample;
    input.adapter = &adapter;
    input.keyFrameMode = keyFrameMode;
    input.isGnss = isGnss;
    input.frames = &frames.frames;
    input.parameters = &parameters;
    PosePrior out;
    makeExternalPosePrior(out, input);
    return out;
  }

  Parameters parameters;
  test::CircleDrive drive;
  test::PoseListAdapter adapter;
  testing_support::CameraRig rig;
  test::BlankRigFrames frames;
};

Eigen::Matrix4d matrixOf(const PosePrior &prior) {
  return util::Transform(prior.position, prior.orientation).toMatrix();
}

// In the filter back end the prior constrains the first camera at the current
// frame: a sample from any trail interval is carried along the trail to the
// current pose, so the prior is the camera's true pose now.
TEST_F(PosePriorTest, FilterModeCarriesTheSampleToTheCurrentCamera) {
  const Eigen::Matrix4d camera = drive.at(3.0).cameraToWorld(rig.cameras[0].imuToCamera);
  for (double t : {2.97, 2.85, 2.62}) {
    SCOPED_TRACE(t);
    const PosePrior out = prior(truthSample(t), false, false);
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(out.time, 3.0);
    ASSERT_TRUE(out.hasOrientation);
    // Linear interpolation between trail poses 0.1 s apart on a 4 m circle.
    EXPECT_LT((matrixOf(out) - camera).norm(), 2e-3);
    EXPECT_LT((out.positionCovariance - Eigen::Matrix3d::Identity() * 0.04 * 1e-4).norm(), 1e-12);
    EXPECT_NEAR(out.orientationCovariance(1, 1), 0.01 * 1e-4, 1e-12);
    EXPECT_EQ(out.orientationCovariance(0, 1), 0.0);
    EXPECT_EQ(out.transform, Eigen::Matrix4f::Identity());
  }
}

// The key-frame back end puts the prior on the IMU pose of the trail pose
// just newer than the sample.
TEST_F(PosePriorTest, KeyFrameModeConstrainsTheNewerTrailPose) {
  const PosePrior out = prior(truthSample(2.75), true, false);
  ASSERT_TRUE(out.valid);
  EXPECT_NEAR(out.time, 2.8, 1e-12);
  EXPECT_LT((matrixOf(out) - drive.at(2.8).imuToWorldMatrix()).norm(), 2e-3);
}

TEST_F(PosePriorTest, PositionOnlyPriors) {
  struct Case {
    const char *name;
    bool isGnss, orientationSetting;
    double scale;
  };
  const Case cases[] = {
      {"GNSS", true, true, 1.0},
      {"orientation switched off", false, false, 0.01},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    parameters.slam.absolutePosePriorOrientation = c.orientationSetting;
    SampleSync::PoseSample sample = truthSample(2.85);
    if (c.isGnss) sample.orientation.setZero();
    const PosePrior out = prior(sample, false, c.isGnss);
    ASSERT_TRUE(out.valid);
    EXPECT_FALSE(out.hasOrientation);
    EXPECT_EQ(out.position, sample.position);
    EXPECT_EQ(out.orientation.coeffs(), Eigen::Quaterniond::Identity().coeffs());
    EXPECT_TRUE(std::isinf(out.orientationCovariance(2, 2)));
    EXPECT_EQ(out.orientationCovariance(2, 1), 0.0);
    EXPECT_NEAR(out.positionCovariance(0, 0), 0.04 * c.scale * c.scale, 1e-12);
  }
}

TEST_F(PosePriorTest, SamplesOutsideTheTrailGiveNoPrior) {
  for (double t : {3.01, 2.6, 2.5}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(prior(truthSample(t), false, false).valid);
    EXPECT_FALSE(prior(truthSample(t), true, false).valid);
  }
  // Exactly at the current pose's time: the newest interval's newer end.
  EXPECT_TRUE(prior(truthSample(3.0), false, false).valid);
  test::PoseListAdapter currentOnly = adapter;
  currentOnly.poses.resize(1);
  double referenceTime = 0.0;
  EXPECT_FALSE(interpolateTrailPose(currentOnly, true, 3.0, referenceTime, nullptr));
}

TEST_F(PosePriorTest, CameraPriorNeedsAFrame) {
  std::vector<tracker::Frame *> none;
  SampleSync::PoseSample sample = truthSample(2.85);
  ExternalPosePriorInput input;
  input.sample = &sample;
  input.adapter = &adapter;
  input.frames = &none;
  input.parameters = &parameters;
  PosePrior out;
  EXPECT_THROW(makeExternalPosePrior(out, input), std::out_of_range);
}

}  // namespace
}  // namespace odometry
