#include "slam/recognition/localizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "slam/recognition/recognition_test_helpers.h"

namespace slam {
namespace {

using recognition_test::angleDegrees;
using recognition_test::distance;

// A map of the first pass through V1_01_easy (26 s from 95 s, rendered; key
// frames of the first 9 s of motion at their true poses), and a key frame of
// the second pass over the same spot about 20 s later, made while lost: its
// map pose is far off and its new map points were placed from their depths
// at that pose.
class LocalizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    frames_ = new recognition_test::RenderedKeyFrames("V1_01_easy", 95.0, 26.0, 0.75, parameters_);
  }
  static void TearDownTestSuite() {
    delete frames_;
    frames_ = nullptr;
  }

  LocalizerTest() {
    recognition_test::addFirstCamera(*map_, frames_->sequence().rig(), parameters_.slam);
    int firstPass = 0;
    while (frames_->time(firstPass) <= 12.0) ++firstPass;
    // The key frame of the second pass nearest to one of the first.
    double nearest = 1e9;
    for (int k = firstPass; k < frames_->count(); ++k) {
      if (frames_->time(k) < 20.0) continue;
      const util::SE3 pose = util::SE3::fromMatrix(frames_->pose(k));
      for (int j = 0; j < firstPass; ++j) {
        const util::SE3 old = util::SE3::fromMatrix(frames_->pose(j));
        const double score = distance(pose, old) + angleDegrees(pose, old) / 30.0;
        if (score < nearest) {
          nearest = score;
          query_ = k;
        }
      }
    }
    for (int k = 0; k < firstPass; ++k) {
      const recognition_test::RenderedKeyFrame &view = frames_->keyFrame(k);
      recognition_test::addRenderedKeyFrame(*map_, frames_->sequence().scene(), frames_->camera(),
                                            view, k, view.time, view.truth(), 10000 * k, false,
                                            0.01, random_);
    }
  }

  // Stages the second-pass key frame at a pose 1 m and 20 degrees off.
  KeyFrame &stageQuery() {
    const recognition_test::RenderedKeyFrame &view = frames_->keyFrame(query_);
    const util::SE3 lost =
        recognition_test::drifted(view.truth(), 20.0, Eigen::Vector3d(0.8, -0.5, 0.3));
    newPoints_ = recognition_test::addRenderedKeyFrame(
        *map_, frames_->sequence().scene(), frames_->camera(), view, 100, view.time, lost, 1000000,
        true, 0.01, random_, &scenePoints_);
    return *map_->stagingKeyFrame();
  }

  static odometry::Parameters parameters_;
  static recognition_test::RenderedKeyFrames *frames_;
  std::unique_ptr<Map> map_ = Map::create();
  std::mt19937 random_{3};
  int query_ = -1;
  std::vector<std::int32_t> newPoints_;
  std::vector<Eigen::Vector3d> scenePoints_;
  std::unique_ptr<ReRecognition> reRecognition_ = ReRecognition::create(parameters_, nullptr);
  std::unique_ptr<Localizer> localizer_ = Localizer::create(reRecognition_.get());
  ReRecognition::Result result_;
};

odometry::Parameters LocalizerTest::parameters_;
recognition_test::RenderedKeyFrames *LocalizerTest::frames_ = nullptr;

TEST_F(LocalizerTest, KeyFrameOfAnotherPassIsPlacedInTheMap) {
  ASSERT_GE(query_, 0);
  const util::SE3 truth = frames_->keyFrame(query_).truth();
  KeyFrame &keyFrame = stageQuery();
  ASSERT_GT(distance(keyFrame.mapPose, truth), 0.5);

  ASSERT_TRUE(localizer_->localize(*map_, map_->camera(0), result_));
  ASSERT_NE(result_.matchedKeyFrame, nullptr);
  EXPECT_LT(distance(keyFrame.mapPose, truth), 0.05);
  EXPECT_LT(angleDegrees(keyFrame.mapPose, truth), 1.0);
  EXPECT_EQ(keyFrame.odometryPose.position, keyFrame.mapPose.position);
  EXPECT_EQ(keyFrame.odometryPose.orientation.coeffs(), keyFrame.mapPose.orientation.coeffs());
  EXPECT_TRUE(keyFrame.vioPrior);

  // The new map points follow the key frame: placed from their depths at
  // the found pose, next to the scene points they show (the depths carry 1 %
  // noise).
  std::vector<double> errors;
  for (std::size_t i = 0; i < newPoints_.size(); ++i) {
    const Eigen::Vector3d &position = map_->mapPoint(newPoints_[i], true).position;
    Eigen::Vector3d expected;
    ASSERT_TRUE(
        map_->observation(100, newPoints_[i]).pointFromDepth(keyFrame.mapPose, *map_, expected));
    EXPECT_LT((position - expected).norm(), 1e-9);
    errors.push_back((position - scenePoints_[i]).norm() /
                     (scenePoints_[i] - truth.position).norm());
  }
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.02);
}

TEST_F(LocalizerTest, MapPointsOfTheMapStayWhereTheyAre) {
  KeyFrame &keyFrame = stageQuery();
  // The key frame also sees a point of the map (as if tracked).
  const std::int32_t existing = map_->keyFrameMapPoints(0).front();
  const Eigen::Vector3d before = map_->mapPoint(existing, false).position;
  MapPointObservation &observation = map_->addObservation(100, existing);
  observation.keyPoints.push_back({0, 0.0f, 0.0f});
  observation.depth = 10.0f;

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(localizer_->localize(*map_, map_->camera(0), result_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: unexpected existing map point in localization\n");
  EXPECT_EQ(map_->mapPoint(existing, false).position, before);
  EXPECT_TRUE(keyFrame.vioPrior);
}

TEST_F(LocalizerTest, UnknownPlaceLeavesTheKeyFrameAlone) {
  KeyFrame &keyFrame = stageQuery();
  // Descriptors that match nothing in the map.
  for (std::int32_t id : newPoints_) {
    map_->clearDescriptors(id);
    map_->addDescriptor(id, recognition_test::randomDescriptor(random_), 32);
  }
  const util::SE3 lost = keyFrame.mapPose;
  const Eigen::Vector3d point = map_->mapPoint(newPoints_.front(), true).position;
  EXPECT_FALSE(localizer_->localize(*map_, map_->camera(0), result_));
  EXPECT_EQ(result_.matchedKeyFrame, nullptr);
  EXPECT_TRUE(result_.matches.empty());
  EXPECT_EQ(keyFrame.mapPose.position, lost.position);
  EXPECT_FALSE(keyFrame.vioPrior);
  EXPECT_EQ(map_->mapPoint(newPoints_.front(), true).position, point);
}

}  // namespace
}  // namespace slam
