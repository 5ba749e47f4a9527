#include "slam/features/key_frame_creator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "slam/features/features_test_helpers.h"
#include "slam/map/map.h"
#include "slam/map/map_search.h"
#include "util/logging.h"

namespace slam {
namespace {

using Input = Slam::Input;

// Camera-to-world pose: at `position`, turned by `yaw` about the world's
// vertical axis from a camera looking along +x.
Eigen::Matrix4d cameraPose(const Eigen::Vector3d &position, double yaw) {
  return slam_test::lookingPose(position, yaw);
}

// Key-frame creation from hand-made inputs over a stereo frame set of blank
// images (no ORB detection: only tracked features make map points).
class KeyFrameCreatorTest : public ::testing::Test {
 protected:
  KeyFrameCreatorTest() { parameters_.slam.orbFeatureCount = 0; }

  KeyFrameCreator &creator() {
    if (!creator_) {
      creator_ =
          KeyFrameCreator::create(&nextMapPointId_, *frameSet_.frameSet, parameters_, nullptr);
    }
    return *creator_;
  }

  struct TrailPose {
    int frameNumber;
    Eigen::Matrix4d cameraToWorld;
  };

  // An input whose trail holds the given poses (newest first); entry e has
  // the uncertainty values 100 e + k / 10 (k = 0 .. 17).
  std::shared_ptr<Input> input(int frameNumber, const std::vector<TrailPose> &trail) {
    auto made = std::make_shared<Input>();
    made->frameSet = frameSet_.frameSet;
    made->frameNumber = frameNumber;
    for (std::size_t e = 0; e < trail.size(); ++e) {
      Input::PoseTrailEntry entry;
      entry.pose = trail[e].cameraToWorld.inverse();
      entry.frameNumber = trail[e].frameNumber;
      entry.time = 0.1 * trail[e].frameNumber;
      for (int k = 0; k < 18; ++k) entry.uncertainty[k] = 100.0 * e + 0.1 * k;
      made->poseTrail.push_back(entry);
    }
    return made;
  }

  // A track seeing `point` (world) from the camera pose of camera 0 at
  // `firstCameraToWorld`, in the first camera and, when `stereo`, the second.
  tracker::Feature track(int id, const Eigen::Vector3d &point,
                         const Eigen::Matrix4d &firstCameraToWorld, bool stereo,
                         bool withDepth = true) {
    const std::vector<Eigen::Matrix4d> poses = slam_test::rigCameraPoses(rig_, firstCameraToWorld);
    tracker::Feature feature;
    feature.id = id;
    for (int s = 0; s < (stereo ? 2 : 1); ++s) {
      const Eigen::Matrix4d worldToCamera = poses[s].inverse();
      Eigen::Vector2d pixel;
      EXPECT_TRUE(rig_.cameras[s].camera->rayToPixel(
          worldToCamera.topLeftCorner<3, 3>() * point + worldToCamera.block<3, 1>(0, 3), pixel));
      feature.cameras[s] = s;
      feature.status[s] = tracker::TrackStatus::TRACKED;
      feature.points[s] = {float(pixel.x()), float(pixel.y())};
    }
    feature.depth = withDepth ? float((point - poses[0].block<3, 1>(0, 3)).norm()) : -1.0f;
    return feature;
  }

  odometry::Parameters parameters_;
  ::testing_support::CameraRig rig_ = slam_test::eurocLikeStereoRig();
  slam_test::TestFrameSet frameSet_{
      {cv::Mat(480, 752, CV_8UC1, cv::Scalar(90)), cv::Mat(480, 752, CV_8UC1, cv::Scalar(90))},
      rig_,
      parameters_};
  std::int32_t nextMapPointId_ = 0;
  std::unique_ptr<KeyFrameCreator> creator_;
  std::unique_ptr<Map> map_ = Map::create();
};

TEST_F(KeyFrameCreatorTest, FirstKeyFrameOfAnEmptyMap) {
  const Eigen::Matrix4d pose = cameraPose({0.3, -0.2, 1.4}, 0.4);
  testing::internal::CaptureStderr();
  creator().createKeyFrame(*map_, *input(17, {{17, pose}}), false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const KeyFrame *keyFrame = map_->stagingKeyFrame();
  ASSERT_NE(keyFrame, nullptr);
  EXPECT_EQ(keyFrame->id, 1);
  EXPECT_EQ(keyFrame->frameNumber, 17);
  EXPECT_DOUBLE_EQ(keyFrame->time, 1.7);
  EXPECT_EQ(keyFrame->previous, nullptr);
  EXPECT_TRUE(keyFrame->vioPrior);
  EXPECT_TRUE(keyFrame->mapPose.toMatrix().isApprox(pose, 1e-12));
  EXPECT_TRUE(keyFrame->odometryPose.toMatrix().isApprox(pose, 1e-12));
  EXPECT_EQ(map_->attachments(1).begin(), map_->attachments(1).end());
  // Both cameras, placed by their IMU-to-camera transforms.
  ASSERT_EQ(map_->cameraCount(), 2u);
  EXPECT_TRUE(map_->camera(0).pose.toMatrix().isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  EXPECT_TRUE(map_->camera(1).pose.toMatrix().isApprox(
      rig_.cameras[1].imuToCamera * rig_.cameras[0].imuToCamera.inverse(), 1e-12));
  EXPECT_EQ(map_->camera(1).model->type(), 0);
}

// The second key frame follows the first: odometry constraint with the trail
// motion between them and the uncertainty of the entries in between, and a
// map pose chained from the first one's.
TEST_F(KeyFrameCreatorTest, ChainsKeyFramesWithOdometryConstraints) {
  const Eigen::Matrix4d first = cameraPose({0.0, 0.0, 1.4}, 0.0);
  const Eigen::Matrix4d middle = cameraPose({0.1, 0.05, 1.4}, 0.05);
  const Eigen::Matrix4d second = cameraPose({0.25, 0.1, 1.45}, 0.12);
  creator().createKeyFrame(*map_, *input(10, {{10, first}}), false);
  // The optimisation moved the first key frame.
  map_->stagingKeyFrame()->mapPose = util::SE3::fromMatrix(cameraPose({0.0, 0.1, 1.4}, 0.2));
  const util::SE3 firstMapPose = map_->stagingKeyFrame()->mapPose;
  map_->commitKeyFrame();
  creator().endStep();

  creator().createKeyFrame(*map_, *input(12, {{12, second}, {11, middle}, {10, first}}), false);
  MapSearch::create()->fullConsistencyCheck(*map_);
  const KeyFrame &keyFrame = *map_->stagingKeyFrame();
  EXPECT_EQ(keyFrame.id, 2);
  ASSERT_NE(keyFrame.previous, nullptr);
  EXPECT_EQ(keyFrame.previous->id, 1);
  ASSERT_TRUE(map_->hasVioConstraint(1, 2));
  const VioConstraint &constraint = map_->vioConstraint(1, 2);
  EXPECT_EQ(constraint.valid, 1u);
  const Eigen::Matrix4d relative = second.inverse() * first;
  EXPECT_TRUE(constraint.relativePose().toMatrix().isApprox(relative, 1e-12));
  // Entries 0 and 1 (the previous key frame is entry 2).
  for (int k = 0; k < 18; ++k) EXPECT_FLOAT_EQ(constraint.uncertainty()[k], 100.0f + 0.2f * k);
  EXPECT_TRUE(
      keyFrame.mapPose.toMatrix().isApprox(firstMapPose.toMatrix() * relative.inverse(), 1e-12));
  EXPECT_TRUE(keyFrame.odometryPose.toMatrix().isApprox(second, 1e-12));
}

// One trail entry's uncertainty is summed when the previous key frame is the
// newest-but-one entry, and also when it is the newest entry itself.
TEST_F(KeyFrameCreatorTest, UncertaintyOfOneEntry) {
  const Eigen::Matrix4d first = cameraPose({0.0, 0.0, 1.4}, 0.0);
  const Eigen::Matrix4d second = cameraPose({0.2, 0.0, 1.4}, 0.1);
  creator().createKeyFrame(*map_, *input(10, {{10, first}}), false);
  map_->commitKeyFrame();
  creator().endStep();
  creator().createKeyFrame(*map_, *input(11, {{11, second}, {10, first}}), false);
  for (int k = 0; k < 18; ++k)
    EXPECT_FLOAT_EQ(map_->vioConstraint(1, 2).uncertainty()[k], 0.1f * k);
  map_->commitKeyFrame();
  creator().endStep();
  creator().createKeyFrame(*map_, *input(11, {{11, second}}), false);
  const VioConstraint &same = map_->vioConstraint(2, 3);
  for (int k = 0; k < 18; ++k) EXPECT_FLOAT_EQ(same.uncertainty()[k], 0.1f * k);
  EXPECT_TRUE(same.relativePose().toMatrix().isApprox(Eigen::Matrix4d::Identity(), 1e-12));
}

// Unlinked: no previous key frame and no constraint, the map pose is the
// corrected odometry pose; the motion is still accumulated, so a second
// creation in the same step composes with it.
TEST_F(KeyFrameCreatorTest, UnlinkedKeyFrame) {
  const Eigen::Matrix4d first = cameraPose({0.0, 0.0, 1.4}, 0.0);
  const Eigen::Matrix4d second = cameraPose({0.3, 0.1, 1.4}, 0.2);
  const Eigen::Matrix4d third = cameraPose({0.5, 0.1, 1.4}, 0.3);
  creator().createKeyFrame(*map_, *input(10, {{10, first}}), false);
  map_->commitKeyFrame();
  creator().endStep();
  creator().createKeyFrame(*map_, *input(12, {{12, second}, {10, first}}), true);
  EXPECT_EQ(map_->stagingKeyFrame()->previous, nullptr);
  EXPECT_FALSE(map_->hasVioConstraint(1, 2));
  EXPECT_TRUE(map_->stagingKeyFrame()->mapPose.toMatrix().isApprox(second, 1e-12));
  map_->discardKeyFrame();
  // The same step again, linked: the constraint spans both motions.
  creator().createKeyFrame(*map_, *input(14, {{14, third}, {12, second}}), false);
  ASSERT_TRUE(map_->hasVioConstraint(1, 3));
  EXPECT_TRUE(
      map_->vioConstraint(1, 3).relativePose().toMatrix().isApprox(third.inverse() * first, 1e-12));
}

TEST_F(KeyFrameCreatorTest, MissingTrailEntrySkipsTheConstraint) {
  creator().createKeyFrame(*map_, *input(10, {{10, cameraPose({0, 0, 1.4}, 0.0)}}), false);
  map_->commitKeyFrame();
  creator().endStep();
  testing::internal::CaptureStderr();
  creator().createKeyFrame(
      *map_, *input(20, {{20, cameraPose({1, 0, 1.4}, 0.0)}, {19, cameraPose({0.9, 0, 1.4}, 0.0)}}),
      false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: missing key frame in pose trail, skipping VIO constraint\n");
  EXPECT_FALSE(map_->hasVioConstraint(1, 2));
  ASSERT_NE(map_->stagingKeyFrame()->previous, nullptr);
  // Without the motion the map pose is the corrected odometry pose.
  EXPECT_TRUE(
      map_->stagingKeyFrame()->mapPose.toMatrix().isApprox(cameraPose({1, 0, 1.4}, 0.0), 1e-12));
}

// A session that loaded a map: the map's key frames came from another
// creator, so the first key frame (made unlinked while not localised) has no
// motion to look for and nothing to warn about; the next one links as usual.
TEST_F(KeyFrameCreatorTest, FirstKeyFrameInALoadedMapLooksForNoMotion) {
  map_->addKeyFrame(4).mapPose = util::SE3::fromMatrix(cameraPose({5, 0, 1.4}, 0.0));
  creator().setNextKeyFrameId(5);
  const Eigen::Matrix4d first = cameraPose({0, 0, 1.4}, 0.0);
  const Eigen::Matrix4d second = cameraPose({0.2, 0, 1.4}, 0.0);
  testing::internal::CaptureStderr();
  creator().createKeyFrame(*map_, *input(30, {{30, first}, {29, first}}), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(map_->stagingKeyFrame()->previous, nullptr);
  EXPECT_FALSE(map_->hasVioConstraint(4, 5));
  map_->commitKeyFrame();
  creator().endStep();
  creator().createKeyFrame(*map_, *input(38, {{38, second}, {30, first}}), false);
  ASSERT_TRUE(map_->hasVioConstraint(5, 6));
  EXPECT_TRUE(map_->vioConstraint(5, 6).relativePose().toMatrix().isApprox(second.inverse() * first,
                                                                           1e-12));
}

TEST_F(KeyFrameCreatorTest, PlanarMapPriorAndFixedMap) {
  parameters_.slam.mapForce2d = true;
  parameters_.slam.useAbsolutePosePrior = true;
  parameters_.slam.fixedMap = true;
  std::shared_ptr<Input> in = input(10, {{10, cameraPose({0.3, 0.2, 1.4}, 0.3)}});
  in->posePrior.valid = true;
  in->posePrior.position = Eigen::Vector3d(1.0, 2.0, 3.0);
  creator().createKeyFrame(*map_, *in, false);
  const KeyFrame &keyFrame = *map_->stagingKeyFrame();
  EXPECT_TRUE(keyFrame.mapPose.position.isApprox(Eigen::Vector3d(0.3, 0.2, 0.0), 1e-12));
  EXPECT_EQ(keyFrame.mapPose.position.z(), 0.0);
  EXPECT_NEAR(keyFrame.odometryPose.position.z(), 1.4, 1e-12);
  EXPECT_FALSE(keyFrame.vioPrior);
  const KeyFrameAttachment *attachment = map_->findAttachment(1, KeyFrameAttachment::kPosePrior);
  ASSERT_NE(attachment, nullptr);
  EXPECT_EQ(attachment->posePrior.position, Eigen::Vector3d(1.0, 2.0, 3.0));
}

TEST_F(KeyFrameCreatorTest, NextKeyFrameId) {
  creator().setNextKeyFrameId(5);
  creator().createKeyFrame(*map_, *input(10, {{10, cameraPose({0, 0, 1.4}, 0.0)}}), false);
  EXPECT_EQ(map_->stagingKeyFrame()->id, 5);
  EXPECT_DEATH(creator().setNextKeyFrameId(0), "x:109");
  EXPECT_DEATH(creator().setNextKeyFrameId(5), "x:110");
}

// Observations of tracks: a mono track places its map point by its depth, a
// stereo track with depth becomes one key point with a depth measurement (two
// key points without it with second-camera observations), a track without
// depth makes no point but uses up an id.
TEST_F(KeyFrameCreatorTest, TracksBecomeObservations) {
  for (const bool secondObservations : {false, true}) {
    SCOPED_TRACE(secondObservations);
    parameters_.slam.useStereoSecondObservations = secondObservations;
    creator_.reset();
    map_ = Map::create();
    nextMapPointId_ = 50;
    const Eigen::Matrix4d pose = cameraPose({0.2, 0.1, 1.4}, 0.3);
    const Eigen::Vector3d monoPoint(3.0, 1.0, 1.2), stereoPoint(2.5, 0.5, 1.6);
    std::shared_ptr<Input> in = input(10, {{10, pose}});
    in->trackerOutput.features = {track(7, monoPoint, pose, false),
                                  track(8, {3.0, 0.0, 1.0}, pose, true, false),
                                  track(9, stereoPoint, pose, true)};
    creator().createKeyFrame(*map_, *in, false);
    // Ids 50, 51 (no point) and 52.
    EXPECT_EQ(nextMapPointId_, 53);
    EXPECT_EQ(map_->keyFrameMapPoints(1), (std::vector<std::int32_t>{50, 52}));
    EXPECT_TRUE(map_->mapPoint(50, true).position.isApprox(monoPoint, 1e-5));
    EXPECT_TRUE(map_->mapPoint(52, true).position.isApprox(stereoPoint, 1e-5));
    const MapPointObservation &mono = map_->observation(1, 50);
    EXPECT_FALSE(mono.useDepth);
    EXPECT_EQ(mono.keyPoints.size(), 1u);
    const MapPointObservation &stereo = map_->observation(1, 52);
    EXPECT_EQ(stereo.useDepth, !secondObservations);
    ASSERT_EQ(stereo.keyPoints.size(), secondObservations ? 2u : 1u);
    EXPECT_NEAR(stereo.depth, (stereoPoint - pose.block<3, 1>(0, 3)).norm(), 1e-5);
    // Key points in the normalised coordinates of their camera.
    Eigen::Vector3d ray;
    ASSERT_TRUE(map_->camera(0).model->unprojectToRay(
        Eigen::Vector2f(stereo.keyPoints[0].x, stereo.keyPoints[0].y), ray));
    EXPECT_TRUE(
        ray.isApprox((pose.inverse() * stereoPoint.homogeneous()).head<3>().normalized(), 1e-5));
    if (secondObservations) {
      EXPECT_EQ(stereo.keyPoints[1].camera, 1);
    }
    EXPECT_EQ(creator().trackOfMapPoint(52), 9);
    EXPECT_EQ(creator().trackOfMapPoint(51), -1);
  }
}

// A track keeps its committed map point in the next key frame; a track not
// seen again loses its association.
TEST_F(KeyFrameCreatorTest, TracksKeepTheirMapPoints) {
  const Eigen::Matrix4d first = cameraPose({0.0, 0.0, 1.4}, 0.0);
  const Eigen::Matrix4d second = cameraPose({0.2, 0.0, 1.4}, 0.05);
  const Eigen::Vector3d a(3.0, 0.5, 1.0), b(3.0, -0.5, 1.5);
  std::shared_ptr<Input> in = input(10, {{10, first}});
  in->trackerOutput.features = {track(1, a, first, true), track(2, b, first, true)};
  creator().createKeyFrame(*map_, *in, false);
  map_->commitKeyFrame();
  creator().endStep();
  ASSERT_EQ(creator().trackOfMapPoint(0), 1);
  ASSERT_EQ(creator().trackOfMapPoint(1), 2);

  in = input(11, {{11, second}, {10, first}});
  in->trackerOutput.features = {track(1, a, second, true), track(3, b, second, true)};
  creator().createKeyFrame(*map_, *in, false);
  MapSearch::create()->fullConsistencyCheck(*map_);
  EXPECT_EQ(map_->keyFrameMapPoints(2), (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(map_->observerCount(0), 2u);
  EXPECT_EQ(creator().trackOfMapPoint(0), 1);
  EXPECT_EQ(creator().trackOfMapPoint(1), -1);
  EXPECT_EQ(creator().trackOfMapPoint(2), 3);
}

// The tracker stores each descriptor at its own entry, per track and camera
// side: every map point gets the descriptors of its own track, seen from the
// observing camera.
TEST_F(KeyFrameCreatorTest, TrackDescriptorsOfTheirOwnEntries) {
  const Eigen::Matrix4d pose = cameraPose({0.0, 0.0, 1.4}, 0.2);
  const std::vector<Eigen::Vector3d> points = {{3.0, 0.5, 1.0}, {2.0, 0.3, 1.8}, {2.5, 1.0, 1.2}};
  std::shared_ptr<Input> in = input(10, {{10, pose}});
  tracker::TrackerOutput &output = in->trackerOutput;
  for (int t = 0; t < 3; ++t) output.features.push_back(track(20 + t, points[t], pose, t != 1));
  // Entries: 0 track 2 side 0, 1 track 0 side 1, 2 track 0 side 0,
  // 3 track 1 side 0; track 2 side 1 has none.
  output.descriptorSize = 32;
  output.descriptorData.resize(4 * 32);
  for (int e = 0; e < 4; ++e) {
    for (int i = 0; i < 32; ++i) output.descriptorData[e * 32 + i] = std::uint8_t(16 * e + i);
    tracker::DescriptorRecord record;
    record.scale = 1.0f + e;
    output.descriptorRecords.push_back(record);
  }
  output.featureDescriptors = {
      {{{true, 2}, {true, 1}}}, {{{true, 3}, {false, 0}}}, {{{true, 0}, {false, 0}}}};
  creator().createKeyFrame(*map_, *in, false);

  const std::vector<std::vector<std::pair<int, int>>> expected = {
      {{2, 0}, {1, 1}}, {{3, 0}}, {{0, 0}}};
  const auto cameraPoses = slam_test::rigCameraPoses(rig_, pose);
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    std::size_t n = 0;
    for (const DescriptorObservation &d : map_->descriptors(t)) {
      ASSERT_LT(n, expected[t].size());
      const auto [entry, side] = expected[t][n++];
      EXPECT_EQ(d.descriptor()[0], 16 * entry);
      EXPECT_EQ(d.descriptor()[31], 16 * entry + 31);
      EXPECT_EQ(d.scale, 1.0f + entry);
      const Eigen::Vector3d offset = points[t] - cameraPoses[side].block<3, 1>(0, 3);
      const Eigen::Vector3f direction(d.direction[0], d.direction[1], d.direction[2]);
      EXPECT_TRUE(direction.isApprox(offset.normalized().cast<float>(), 1e-4f));
      EXPECT_NEAR(d.logDistance, std::log(offset.norm() / (458.0 * (1.0 + entry))), 1e-4);
    }
    EXPECT_EQ(n, expected[t].size());
  }
}

// The correction takes the last key frame's odometry pose to the optimised
// map pose by a yaw and a translation; without a jump it moves 1 % of the way.
TEST_F(KeyFrameCreatorTest, OdometryToMapCorrection) {
  const Eigen::Matrix4d odometry = slam_test::lookingPose({1.0, 2.0, 1.4}, 0.3, 0.2);
  Eigen::Matrix4d optimised = Eigen::Matrix4d::Identity();
  optimised.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
      Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX()).toRotationMatrix() *
      odometry.topLeftCorner<3, 3>();
  optimised.block<3, 1>(0, 3) = Eigen::Vector3d(1.5, 1.0, 1.3);
  creator().createKeyFrame(*map_, *input(10, {{10, odometry}}), false);
  map_->discardKeyFrame();

  // A jump: the next key frame at the same odometry pose lands at the
  // optimised position, turned by the yaw only.
  creator().updateCorrection(util::SE3::fromMatrix(optimised), true);
  creator().createKeyFrame(*map_, *input(11, {{11, odometry}}), false);
  const util::SE3 jumped = map_->stagingKeyFrame()->odometryPose;
  EXPECT_TRUE(jumped.position.isApprox(Eigen::Vector3d(1.5, 1.0, 1.3), 1e-12));
  const Eigen::Matrix3d turn =
      jumped.toMatrix().topLeftCorner<3, 3>() * odometry.topLeftCorner<3, 3>().transpose();
  const Eigen::AngleAxisd angleAxis(turn);
  EXPECT_NEAR(angleAxis.angle(), 0.4, 0.002);
  EXPECT_NEAR(std::abs(angleAxis.axis().z()), 1.0, 1e-9);
  map_->discardKeyFrame();

  // From the identity again, smoothed: 1 % of the rotation (by slerp) and of
  // the translation.
  creator_.reset();
  map_ = Map::create();
  creator().createKeyFrame(*map_, *input(10, {{10, odometry}}), false);
  map_->discardKeyFrame();
  creator().updateCorrection(util::SE3::fromMatrix(optimised), false);
  creator().createKeyFrame(*map_, *input(11, {{11, odometry}}), false);
  const util::SE3 smoothed = map_->stagingKeyFrame()->odometryPose;
  const Eigen::Matrix4d correction = smoothed.toMatrix() * odometry.inverse();
  const Eigen::Matrix4d full = jumped.toMatrix() * odometry.inverse();
  EXPECT_NEAR(Eigen::AngleAxisd(Eigen::Matrix3d(correction.topLeftCorner<3, 3>())).angle(),
              0.01 * Eigen::AngleAxisd(Eigen::Matrix3d(full.topLeftCorner<3, 3>())).angle(), 1e-8);
  const Eigen::Vector3d shift = correction.block<3, 1>(0, 3), fullShift = full.block<3, 1>(0, 3);
  // The smoothing weight is single precision.
  EXPECT_TRUE(shift.isApprox(double(0.01f) * fullShift, 1e-12));
}

TEST(BlendTransforms, SlerpOfRotationsLerpOfTranslations) {
  Eigen::Matrix4d a = Eigen::Matrix4d::Identity(), b = Eigen::Matrix4d::Identity();
  a.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  a.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
  b.topLeftCorner<3, 3>() = Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  b.block<3, 1>(0, 3) = Eigen::Vector3d(3, 2, 1);
  EXPECT_TRUE(blendTransforms(a, b, 0.0).isApprox(a, 1e-12));
  EXPECT_TRUE(blendTransforms(a, b, 1.0).isApprox(b, 1e-12));
  const Eigen::Matrix4d half = blendTransforms(a, b, 0.25);
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  expected.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.45, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  expected.block<3, 1>(0, 3) = Eigen::Vector3d(1.5, 2, 2.5);
  EXPECT_TRUE(half.isApprox(expected, 1e-12));
  // The shorter way round: from +170 to -170 degrees passes 180.
  a.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(170 * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  b.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(-170 * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::AngleAxisd middle(Eigen::Matrix3d(blendTransforms(a, b, 0.5).topLeftCorner<3, 3>()));
  EXPECT_NEAR(middle.angle(), M_PI, 1e-9);
}

}  // namespace
}  // namespace slam
