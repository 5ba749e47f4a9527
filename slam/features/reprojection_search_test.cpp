#include "slam/features/reprojection_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <string>

#include "parameters/parameters.h"
#include "slam/features/descriptors.h"
#include "slam/features/features_test_helpers.h"
#include "slam/map/map.h"

namespace slam {
namespace {

DescriptorObservationImpl<32> descriptorWithBits(
    int first, int count, float logDistance = -1.0f,
    Eigen::Vector3f direction = Eigen::Vector3f::Zero()) {
  DescriptorObservationImpl<32> observation;
  for (int i = first; i < first + count; ++i) observation.bytes[i / 8] |= 1u << (i % 8);
  observation.logDistance = logDistance;
  observation.direction = {direction.x(), direction.y(), direction.z()};
  return observation;
}

// Map points in front of key frame 1 (at the origin, camera 0 looking along
// +z) and key points at their projections.
class ReprojectionSearchTest : public ::testing::Test {
 protected:
  ReprojectionSearchTest() {
    Camera &camera = map_->addCamera(0);
    camera.model = Camera::Model::fromTrackerCamera(parameters_, trackerCamera_);
    map_->addKeyFrame(1);
  }

  void addPoint(int id, const Eigen::Vector3d &position,
                std::initializer_list<DescriptorObservationImpl<32>> descriptors) {
    map_->addMapPoint(id).position = position;
    for (const auto &descriptor : descriptors) map_->addDescriptor(id, descriptor, 32);
  }

  // One key point per call (its own group), with its descriptors.
  void addKeyPoint(const Eigen::Vector3d &seen, std::vector<DescriptorObservationImpl<32>> ds) {
    Eigen::Vector2d pixel;
    ASSERT_TRUE(trackerCamera_->rayToPixel(seen, pixel));
    storage_.push_back(std::move(ds));
    for (const auto &d : storage_.back()) {
      keyPoints_.push_back({pixel.cast<float>(), int(storage_.size()), &d});
    }
  }

  const std::vector<cv::DMatch> &search(std::vector<std::int32_t> candidates, bool unique) {
    return search_->searchByReprojection(
        *map_, map_->keyFrame(1, false), map_->camera(0), candidates, keyPoints_,
        [](const MapPoint &) { return true; }, unique);
  }

  odometry::SlamParameters parameters_;
  std::shared_ptr<const tracker::Camera> trackerCamera_ = slam_test::eurocLikeCamera();
  std::unique_ptr<Map> map_ = Map::create();
  std::unique_ptr<ReprojectionSearch> search_ = ReprojectionSearch::create(parameters_);
  std::deque<std::vector<DescriptorObservationImpl<32>>> storage_;
  std::vector<KeyPointWithDescriptorObservation> keyPoints_;
};

TEST_F(ReprojectionSearchTest, AngleLimitAndBackPole) {
  const Eigen::Vector3d ahead(0.2, 0.1, 3.0);
  // 10: straight on the key point's ray; 11: 1.9 degrees off; 12: 2.1
  // degrees off; 13: exactly behind the camera. All with the same descriptor.
  const Eigen::Vector3d axis = ahead.normalized().cross(Eigen::Vector3d::UnitY()).normalized();
  auto turned = [&](double degrees) {
    return Eigen::AngleAxisd(degrees * M_PI / 180.0, axis) * ahead;
  };
  addPoint(10, 2.0 * ahead, {descriptorWithBits(0, 10)});
  addPoint(11, turned(1.9), {descriptorWithBits(0, 10)});
  addPoint(12, turned(2.1), {descriptorWithBits(0, 10)});
  addPoint(13, Eigen::Vector3d(0.0, 0.0, -3.0), {descriptorWithBits(0, 10)});
  addKeyPoint(ahead, {descriptorWithBits(0, 10)});
  const auto &all = search({10, 11, 12, 13}, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].trainIdx, 10);
  EXPECT_EQ(all[1].trainIdx, 11);
  EXPECT_EQ(all[0].queryIdx, 0);
  EXPECT_EQ(all[0].distance, 0.0f);

  // Only the point behind: nothing, although the descriptor is identical and
  // its ray is the opposite of a key point's ray.
  keyPoints_.clear();
  addKeyPoint(Eigen::Vector3d(0.0, 0.0, 1.0), {descriptorWithBits(0, 10)});
  EXPECT_TRUE(search({13}, false).empty());
}

// Scale and view-direction tolerances decide which descriptors are compared;
// an unknown scale (-1) or direction (zero) is compared with everything.
TEST_F(ReprojectionSearchTest, DescriptorTolerances) {
  const Eigen::Vector3d ahead(0.0, 0.0, 2.0);
  const float logTolerance = std::log(2.0f * 1.2f);
  const Eigen::Vector3f forward(0.0f, 0.0f, 1.0f);
  const Eigen::Vector3f at70(std::sin(70 * M_PI / 180), 0.0f, std::cos(70 * M_PI / 180));
  const Eigen::Vector3f at50(std::sin(50 * M_PI / 180), 0.0f, std::cos(50 * M_PI / 180));
  struct Case {
    const char *name;
    DescriptorObservationImpl<32> stored, observed;
    bool compared;
  };
  const Case cases[] = {
      {"both scales unknown", descriptorWithBits(0, 5), descriptorWithBits(0, 5), true},
      {"observed scale unknown", descriptorWithBits(0, 5, 3.0f), descriptorWithBits(0, 5), true},
      {"stored scale unknown", descriptorWithBits(0, 5), descriptorWithBits(0, 5, 9.0f), true},
      {"scales within tolerance", descriptorWithBits(0, 5, 1.0f),
       descriptorWithBits(0, 5, 1.0f + 0.99f * logTolerance), true},
      {"scales too far apart", descriptorWithBits(0, 5, 1.0f),
       descriptorWithBits(0, 5, 1.0f + 1.01f * logTolerance), false},
      {"directions 50 degrees apart", descriptorWithBits(0, 5, -1.0f, forward),
       descriptorWithBits(0, 5, -1.0f, at50), true},
      {"directions 70 degrees apart", descriptorWithBits(0, 5, -1.0f, forward),
       descriptorWithBits(0, 5, -1.0f, at70), false},
      {"direction unmeasured", descriptorWithBits(0, 5, -1.0f, forward),
       descriptorWithBits(0, 5, -1.0f), true},
      {"directions opposite", descriptorWithBits(0, 5, -1.0f, forward),
       descriptorWithBits(0, 5, -1.0f, -forward), true},
  };
  int id = 100;
  for (const Case &c : cases) {
    ++id;
    addPoint(id, ahead, {c.stored});
    keyPoints_.clear();
    addKeyPoint(ahead, {c.observed});
    EXPECT_EQ(search({id}, false).size(), c.compared ? 1u : 0u) << c.name;
  }
}

// Distance limit (0.2 x 256 = 51.2 bits), ordering, and the one-to-one rule.
TEST_F(ReprojectionSearchTest, DistanceOrderAndUniqueness) {
  const Eigen::Vector3d first(0.1, 0.0, 2.0), second(0.1, 0.01, 2.0);
  addPoint(1, first, {descriptorWithBits(0, 40)});
  addPoint(2, first, {descriptorWithBits(0, 51), descriptorWithBits(100, 60)});
  addPoint(3, first, {descriptorWithBits(0, 52)});
  // Key point 0 (two descriptors, 0 and 100 bits): to 1 -> 40, to 2 -> 51,
  // to 3 -> 52. Key point 2 (one descriptor): to 1 -> 2, to 2 -> 13, to 3
  // -> 14.
  addKeyPoint(first, {descriptorWithBits(0, 0), descriptorWithBits(200, 40)});
  addKeyPoint(second, {descriptorWithBits(0, 38)});

  const auto &all = search({3, 2, 1}, false);
  ASSERT_EQ(all.size(), 5u);
  const std::vector<std::tuple<int, int, float>> expected = {
      {2, 1, 2.0f}, {2, 2, 13.0f}, {2, 3, 14.0f}, {0, 1, 40.0f}, {0, 2, 51.0f}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(std::make_tuple(all[i].queryIdx, all[i].trainIdx, all[i].distance), expected[i]) << i;
  }
  // One-to-one: key point 2 takes map point 1, key point 0 then takes 2.
  const auto &unique = search({3, 2, 1}, true);
  ASSERT_EQ(unique.size(), 2u);
  EXPECT_EQ(std::make_tuple(unique[0].queryIdx, unique[0].trainIdx), std::make_tuple(2, 1));
  EXPECT_EQ(std::make_tuple(unique[1].queryIdx, unique[1].trainIdx), std::make_tuple(0, 2));
}

// Candidates without descriptors or refused by the filter are not searched;
// a key point without an observation is skipped.
TEST_F(ReprojectionSearchTest, FilterAndMissingData) {
  const Eigen::Vector3d ahead(0.0, 0.2, 2.5);
  addPoint(1, ahead, {});
  addPoint(2, ahead, {descriptorWithBits(0, 3)});
  addPoint(3, ahead, {descriptorWithBits(0, 3)});
  addKeyPoint(ahead, {descriptorWithBits(0, 3)});
  keyPoints_.push_back({keyPoints_[0].pixel, 99, nullptr});
  const auto &matches = search_->searchByReprojection(
      *map_, map_->keyFrame(1, false), map_->camera(0), {1, 2, 3}, keyPoints_,
      [](const MapPoint &point) { return point.id != 2; }, false);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].trainIdx, 3);
  EXPECT_FALSE(search_->debugMatchFlag(3));
}

// Two rendered views of the textured room 30 cm apart: map points made from
// the first view's ORB key points (positions from the scene, descriptors
// with their view geometry) are searched with the second view's key points
// at the second view's true pose.
struct ViewPair {
  const char *name;
  Eigen::Vector3d position;
  double yaw;            // radians from the world x axis
  double pitch;          // radians down
  Eigen::Vector3d step;  // from the first view to the second, 30 cm
};

void PrintTo(const ViewPair &views, std::ostream *out) { *out << views.name; }

class ReprojectionSearchRendered : public ::testing::TestWithParam<ViewPair> {};

TEST_P(ReprojectionSearchRendered, FindsMapPointsSeenFromAnotherPose) {
  const ViewPair &views = GetParam();
  odometry::Parameters parameters;
  const auto trackerCamera = slam_test::eurocLikeCamera();
  const ::testing_support::Scene &scene = *slam_test::roomScene();
  const Eigen::Matrix4d poseA = slam_test::lookingPose(views.position, views.yaw, views.pitch);
  Eigen::Matrix4d poseB = poseA;
  poseB.block<3, 1>(0, 3) += views.step;
  ASSERT_NEAR(views.step.norm(), 0.3, 1e-9);

  const auto descriptors = Descriptors::create(parameters.slam);
  const auto detector = descriptors->createDetector(752, 480, parameters.tracker);
  std::vector<MultiLevelKeyPoint> keyPointsA, keyPointsB;
  const ::testing_support::RenderedImage viewA = slam_test::renderRoom(*trackerCamera, poseA, true);
  detector->detect(viewA.image, keyPointsA);
  detector->detect(slam_test::renderRoom(*trackerCamera, poseB).image, keyPointsB);

  const auto map = Map::create();
  Camera &camera = map->addCamera(0);
  camera.model = Camera::Model::fromTrackerCamera(parameters.slam, trackerCamera);
  KeyFrame &keyFrameA = map->addKeyFrame(1);
  keyFrameA.mapPose = util::SE3::fromMatrix(poseA);
  std::vector<std::int32_t> candidates;
  for (std::size_t i = 0; i < keyPointsA.size(); ++i) {
    // A corner where a nearer surface ends over a farther one is no point of
    // the scene: its patch changes as the background moves behind it.
    const int level = keyPointsA[i].descriptors[0].level;
    if (slam_test::depthJumps(viewA.depth, keyPointsA[i].position, 16.0f * std::pow(1.2f, level))) {
      continue;
    }
    Eigen::Vector3d point;
    if (!slam_test::scenePoint(scene, *trackerCamera, poseA, keyPointsA[i].position.cast<double>(),
                               point)) {
      continue;
    }
    const int id = int(i);
    map->addMapPoint(id).position = point;
    map->addObservation(1, id).keyPoints.push_back({0, 0.0f, 0.0f});
    const Eigen::Vector3d offset = point - keyFrameA.mapPose.position;
    for (const auto &entry : keyPointsA[i].descriptors) {
      DescriptorObservationImpl<32> observation;
      observation.bytes = entry.descriptor;
      const Eigen::Vector3f direction = offset.normalized().cast<float>();
      observation.direction = {direction.x(), direction.y(), direction.z()};
      observation.logDistance = float(
          std::log(offset.norm() / trackerCamera->getFocalLength() * std::pow(1.2f, entry.level)));
      map->addDescriptor(id, observation, 32);
    }
    candidates.push_back(id);
  }

  // The second view's key points, as fresh search records (no distance, no
  // direction).
  std::deque<DescriptorObservationImpl<32>> storage;
  std::vector<KeyPointWithDescriptorObservation> records;
  for (std::size_t i = 0; i < keyPointsB.size(); ++i) {
    for (const auto &entry : keyPointsB[i].descriptors) {
      storage.emplace_back();
      storage.back().bytes = entry.descriptor;
      records.push_back({keyPointsB[i].position, int(i), &storage.back()});
    }
  }
  KeyFrame &keyFrameB = map->addKeyFrame(2);
  keyFrameB.mapPose = util::SE3::fromMatrix(poseB);

  // Truth. A key point's position is quantised to the pixels of its level:
  // two detections of one corner, on levels a and b, are within
  // 1.5 (1.2^a + 1.2^b) pixels of each other.
  auto tolerance = [](const MultiLevelKeyPoint &a, const MultiLevelKeyPoint &b) {
    return 1.5 * (std::pow(1.2, a.descriptors[0].level) + std::pow(1.2, b.descriptors[0].level));
  };
  // Where a map point appears in the second view, when it is seen there.
  auto truePixel = [&](std::int32_t id, Eigen::Vector2d &pixel) {
    return slam_test::seesPoint(scene, *trackerCamera, poseB, map->mapPoint(id, false).position,
                                pixel);
  };
  // The key point of the second view that is the same detection: on the same
  // pyramid level, nearest to that pixel, within the tolerance.
  auto rightKeyPoint = [&](std::int32_t id) {
    Eigen::Vector2d pixel;
    if (!truePixel(id, pixel)) return -1;
    int best = -1;
    double bestDistance = 1e9;
    for (std::size_t i = 0; i < keyPointsB.size(); ++i) {
      if (keyPointsB[i].descriptors[0].level != keyPointsA[id].descriptors[0].level) continue;
      const double d = (keyPointsB[i].position.cast<double>() - pixel).norm();
      if (d <= tolerance(keyPointsA[id], keyPointsB[i]) && d < bestDistance) {
        bestDistance = d;
        best = int(i);
      }
    }
    return best;
  };

  const auto search = ReprojectionSearch::create(parameters.slam);
  const auto &matches = search->searchByReprojection(
      *map, keyFrameB, camera, candidates, records, [](const MapPoint &) { return true; }, true);
  std::map<std::int32_t, int> matchedKeyPoint;
  for (const cv::DMatch &match : matches) {
    matchedKeyPoint[match.trainIdx] = records[match.queryIdx].group;
  }
  int visibleInBoth = 0, right = 0, wrong = 0;
  for (std::int32_t id : candidates) {
    const int truth = rightKeyPoint(id);
    if (truth >= 0) ++visibleInBoth;
    const auto found = matchedKeyPoint.find(id);
    if (found == matchedKeyPoint.end()) continue;
    if (found->second == truth) {
      ++right;
      continue;
    }
    // The same corner detected on another level is not a wrong match; a key
    // point anywhere else is.
    Eigen::Vector2d pixel;
    const MultiLevelKeyPoint &matched = keyPointsB[found->second];
    if (!truePixel(id, pixel) ||
        (matched.position.cast<double>() - pixel).norm() > tolerance(keyPointsA[id], matched)) {
      ++wrong;
    }
  }
  std::printf(
      "map points %zu, visible in both %d, matched right %d (%.1f %%), wrong %d of %zu "
      "matches\n",
      candidates.size(), visibleInBoth, right, 100.0 * right / visibleInBoth, wrong,
      matches.size());
  ASSERT_GT(visibleInBoth, 150);
  EXPECT_GE(right, 0.9 * visibleInBoth);
  EXPECT_LE(wrong, 0.02 * double(matches.size()));
}

// From near the middle of the room towards three of its walls (boards and
// floor in view), level, the second view stepped sideways by 30 cm. (Views
// that look down on the floor at a grazing angle while the camera also moves
// up change the floor's foreshortening enough that ORB itself, the image
// library's descriptor bit for bit, loses a quarter of its matches there.)
INSTANTIATE_TEST_SUITE_P(
    Room, ReprojectionSearchRendered,
    ::testing::Values(ViewPair{"East", {0.0, 0.0, 1.4}, 0.0, 0.0, {0.0, 0.3, 0.0}},
                      ViewPair{"North", {0.0, 0.0, 1.4}, M_PI / 2, 0.0, {-0.3, 0.0, 0.0}},
                      ViewPair{"West", {0.2, 0.3, 1.5}, M_PI, 0.0, {0.0, 0.3, 0.0}}),
    [](const ::testing::TestParamInfo<ViewPair> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace slam
