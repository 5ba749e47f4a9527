#include "slam/features/descriptors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <opencv2/features2d.hpp>

#include "parameters/parameters.h"
#include "slam/features/features_test_helpers.h"
#include "slam/features/image_pyramid.h"
#include "slam/features/orb_features.h"
#include "slam/map/map.h"
#include "slam/map/map_test_helpers.h"

namespace slam {
namespace {

class DetectorTest : public ::testing::Test {
 protected:
  void detect(std::vector<MultiLevelKeyPoint> &keyPoints) { detect(image_, keyPoints); }
  void detect(const cv::Mat &image, std::vector<MultiLevelKeyPoint> &keyPoints) {
    const auto descriptors = Descriptors::create(parameters_.slam);
    const auto detector = descriptors->createDetector(640, 480, parameters_.tracker);
    EXPECT_EQ(detector->detect(image, keyPoints), 8);
  }

  // Position in its level's pixels of a key point's first detection: pixel
  // centres of the levels lie on each other's.
  cv::Point2f levelPosition(const MultiLevelKeyPoint &keyPoint) const {
    const auto pyramid = ImagePyramid::create(640, 480, parameters_.slam);
    const cv::Size size = pyramid->level(keyPoint.descriptors[0].level).size();
    return {(keyPoint.position.x() + 0.5f) * float(size.width) / 640.0f - 0.5f,
            (keyPoint.position.y() + 0.5f) * float(size.height) / 480.0f - 0.5f};
  }

  odometry::Parameters parameters_;
  const cv::Mat image_ = slam_test::renderPlaneImage(640, 480, Eigen::Vector3d(0.0, 0.3, 0.2));
};

// Each level keeps at most its budget, its corners inside the border and
// spaced by orbFeatureSpacing; without gathering every detection is its own
// key point.
TEST_F(DetectorTest, LevelsKeepBudgetsBorderAndSpacing) {
  std::vector<MultiLevelKeyPoint> keyPoints;
  detect(keyPoints);
  ASSERT_GT(keyPoints.size(), 400u);
  EXPECT_LE(keyPoints.size(), 500u);

  const auto pyramid = ImagePyramid::create(640, 480, parameters_.slam);
  std::vector<cv::Size> sizes;
  for (int level = 0; level < 8; ++level) sizes.push_back(pyramid->level(level).size());
  const std::vector<int> budgets = orbLevelBudgets(500, sizes);
  std::map<int, std::vector<cv::Point2f>> byLevel;
  for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
    ASSERT_EQ(keyPoint.descriptors.size(), 1u);
    const int level = keyPoint.descriptors[0].level;
    const cv::Point2f p = levelPosition(keyPoint);
    EXPECT_TRUE(orbCornerInside(p.x, p.y, sizes[level].width, sizes[level].height));
    EXPECT_GE(keyPoint.descriptors[0].angle, 0.0f);
    EXPECT_LT(keyPoint.descriptors[0].angle, 360.0f);
    byLevel[level].push_back(p);
  }
  for (const auto &[level, points] : byLevel) {
    EXPECT_LE(int(points.size()), budgets[level]) << level;
    const int spacing = std::max(2, int(std::floor(sizes[level].height * double(0.023f) + 0.5)));
    for (std::size_t i = 0; i < points.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const cv::Point2f d = points[i] - points[j];
        ASSERT_GE(d.dot(d), float(spacing * spacing)) << level;
      }
    }
  }
  // Key points come level by level.
  for (std::size_t i = 1; i < keyPoints.size(); ++i) {
    ASSERT_LE(keyPoints[i - 1].descriptors[0].level, keyPoints[i].descriptors[0].level);
  }
}

// On every level, the detector's descriptors equal the image library's ORB
// computed on that pyramid level for the same corners and angles.
TEST_F(DetectorTest, DescriptorsEqualTheImageLibraryOnEveryLevel) {
  std::vector<MultiLevelKeyPoint> keyPoints;
  detect(keyPoints);
  const auto pyramid = ImagePyramid::create(640, 480, parameters_.slam);
  pyramid->compute(image_);
  cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8, 19, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
  std::map<int, int> compared;
  for (int level = 0; level < 8; ++level) {
    std::vector<cv::KeyPoint> levelKeyPoints;
    std::vector<const MultiLevelKeyPoint *> owners;
    for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
      if (keyPoint.descriptors[0].level != level) continue;
      const cv::Point2f p = levelPosition(keyPoint);
      levelKeyPoints.emplace_back(std::floor(p.x + 0.5f), std::floor(p.y + 0.5f), 31.0f,
                                  keyPoint.descriptors[0].angle, 0.0f, 0);
      owners.push_back(&keyPoint);
    }
    cv::Mat expected;
    orb->compute(pyramid->level(level), levelKeyPoints, expected);
    ASSERT_EQ(levelKeyPoints.size(), owners.size()) << level;
    for (std::size_t i = 0; i < owners.size(); ++i) {
      ASSERT_EQ(std::memcmp(owners[i]->descriptors[0].descriptor.data(),
                            expected.ptr<std::uint8_t>(int(i)), 32),
                0)
          << "level " << level << " key point " << i;
    }
    compared[level] = int(owners.size());
  }
  EXPECT_GT(compared[0], 100);
  EXPECT_GT(compared[7], 3);
}

// Turned half round, the image's key points turn with it on every level: a
// corner of a coarse level is placed at the full-resolution pixel under its
// level pixel's centre, wherever it lies in the image. (Scaled by the nominal
// factor alone, the key points of level l would move by about
// orbPyramidScale^l - 1 pixels when turned back.)
TEST_F(DetectorTest, KeyPointsOfTheTurnedImageAreTheKeyPointsTurned) {
  std::vector<MultiLevelKeyPoint> keyPoints, turnedKeyPoints;
  detect(keyPoints);
  cv::Mat turned;
  cv::flip(image_, turned, -1);
  detect(turned, turnedKeyPoints);

  std::map<int, int> counts, turnedBack;
  for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
    const int level = keyPoint.descriptors[0].level;
    ++counts[level];
    for (const MultiLevelKeyPoint &other : turnedKeyPoints) {
      const Eigen::Vector2f back(639.0f - other.position.x(), 479.0f - other.position.y());
      if (other.descriptors[0].level == level && (back - keyPoint.position).norm() < 1e-3f) {
        ++turnedBack[level];
        break;
      }
    }
  }
  ASSERT_EQ(counts.size(), 8u);
  for (const auto &[level, count] : counts) {
    EXPECT_GE(turnedBack[level], count * 9 / 10) << "level " << level << " of " << count;
  }
}

// A positive gathering radius joins detections of one corner on several
// levels; the detections themselves do not change.
TEST_F(DetectorTest, GatheringJoinsDetectionsOfOneCorner) {
  std::vector<MultiLevelKeyPoint> single, gathered;
  detect(single);
  parameters_.slam.orbMultiLevelRadius = 4.0f;
  detect(gathered);
  std::size_t entries = 0, joined = 0;
  for (const MultiLevelKeyPoint &keyPoint : gathered) {
    ASSERT_FALSE(keyPoint.descriptors.empty());
    entries += keyPoint.descriptors.size();
    if (keyPoint.descriptors.size() > 1) ++joined;
  }
  EXPECT_EQ(entries, single.size());
  EXPECT_LT(gathered.size(), single.size());
  EXPECT_GT(joined, 10u);
  // Key points keep the position of their first detection: every gathered
  // key point is one of the single ones.
  std::size_t k = 0;
  for (const MultiLevelKeyPoint &keyPoint : single) {
    if (k < gathered.size() && keyPoint.position == gathered[k].position) ++k;
  }
  EXPECT_EQ(k, gathered.size());
}

// Images too small for any corner, down to levels without pixels.
TEST(DescriptorsTest, TinyImages) {
  odometry::Parameters parameters;
  const auto descriptors = Descriptors::create(parameters.slam);
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(8, 6), cv::Size(40, 30)}) {
    const auto detector = descriptors->createDetector(size.width, size.height, parameters.tracker);
    std::vector<MultiLevelKeyPoint> keyPoints(3);
    cv::Mat image(size, CV_8UC1);
    cv::randu(image, 0, 255);
    EXPECT_EQ(detector->detect(image, keyPoints), 8);
    EXPECT_TRUE(keyPoints.empty());
  }
  parameters.slam.orbPyramidLevels = 0;
  const auto none = descriptors->createDetector(64, 48, parameters.tracker);
  std::vector<MultiLevelKeyPoint> keyPoints(2);
  EXPECT_EQ(none->detect(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)), keyPoints), 0);
  EXPECT_TRUE(keyPoints.empty());
  EXPECT_TRUE(none->visualizePyramid().empty());
}

TEST(DescriptorsTest, ScaleFactorMustBePositive) {
  odometry::Parameters parameters;
  const auto descriptors = Descriptors::create(parameters.slam);
  for (float scale : {0.0f, -1.2f, std::nanf("")}) {
    parameters.slam.orbPyramidScale = scale;
    EXPECT_THROW(descriptors->createDetector(640, 480, parameters.tracker), std::invalid_argument);
  }
}

MultiLevelKeyPoint keyPointWith(std::initializer_list<std::array<std::uint8_t, 32>> descriptors) {
  MultiLevelKeyPoint keyPoint;
  for (const auto &bytes : descriptors) keyPoint.descriptors.push_back({bytes, 0, 0.0f});
  return keyPoint;
}

std::array<std::uint8_t, 32> bytesWithBits(int bits) {
  std::array<std::uint8_t, 32> bytes = {};
  for (int i = 0; i < bits; ++i) bytes[i / 8] |= std::uint8_t(1u << (i % 8));
  return bytes;
}

TEST(DescriptorsTest, MatchKeyPoints) {
  odometry::SlamParameters parameters;
  const auto descriptors = Descriptors::create(parameters);
  std::vector<cv::DMatch> matches = {cv::DMatch(9, 9, 1.0f)};

  // No train descriptors: no match, whatever the query side holds.
  descriptors->matchKeyPoints({}, {keyPointWith({bytesWithBits(3)})}, matches);
  EXPECT_TRUE(matches.empty());

  // Train: key point 0 has 10 bits set, key point 1 has two descriptors (4
  // and 20 bits), key point 2 again 4 bits (a tie with key point 1).
  const std::vector<MultiLevelKeyPoint> train = {
      keyPointWith({bytesWithBits(10)}), keyPointWith({bytesWithBits(4), bytesWithBits(20)}),
      keyPointWith({bytesWithBits(4)})};
  // Query: key point 0 with two descriptors (5 and 19 bits), key point 1
  // with 256 bits.
  const std::vector<MultiLevelKeyPoint> query = {
      keyPointWith({bytesWithBits(5), bytesWithBits(19)}), keyPointWith({bytesWithBits(256)})};
  descriptors->matchKeyPoints(train, query, matches);
  ASSERT_EQ(matches.size(), 3u);
  // 5 bits: nearest are the 4-bit descriptors of key points 1 and 2, the first wins.
  EXPECT_EQ(matches[0].queryIdx, 0);
  EXPECT_EQ(matches[0].trainIdx, 1);
  EXPECT_EQ(matches[0].distance, 1.0f);
  EXPECT_EQ(matches[0].imgIdx, -1);
  // 19 bits: the 20-bit descriptor, owned by key point 1.
  EXPECT_EQ(matches[1].queryIdx, 0);
  EXPECT_EQ(matches[1].trainIdx, 1);
  EXPECT_EQ(matches[1].distance, 1.0f);
  // All bits set: the 20-bit descriptor is the nearest at 236.
  EXPECT_EQ(matches[2].queryIdx, 1);
  EXPECT_EQ(matches[2].trainIdx, 1);
  EXPECT_EQ(matches[2].distance, 236.0f);
}

TEST(DescriptorsTest, DistanceAndTolerances) {
  odometry::SlamParameters parameters;
  const auto descriptors = Descriptors::create(parameters);
  std::array<std::uint8_t, 64> a = {}, b = {};
  b[0] = 0xff;
  b[31] = 0x81;
  b[63] = 0x01;
  EXPECT_EQ(descriptors->distance(a.data(), b.data(), 4), 10.0f);
  EXPECT_EQ(descriptors->distance(a.data(), b.data(), 8), 11.0f);
  EXPECT_EQ(descriptors->distance(a.data() + 1, b.data() + 1, 1), 0.0f);  // unaligned
  EXPECT_EQ(descriptors->maxViewAngleDegrees(), 60.0f);
  EXPECT_FLOAT_EQ(descriptors->maxScaleRatio(), 2.4f);
}

// A descriptor observation with the bits of the given ranges [first,
// first + count) set.
DescriptorObservationImpl<32> observationWithBits(
    std::initializer_list<std::pair<int, int>> ranges) {
  DescriptorObservationImpl<32> observation;
  for (const auto &[first, count] : ranges) {
    for (int i = first; i < first + count; ++i) observation.bytes[i / 8] |= 1u << (i % 8);
  }
  return observation;
}

TEST(DescriptorsTest, MatchMapPoints) {
  odometry::SlamParameters parameters;
  const auto descriptors = Descriptors::create(parameters);
  const auto map = Map::create();
  // Key frame 1 observes 1, 2 (without descriptors), 3 and 4; key frame 2
  // the candidates 10 .. 13.
  testing_support::addKeyFrames(*map, {{1, {1, 2, 3, 4}}, {2, {10, 11, 12, 13}}});
  map->addDescriptor(1, observationWithBits({{200, 40}}), 32);
  map->addDescriptor(1, observationWithBits({{0, 200}}), 32);
  map->addDescriptor(3, observationWithBits({{100, 60}}), 32);
  map->addDescriptor(4, observationWithBits({{0, 200}}), 32);
  // Distances to 1, 3, 4: 10 -> 51, 151, 189; 11 -> 120, 52, 120;
  // 12 -> 112, 52, 128; 13 -> 10, 130, 10.
  map->addDescriptor(10, observationWithBits({{200, 40}, {0, 51}}), 32);
  map->addDescriptor(11, observationWithBits({{100, 60}, {240, 16}, {160, 36}}), 32);
  map->addDescriptor(12, observationWithBits({{120, 40}, {0, 32}}), 32);
  map->addDescriptor(13, observationWithBits({{0, 190}}), 32);

  std::vector<cv::DMatch> matches = {cv::DMatch(1, 1, 0.0f)};
  descriptors->matchMapPoints(*map, 1, {}, matches, 0.2f);
  EXPECT_TRUE(matches.empty());

  // The limit is 32 x 8 x 0.2 = 51.2 bits.
  descriptors->matchMapPoints(*map, 1, {10, 11, 12}, matches, 0.2f);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].queryIdx, 1);
  EXPECT_EQ(matches[0].trainIdx, 10);
  EXPECT_EQ(matches[0].distance, 51.0f);
  EXPECT_EQ(matches[0].imgIdx, -1);

  // A wider limit: point 3 has two candidates at 52, the first listed wins;
  // candidate 13 is the match of two points.
  descriptors->matchMapPoints(*map, 1, {11, 12, 10, 13}, matches, 0.25f);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].queryIdx, 1);
  EXPECT_EQ(matches[0].trainIdx, 13);
  EXPECT_EQ(matches[0].distance, 10.0f);
  EXPECT_EQ(matches[1].queryIdx, 3);
  EXPECT_EQ(matches[1].trainIdx, 11);
  EXPECT_EQ(matches[1].distance, 52.0f);
  EXPECT_EQ(matches[2].queryIdx, 4);
  EXPECT_EQ(matches[2].trainIdx, 13);
}

}  // namespace
}  // namespace slam
