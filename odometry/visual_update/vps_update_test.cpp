#include "odometry/visual_update/vps_update.h"

#include <gtest/gtest.h>

#include <random>

#include "odometry/visual_update/filter_run_test_helpers.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_visualization.h"

namespace odometry {
namespace {

// A filter that starts on the truth of a drive and then runs on its IMU
// alone, a mono camera on it, and correspondences from that camera to known
// world points.
class VpsUpdateTest : public ::testing::Test {
 protected:
  VpsUpdateTest()
      : drive(driveOptions()),
        rig(testing_support::makeMonoRig()),
        frames(rig, parameters()),
        run(parameters(), drive, 8.0, 10.0) {
    run.runUntil(0.0);
    const testing_support::TrajectoryState start = drive.at(0.0);
    run.filter->transform(start.position, start.filterQuaternion(), -1);
    update = VpsUpdate::create(parameters());
  }

  static const Parameters &parameters() {
    static const Parameters p = [] {
      Parameters q;
      q.odometry.cameraTrailLength = 4;
      q.odometry.trailLadderSlots = 2;
      return q;
    }();
    return p;
  }

  static test::CircleDrive::Options driveOptions() {
    test::CircleDrive::Options options;
    options.radius = 12.0;
    options.speed = 3.0;
    return options;
  }

  // Points 4 to 15 m in front of the camera at time t, and their rays with
  // `pixelNoise` pixels of noise.
  std::vector<VpsMatch> matches(double t, int count, double pixelNoise) {
    const tracker::Camera &camera = *rig.cameras[0].camera;
    const Eigen::Matrix4d cameraToWorld = drive.at(t).cameraToWorld(rig.cameras[0].imuToCamera);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, pixelNoise);
    int width = 0, height = 0;
    camera.getImageSize(width, height);
    std::vector<VpsMatch> out;
    while (static_cast<int>(out.size()) < count) {
      const Eigen::Vector2d pixel(unit(random) * width, unit(random) * height);
      Eigen::Vector3d ray;
      if (!camera.pixelToRay(pixel, ray)) continue;
      const double depth = 4.0 + 11.0 * unit(random);
      VpsMatch match;
      match.point = (cameraToWorld * (ray / ray.z() * depth).homogeneous()).head<3>();
      const Eigen::Vector2d observed = pixel + Eigen::Vector2d(noise(random), noise(random));
      if (!camera.pixelToRay(observed, match.ray)) continue;
      out.push_back(match);
    }
    return out;
  }

  double positionError() const {
    return (run.filter->position() - drive.at(run.last().time).position).norm();
  }

  test::CircleDrive drive;
  testing_support::CameraRig rig;
  test::BlankRigFrames frames;
  test::FilterRun run;
  std::unique_ptr<VpsUpdate> update;
  std::mt19937 random{5};
};

TEST_F(VpsUpdateTest, CorrespondencesToKnownPointsCorrectADriftedPose) {
  run.runUntil(3.0);  // IMU only since the start: decimetres and degrees off
  const double drifted = positionError();
  const double t = run.window.frameTime(0);
  FrameVisualization visualization;
  const std::vector<VpsMatch> sample = matches(t, 40, 0.5);
  EXPECT_EQ(update->update(*run.filter, run.window, frames.frames, t, sample, &visualization),
            kVpsApplied);
  const double corrected = positionError();
  EXPECT_GT(drifted, 0.3);
  EXPECT_LT(corrected, 0.02);
  const Eigen::Matrix3d orientationError =
      test::imuToWorldOf(run.filter->orientation()) * drive.at(t).imuToWorld.transpose();
  EXPECT_LT(Eigen::AngleAxisd(orientationError).angle(), 0.2 * test::kDegree);

  // The drawing record: every correspondence applied, and the world points
  // land on their rays after the update.
  EXPECT_EQ(visualization.vpsCameraIndex, 0);
  ASSERT_EQ(visualization.vpsOutcomes.size(), sample.size());
  ASSERT_EQ(visualization.vpsUpdatedPixels.size(), sample.size());
  double before = 0.0, after = 0.0;
  for (std::size_t k = 0; k < sample.size(); ++k) {
    EXPECT_EQ(visualization.vpsOutcomes[k], kVpsMatchApplied);
    before += (visualization.vpsPredictedPixels[k] - visualization.vpsObservedPixels[k]).norm();
    after += (visualization.vpsUpdatedPixels[k] - visualization.vpsObservedPixels[k]).norm();
  }
  EXPECT_LT(after / sample.size(), 1.0);
  EXPECT_GT(before, 5.0 * after);
}

// A sample more than 0.2 s from every window frame has no pose to correct;
// one just within 0.2 s corrects the pose of the nearest frame.
TEST_F(VpsUpdateTest, StaleSampleIsIgnored) {
  run.runUntil(3.0);
  const int oldest = run.window.frameCount() - 1;
  const double stale = run.window.frameTime(oldest) - 0.25;
  const Eigen::VectorXd before = run.filter->mean();
  testing::internal::CaptureStderr();
  EXPECT_EQ(update->update(*run.filter, run.window, frames.frames, stale, matches(stale, 20, 0.5),
                           nullptr),
            kVpsTooFarFromFrames);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Orvandel WARN: Discarding too old VPS sample (age"),
            std::string::npos);
  EXPECT_EQ(run.filter->mean(), before);

  const double edge = run.window.frameTime(oldest) - 0.199;
  const std::vector<VpsMatch> seenAtFrame = matches(run.window.frameTime(oldest), 20, 0.5);
  EXPECT_EQ(update->update(*run.filter, run.window, frames.frames, edge, seenAtFrame, nullptr),
            kVpsApplied);
  EXPECT_NE(run.filter->mean(), before);
}

TEST_F(VpsUpdateTest, SampleWithoutCorrespondencesChangesNothing) {
  run.runUntil(1.0);
  const Eigen::VectorXd before = run.filter->mean();
  testing::internal::CaptureStderr();
  EXPECT_EQ(update->update(*run.filter, run.window, frames.frames, 1.0, {}, nullptr), kVpsApplied);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("VPS sample that has no points"),
            std::string::npos);
  EXPECT_EQ(run.filter->mean(), before);
}

// Points well away from where their rays look (moved sideways by 60 % of
// their distance, about 30 degrees) are all rejected by the gate, and a ray
// pointing backwards is skipped without an outcome.
TEST_F(VpsUpdateTest, WrongPointsAreRejectedByTheGate) {
  run.runUntil(1.0);
  std::vector<VpsMatch> sample = matches(1.0, 10, 0.5);
  const Eigen::Matrix4d cameraToWorld = drive.at(1.0).cameraToWorld(rig.cameras[0].imuToCamera);
  const Eigen::Vector3d sideways = cameraToWorld.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitX();
  for (VpsMatch &match : sample) {
    const double distance = (match.point - cameraToWorld.topRightCorner<3, 1>()).norm();
    match.point += 0.6 * distance * sideways;
  }
  sample.push_back(sample.front());
  sample.back().ray.z() = -1.0;
  const Eigen::VectorXd before = run.filter->mean();
  FrameVisualization visualization;
  EXPECT_EQ(update->update(*run.filter, run.window, frames.frames, 1.0, sample, &visualization),
            kVpsNothingApplied);
  EXPECT_EQ(visualization.vpsOutcomes, std::vector<int>(10, kVpsMatchRejected));
  EXPECT_EQ(visualization.vpsObservedPixels.size(), 11u);
  EXPECT_EQ(run.filter->mean(), before);
}

TEST_F(VpsUpdateTest, InvalidCameraIndexDisablesTheUpdateWithOneWarning) {
  Parameters parameters = VpsUpdateTest::parameters();
  parameters.odometry.vpsCameraIndex = 1;
  auto secondCamera = VpsUpdate::create(parameters);
  run.runUntil(1.0);
  testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(secondCamera->update(*run.filter, run.window, frames.frames, 1.0,
                                   matches(1.0, 5, 0.0), nullptr),
              kVpsInvalidCamera);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: -vpsCameraIndex is not valid, VPS fusion is disabled.\n");
}

}  // namespace
}  // namespace odometry
