#include "slam/recognition/map_alignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "slam/recognition/recognition_test_helpers.h"

namespace slam {
namespace {

using recognition_test::angleDegrees;
using recognition_test::distance;

util::SE3 rotation(double degrees, const Eigen::Vector3d &axis) {
  return util::SE3(Eigen::Vector3d::Zero(),
                   Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180, axis.normalized())));
}

// Key frames 1 .. 4 along a level path, whose map poses are the odometry
// poses moved by `error` (on the left); map points seen by them; a staging
// key frame 5 with a staged point; a landmark, odometry constraints and a
// loop-closure link, which the alignment must not touch.
class MapAlignmentTest : public ::testing::Test {
 protected:
  void build(const util::SE3 &error, const std::vector<double> &yaws = {0, 20, 40, 60}) {
    map_ = Map::create();
    for (int id = 1; id <= 4; ++id) {
      KeyFrame &keyFrame = map_->addKeyFrame(id);
      keyFrame.odometryPose = util::SE3::fromMatrix(slam_test::lookingPose(
          Eigen::Vector3d(id, 0.5 * id, 1.0), yaws[std::size_t(id - 1)] * M_PI / 180));
      keyFrame.mapPose = error * keyFrame.odometryPose;
      map_->addMapPoint(10 + id).position = keyFrame.mapPose * Eigen::Vector3d(0.2, -0.1, 3.0);
      map_->addObservation(id, 10 + id).keyPoints.push_back({0, 0.1f, 0.0f});
      if (id > 1) {
        map_->setPreviousKeyFrame(id, id - 1);
        map_->addVioConstraint(id - 1, id) =
            VioConstraint(rotation(id, Eigen::Vector3d::UnitZ()), {});
      }
    }
    map_->addLoopClosureLink(4, 1).relativePose = rotation(7, Eigen::Vector3d::UnitX());
    map_->addLandmark(1).pose = rotation(3, Eigen::Vector3d::UnitY());
    KeyFrame &staging = *map_->beginKeyFrame(5);
    staging.mapPose = util::SE3(Eigen::Vector3d(5, 5, 1), Eigen::Quaterniond::Identity());
    map_->addNewMapPoint(15).position = Eigen::Vector3d(5, 5, 4);
    before_ = snapshot();
  }

  struct Snapshot {
    std::vector<util::SE3> mapPoses, odometryPoses;
    std::vector<Eigen::Vector3d> points;
  };
  Snapshot snapshot() const {
    Snapshot s;
    for (int id = 1; id <= 5; ++id) {
      s.mapPoses.push_back(map_->keyFrame(id, true).mapPose);
      s.odometryPoses.push_back(map_->keyFrame(id, true).odometryPose);
      s.points.push_back(map_->mapPoint(10 + id, true).position);
    }
    return s;
  }

  // What the alignment must leave as it was, whatever it does.
  void expectUntouchedParts() const {
    const Snapshot after = snapshot();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(after.odometryPoses[std::size_t(i)].position,
                before_.odometryPoses[std::size_t(i)].position);
    }
    EXPECT_EQ(after.mapPoses[4].position, before_.mapPoses[4].position);
    EXPECT_EQ(after.points[4], before_.points[4]);
    EXPECT_LT(angleDegrees(map_->vioConstraint(2, 3).relativePose(),
                           rotation(3, Eigen::Vector3d::UnitZ())),
              1e-12);
    EXPECT_LT(angleDegrees(map_->loopClosureLinks(4).begin()->relativePose,
                           rotation(7, Eigen::Vector3d::UnitX())),
              1e-12);
    EXPECT_LT(angleDegrees(map_->landmark(1).pose, rotation(3, Eigen::Vector3d::UnitY())), 1e-12);
  }

  // The map moved rigidly: every point keeps its place seen from every key
  // frame, and the first key frame keeps its position.
  void expectRigidAboutFirstKeyFrame() const {
    const Snapshot after = snapshot();
    EXPECT_LT((after.mapPoses[0].position - before_.mapPoses[0].position).norm(), 1e-12);
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t p = 0; p < 4; ++p) {
        EXPECT_LT((after.mapPoses[k].inverse() * after.points[p] -
                   before_.mapPoses[k].inverse() * before_.points[p])
                      .norm(),
                  1e-9);
      }
    }
  }

  std::unique_ptr<Map> map_;
  Snapshot before_;
};

TEST_F(MapAlignmentTest, NewestKeyFrameTakesItsOdometryOrientation) {
  build(util::SE3(
      Eigen::Vector3d(0.5, -0.3, 0.2),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, 0.2, 1).normalized()))));
  util::Transform applied;
  ASSERT_TRUE(alignMapToOdometry(*map_, true, 0.0, &applied));
  const KeyFrame &newest = map_->keyFrame(4, false);
  EXPECT_LT(angleDegrees(newest.mapPose, newest.odometryPose), 1e-6);
  expectRigidAboutFirstKeyFrame();
  expectUntouchedParts();
  // The change reported is the one the committed key frames and points took.
  const Snapshot after = snapshot();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((applied * before_.mapPoses[i]).position, after.mapPoses[i].position);
    EXPECT_EQ(applied * before_.points[i], after.points[i]);
  }
}

TEST_F(MapAlignmentTest, RotationsBelowTheMinimumAngleAreNotApplied) {
  struct Case {
    double degrees, minimum;
    bool applied;
  };
  const Case cases[] = {{2.0, 3.0, false}, {2.0, 1.0, true}, {0.0, 0.0, true}, {30.0, 29.0, true}};
  for (const Case &c : cases) {
    build(rotation(c.degrees, Eigen::Vector3d(1, 2, 3)));
    EXPECT_EQ(alignMapToOdometry(*map_, true, c.minimum), c.applied)
        << c.degrees << " " << c.minimum;
    const KeyFrame &newest = map_->keyFrame(4, false);
    if (c.applied) {
      EXPECT_LT(angleDegrees(newest.mapPose, newest.odometryPose), 1e-6);
      expectRigidAboutFirstKeyFrame();
    } else {
      EXPECT_EQ(newest.mapPose.position, before_.mapPoses[3].position);
      EXPECT_EQ(map_->mapPoint(11, false).position, before_.points[0]);
    }
    expectUntouchedParts();
  }
}

// Over all key frames: the map turned by the least rotation that makes the
// odometry's down the map's, leaving headings alone.
TEST_F(MapAlignmentTest, AllKeyFramesAgreeOnDown) {
  build(rotation(6, Eigen::Vector3d(1, 0.5, 0)) * rotation(40, Eigen::Vector3d::UnitZ()));
  ASSERT_TRUE(alignMapToOdometry(*map_, false, 0.0));
  const Eigen::Vector3d down(0, 0, -1);
  for (const KeyFrame &keyFrame : map_->keyFrames()) {
    const Eigen::Vector3d seen = keyFrame.mapPose.rotationMatrix() *
                                 keyFrame.odometryPose.rotationMatrix().transpose() * down;
    EXPECT_LT((seen - down).norm(), 1e-9) << keyFrame.id;
  }
  // The heading difference stays: only the tilt was taken out.
  const KeyFrame &first = *map_->keyFrames().begin();
  EXPECT_NEAR(angleDegrees(first.mapPose, first.odometryPose), 40.0, 1e-6);
  expectRigidAboutFirstKeyFrame();
  expectUntouchedParts();
}

TEST(MapAlignment, EmptyMapIsLeftAlone) {
  auto map = Map::create();
  EXPECT_FALSE(alignMapToOdometry(*map, true, 0.0));
  EXPECT_FALSE(alignMapToOdometry(*map, false, 0.0));
}

}  // namespace
}  // namespace slam
