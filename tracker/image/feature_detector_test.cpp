/*
 * Exercises the feature detectors built from tracker parameters and the grid spacing helper they
 * use. Detectors run on a plane rendered once, on synthetic grids of bright dots, or on frames of
 * a synthetic hand-held sequence. The tests check the budget, the order by FAST response, the
 * minimum spacing, the blocks cleared around existing points, the base mask, the recorded
 * detection mask and the aborts on unknown names. The detectors read the tracker parameters at
 * each call, so tests change the budget or the mask switch between calls on one detector. Spacing
 * results are checked bitwise against plainSpacing, a quadratic reference walk.
 */
#include "tracker/image/feature_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <opencv2/features2d.hpp>
#include <random>
#include <string>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "testing/scene_sequence.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/feature_detector_spacing.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

// Every image and mask below has this size, and every detector is built for it.
constexpr int kDetectorWidth = 640, kDetectorHeight = 480;

// Copies the matrix into a new bitmap made with the matrix's own layout, so OpenCV images can be
// fed to detectors that take bitmaps.
std::unique_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
  auto bitmap = util::Bitmap::createLike(image);
  image.copyTo(bitmap->getMat());
  return bitmap;
}

const util::Bitmap &renderedPlane() {
  // Rendered on the first call only and shared by every later test; the camera sits at the
  // identity pose in the plane scene.
  static const std::unique_ptr<util::Bitmap> bitmap = [] {
    const testing_support::Renderer renderer(testing_support::makePlaneViewScene());
    const auto camera =
        Camera::build(testing_support::pinholeDefinition(kDetectorWidth, kDetectorHeight),
                      kDetectorWidth, kDetectorHeight);
    return bitmapOf(renderer.render(*camera, Eigen::Matrix4d::Identity()).image);
  }();
  return *bitmap;
}

// Single bright pixels on a dark ground every `step` pixels: FAST finds each.
std::unique_ptr<util::Bitmap> dots(int step) {
  // The ground is 20 and each dot 200. Dots start one step in and stop at least one step short of
  // the far edges, so with step 4 they sit on columns 4 to 632 and rows 4 to 472.
  cv::Mat image(kDetectorHeight, kDetectorWidth, CV_8UC1, cv::Scalar(20));
  for (int y = step; y < kDetectorHeight - step; y += step) {
    for (int x = step; x < kDetectorWidth - step; x += step) image.at<uint8_t>(y, x) = 200;
  }
  return bitmapOf(image);
}

// Both bounds are inclusive on each axis.
bool anyInside(const std::vector<Feature::Point> &points, int x0, int x1, int y0, int y1) {
  for (const Feature::Point &p : points) {
    if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1) return true;
  }
  return false;
}

float minimumDistance(const std::vector<Feature::Point> &points) {
  // With fewer than two points no pair exists and this starting value comes back, so a spacing
  // check on such input passes trivially.
  float best = 1e9f;
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      best = std::min(best, std::hypot(points[i].x - points[j].x, points[i].y - points[j].y));
    }
  }
  return best;
}

TEST(FastFeatureDetector, StrongestFirstSpacedAndLimited) {
  odometry::Parameters parameters;
  auto detector =
      FeatureDetector::build(kDetectorWidth, kDetectorHeight, parameters.tracker, nullptr, 0);
  // Starts non-empty: a size of 200 afterwards shows that detect replaces the vector's contents
  // instead of appending to them.
  std::vector<Feature::Point> points = {{1, 1}};
  detector->detect(renderedPlane(), points, {}, 12, nullptr);
  ASSERT_EQ(points.size(), 200u);  // the track budget
  EXPECT_GE(minimumDistance(points), 12.0f);

  // Responses as the image library's FAST gives them, by position.
  std::vector<cv::KeyPoint> keyPoints;
  // Uses non-maximum suppression and the detector's own threshold, so every returned point should
  // be a key here. response.at throws for a point the library did not find, which fails the test.
  cv::FAST(renderedPlane().getMat(), keyPoints, parameters.tracker.fastThreshold, true);
  std::map<std::pair<float, float>, float> response;
  for (const auto &k : keyPoints) response[{k.pt.x, k.pt.y}] = k.response;
  ASSERT_GT(keyPoints.size(), 400u);
  // Responses never rise along the output, so stronger corners come first.
  for (size_t i = 1; i < points.size(); ++i) {
    EXPECT_GE(response.at({points[i - 1].x, points[i - 1].y}),
              response.at({points[i].x, points[i].y}));
  }
  // The strongest corner of all comes first.
  float strongest = 0;
  for (const auto &k : keyPoints) strongest = std::max(strongest, k.response);
  EXPECT_EQ(response.at({points[0].x, points[0].y}), strongest);

  parameters.tracker.maxTracks = 50;  // read at each call
  // points still holds the 200 from the first call; a result of 50 shows the new budget took
  // effect without rebuilding the detector.
  detector->detect(renderedPlane(), points, {}, 12, nullptr);
  EXPECT_EQ(points.size(), 50u);
}

TEST(FastFeatureDetector, ExclusionBlocksAroundExistingPoints) {
  odometry::Parameters parameters;
  auto detector =
      FeatureDetector::buildFast(kDetectorWidth, kDetectorHeight, parameters.tracker, nullptr, 0);
  // Large enough that the budget never cuts, so only the exclusion blocks and the spacing change
  // the counts.
  parameters.tracker.maxTracks = 100000;
  const auto image = dots(4);
  std::vector<Feature::Point> free, blocked;
  detector->detect(*image, free, {}, 5, nullptr);
  // Dots 4 apart fall in that square, for example at (8, 16) and (12, 20), so an empty square
  // below can only come from the block.
  ASSERT_TRUE(anyInside(free, 5, 14, 15, 24));
  // (10.7, 20.2) with r = 5 clears rows 15 to 24 and columns 5 to 14.
  detector->detect(*image, blocked, {{10.7f, 20.2f}}, 5, nullptr);
  EXPECT_FALSE(anyInside(blocked, 5, 14, 15, 24));
  EXPECT_FALSE(blocked.empty());

  // Points on the border, outside or not finite clear nothing.
  std::vector<Feature::Point> borders;
  // A block around (0, 20) would cover columns -5 to 4 and remove the dots at x = 4, and one
  // around (10, 0) would remove dots at y = 4. An equal count therefore shows that nothing is
  // cleared for these points.
  detector->detect(*image, borders, {{0.0f, 20.0f}, {10.0f, 0.0f}, {700.0f, 20.0f}, {NAN, 20.0f}},
                   5, nullptr);
  EXPECT_EQ(borders.size(), free.size());

  // Radius 0: nothing is cleared and nothing thinned; only the budget cuts.
  std::vector<Feature::Point> all, middle;
  detector->detect(*image, all, {}, 0, nullptr);
  detector->detect(*image, middle, {{320.5f, 240.5f}}, 0, nullptr);
  EXPECT_EQ(middle.size(), all.size());
  // With radius 5, dots 4 apart are closer than r and get thinned, so the unthinned radius-0 run
  // finds more.
  EXPECT_GT(all.size(), free.size());
  parameters.tracker.maxTracks = 10;
  // With nothing cleared or thinned, the budget of 10 alone sets the count.
  detector->detect(*image, middle, {{320.5f, 240.5f}}, 0, nullptr);
  EXPECT_EQ(middle.size(), 10u);
}

TEST(FeatureDetector, BaseMaskLimitsDetection) {
  odometry::Parameters parameters;
  parameters.tracker.maxTracks = 100000;
  cv::Mat mask(kDetectorHeight, kDetectorWidth, CV_8UC1, cv::Scalar(1));
  // Zero marks pixels the detector may not use: here the left half, columns 0 to 319.
  mask.colRange(0, kDetectorWidth / 2).setTo(cv::Scalar(0));
  const auto image = dots(4);
  for (const char *name : {"FAST", "GFTT"}) {
    parameters.tracker.featureDetector = name;
    // Built for camera index 1, as in the mask-recording test below; both detector kinds must
    // respect the mask.
    auto masked =
        FeatureDetector::build(kDetectorWidth, kDetectorHeight, parameters.tracker, &mask, 1);
    std::vector<Feature::Point> points;
    masked->detect(*image, points, {}, 3, nullptr);
    ASSERT_FALSE(points.empty()) << name;
    // No point may have an x below 320 on any row.
    EXPECT_FALSE(anyInside(points, 0, kDetectorWidth / 2 - 1, 0, kDetectorHeight)) << name;
  }
}

// With the detection-mask switch on, a detector leaves the mask it searched
// with in the record, at its camera index: the base mask with the blocks
// around existing points cleared. The record's frame masks are never read,
// so an all-zero one does not stop detection.
TEST(FeatureDetector, DetectionMaskIsRecorded) {
  odometry::Parameters parameters;
  parameters.tracker.maxTracks = 100000;
  cv::Mat base(kDetectorHeight, kDetectorWidth, CV_8UC1, cv::Scalar(1));
  base.colRange(0, 100).setTo(cv::Scalar(0));
  const auto image = dots(4);
  for (const char *name : {"FAST", "GFTT"}) {
    SCOPED_TRACE(name);
    parameters.tracker.featureDetector = name;
    auto detector =
        FeatureDetector::build(kDetectorWidth, kDetectorHeight, parameters.tracker, &base, 1);
    odometry::FrameVisualization record;
    record.frameMasks = {cv::Mat::zeros(kDetectorHeight, kDetectorWidth, CV_8UC1)};
    std::vector<Feature::Point> points;

    // With the switch off nothing is recorded, even when a record is passed.
    parameters.tracker.detectionMaskVisualization = false;
    detector->detect(*image, points, {{300.5f, 200.5f}}, 5, &record);
    EXPECT_TRUE(record.detectionMasks.empty());
    EXPECT_FALSE(points.empty());

    parameters.tracker.detectionMaskVisualization = true;
    // A call with no record must still work with the switch on; only the next call fills the
    // record.
    detector->detect(*image, points, {{300.5f, 200.5f}}, 5, nullptr);
    detector->detect(*image, points, {{300.5f, 200.5f}}, 5, &record);
    EXPECT_FALSE(points.empty());
    // Slot 0 exists only so that index 1 can be reached, and it stays empty.
    ASSERT_EQ(record.detectionMasks.size(), 2u);
    EXPECT_TRUE(record.detectionMasks[0].empty());
    cv::Mat expected = base.clone();
    // The block for (300.5, 200.5) with r = 5 runs from floor minus r to floor plus r minus 1,
    // giving rows 195 to 204 and columns 295 to 304; each Range excludes its end.
    expected(cv::Range(195, 205), cv::Range(295, 305)).setTo(cv::Scalar(0));
    const cv::Mat &recorded = record.detectionMasks[1];
    ASSERT_EQ(recorded.type(), CV_8UC1);
    ASSERT_EQ(recorded.size(), expected.size());
    // The comparison is exact, so the recorded mask must keep the base's value 1 where set and not
    // a rescaled value.
    EXPECT_EQ(cv::countNonZero(recorded != expected), 0);
  }
}

TEST(GfttFeatureDetector, OwnSpacingAndCount) {
  odometry::Parameters parameters;
  parameters.tracker.featureDetector = "GFTT";
  auto detector =
      FeatureDetector::build(kDetectorWidth, kDetectorHeight, parameters.tracker, nullptr, 0);
  std::vector<Feature::Point> points;
  // Radius 0 is passed, yet the check below still finds GFTT's own minimum distance.
  detector->detect(renderedPlane(), points, {}, 0, nullptr);
  ASSERT_GT(points.size(), 50u);
  EXPECT_LE(points.size(), 200u);
  // min(640, 480) / 720 x 50 = 33.3 pixels.
  EXPECT_GE(minimumDistance(points), 33.3f);
  // The exclusion blocks apply to GFTT as well.
  std::vector<Feature::Point> blocked;
  const Feature::Point first = points[0];
  // The first point becomes an existing point with r = 20, so no new point may fall in the square
  // 19 pixels around it. That square lies inside its 40-pixel block whatever the fraction of the
  // coordinates.
  detector->detect(renderedPlane(), blocked, {first}, 20, nullptr);
  EXPECT_FALSE(anyInside(blocked, first.x - 19, first.x + 19, first.y - 19, first.y + 19));
}

// The plain greedy walk: each point against every point kept before it.
std::vector<Feature::Point> plainSpacing(const std::vector<Feature::Point> &points, int radius,
                                         std::size_t budget) {
  std::vector<Feature::Point> kept;
  // r² is computed in float, so radius 1000 gives exactly 1e6. The strict < below keeps a point at
  // exactly r.
  const float r2 = static_cast<float>(radius) * static_cast<float>(radius);
  for (const Feature::Point &candidate : points) {
    // The budget is checked before each candidate, so a budget of 0 returns nothing and the walk
    // stops as soon as the budget is full.
    if (kept.size() >= budget) break;
    bool keep = true;
    if (radius > 0) {
      for (const Feature::Point &k : kept) {
        const float dx = k.x - candidate.x, dy = k.y - candidate.y;
        // A NaN coordinate makes the sum NaN, which is never below r², and neither is a squared
        // difference that overflows to infinity, so such points are always kept.
        if (dx * dx + dy * dy < r2) keep = false;
      }
    }
    if (keep) kept.push_back(candidate);
  }
  return kept;
}

void expectSameSpacing(FeatureSpacing &spacing, const std::vector<Feature::Point> &points,
                       int radius, std::size_t budget, const std::string &label) {
  // The grid version works on a copy, so the same input feeds both walks.
  const std::vector<Feature::Point> expected = plainSpacing(points, radius, budget);
  std::vector<Feature::Point> thinned = points;
  spacing.thin(thinned, radius, budget);
  ASSERT_EQ(thinned.size(), expected.size()) << label;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Bitwise equal, NaN included.
    ASSERT_EQ(std::memcmp(&thinned[i], &expected[i], sizeof(Feature::Point)), 0)
        << label << " point " << i;
  }
}

TEST(FeatureSpacing, GridGivesTheKeptSetAndOrderOfThePlainWalk) {
  // Fixed seed, so every run draws the same 400 cases.
  std::mt19937 random(7);
  FeatureSpacing spacing;  // one object: its grid scratch is reused across cases
  for (int trial = 0; trial < 400; ++trial) {
    const int count = std::uniform_int_distribution<int>(0, 600)(random);
    // Radii cycle through nine values: 0 and a negative one, where nothing is dropped, up to 1000,
    // which is wider than the whole area.
    const int radius = std::vector<int>{0, -3, 1, 2, 5, 7, 25, 90, 1000}[trial % 9];
    const bool integer = trial % 2 == 0;  // corner positions are whole pixels
    // Every third trial packs the points into -20 to 60 on each axis, so most of them clash.
    const float extent = trial % 3 == 0 ? 60.0f : 640.0f;
    std::uniform_real_distribution<float> coordinate(-20.0f, extent);
    std::vector<Feature::Point> points;
    for (int i = 0; i < count; ++i) {
      Feature::Point p{coordinate(random), coordinate(random)};
      if (integer) p = {std::round(p.x), std::round(p.y)};
      // Ties: repeats, and points at exactly the radius from an earlier one.
      if (i > 0 && random() % 5 == 0) {
        const Feature::Point &earlier = points[random() % points.size()];
        // Either a repeat of an earlier point or a point exactly r to its right; for radius -3 the
        // offset goes left.
        p = random() % 2 ? earlier : Feature::Point{earlier.x + radius, earlier.y};
        // Offsets of 0.6r and 0.8r give distance r by the 3-4-5 triangle, up to float rounding,
        // which tests ties off the axes.
        if (random() % 3 == 0) p = {earlier.x + 0.6f * radius, earlier.y + 0.8f * radius};
      }
      points.push_back(p);
    }
    // Budgets of 0 and 1 stop at once, while 100000 never cuts.
    const std::size_t budget = std::vector<std::size_t>{0, 1, 50, 200, 100000}[random() % 5];
    expectSameSpacing(spacing, points, radius, budget,
                      "trial " + std::to_string(trial) + " radius " + std::to_string(radius));
  }
}

TEST(FeatureSpacing, CellBordersExtremesAndNonFinitePoints) {
  FeatureSpacing spacing;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Points on multiples of the radius, where cell borders fall.
  std::vector<Feature::Point> lattice;
  // 441 points; with r = 5 or 10 many pairs lie exactly r apart, the case the strict comparison
  // keeps.
  for (int y = 0; y <= 100; y += 5) {
    for (int x = 0; x <= 100; x += 5) lattice.push_back({float(x), float(y)});
  }
  for (int radius : {4, 5, 6, 10}) {
    expectSameSpacing(spacing, lattice, radius, 100000, "lattice " + std::to_string(radius));
  }
  // Far apart points (a coarse grid) and non-finite ones, which never clash.
  const std::vector<Feature::Point> wild = {
      {0, 0},           {nan, 1}, {1, 1},       {3e38f, 0},   {3e38f, 2},      {inf, 0},
      {-3e38f, -3e38f}, {2, nan}, {0.5f, 0.5f}, {1e6f, 1e6f}, {1e6f + 1, 1e6f}};
  // Worked case: (3e38, 0) and (3e38, 2) differ by 2, so r = 3 drops the second while r = 1 and 2
  // keep it. (1e6, 1e6) and (1e6 + 1, 1e6) differ by 1, so the second is dropped only for r = 2
  // and 3. A budget of 4 ends the walk after the first four kept points.
  for (int radius : {1, 2, 3}) {
    expectSameSpacing(spacing, wild, radius, 100000, "wild " + std::to_string(radius));
    expectSameSpacing(spacing, wild, radius, 4, "wild budget " + std::to_string(radius));
  }
}

// The FAST detector end to end against the plain way of doing it: the image
// library's FAST over the whole image under the working mask, a stable sort by
// score and the greedy spacing walk. Rendered frames of a hand-held sequence,
// with tracked points that close most of the mask, as after tracking settles,
// or little of it; a base mask or none; budgets that cut or do not.
TEST(FastFeatureDetector, SameOutputAsWholeImageDetection) {
  // Fixed seeds make the frames and the existing points repeatable from run to run.
  testing_support::SequenceOptions options;
  options.seed = 3;
  options.duration = 1.0;
  const testing_support::SyntheticSequence sequence(options);
  std::mt19937 random(5);
  cv::Mat halfMask(kDetectorHeight, kDetectorWidth, CV_8UC1, cv::Scalar(1));
  halfMask.colRange(0, kDetectorWidth / 2).setTo(cv::Scalar(0));
  for (int index : {0, 17}) {
    const testing_support::SyntheticFrameSet frameSet = sequence.frameSet(index);
    const auto bitmap = bitmapOf(frameSet.frames[0].image);
    for (const cv::Mat *base :
         {static_cast<const cv::Mat *>(nullptr), static_cast<const cv::Mat *>(&halfMask)}) {
      odometry::Parameters parameters;
      // The switch is on so each call records its working mask at camera index 0, which the
      // reference detection below reuses.
      parameters.tracker.detectionMaskVisualization = true;
      auto detector =
          FeatureDetector::buildFast(kDetectorWidth, kDetectorHeight, parameters.tracker, base, 0);
      for (int tracked : {0, 20, 150, 400}) {
        for (int radius : {9, 25, 32}) {
          // Only the 20-track cases lift the budget so that it never cuts; the others keep 200.
          parameters.tracker.maxTracks = tracked == 20 ? 100000 : 200;
          std::vector<Feature::Point> existing;
          for (int k = 0; k < tracked; ++k) {
            existing.push_back({std::uniform_real_distribution<float>(0, kDetectorWidth)(random),
                                std::uniform_real_distribution<float>(0, kDetectorHeight)(random)});
          }
          odometry::FrameVisualization record;
          std::vector<Feature::Point> points;
          detector->detect(*bitmap, points, existing, radius, &record);
          // at throws if the detector recorded nothing, which fails the case.
          const cv::Mat &workingMask = record.detectionMasks.at(0);

          // Threshold 10 is only a start value, and the next line sets the detector's own.
          // Non-maximum suppression is on, with the 9-of-16 test.
          auto fast = cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
          fast->setThreshold(parameters.tracker.fastThreshold);
          std::vector<cv::KeyPoint> keyPoints;
          fast->detect(frameSet.frames[0].image, keyPoints, workingMask);
          // Stable, so corners of equal response keep the library's output order, which the
          // detector's order must match.
          std::stable_sort(
              keyPoints.begin(), keyPoints.end(),
              [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
          std::vector<Feature::Point> all;
          for (const cv::KeyPoint &k : keyPoints) all.push_back({k.pt.x, k.pt.y});
          const auto expected = plainSpacing(all, radius, parameters.tracker.maxTracks);

          const std::string label = "frame " + std::to_string(index) + " base " +
                                    std::to_string(base != nullptr) + " tracked " +
                                    std::to_string(tracked) + " radius " + std::to_string(radius);
          ASSERT_EQ(points.size(), expected.size()) << label;
          // Bitwise comparison of the whole arrays, so both positions and order must match
          // exactly.
          EXPECT_EQ(std::memcmp(points.data(), expected.data(), points.size() * sizeof(points[0])),
                    0)
              << label;
        }
      }
    }
  }
}

TEST(FeatureDetectorDeathTest, UnknownNamesAndVisualization) {
  odometry::Parameters parameters;
  // Names are matched exactly: lower-case fast is rejected just like an unknown name.
  for (const char *name : {"fast", "ORB"}) {
    parameters.tracker.featureDetector = name;
    EXPECT_DEATH(
        FeatureDetector::build(kDetectorWidth, kDetectorHeight, parameters.tracker, nullptr, 0),
        std::string("Orvandel ERROR: invalid feature detector ") + name);
  }
  parameters.tracker.featureDetector = "FAST";
  auto detector =
      FeatureDetector::build(kDetectorWidth, kDetectorHeight, parameters.tracker, nullptr, 0);
  // FAST has nothing to draw, and calling visualize anyway aborts.
  EXPECT_FALSE(detector->canVisualize());
  cv::Mat output;
  EXPECT_DEATH(detector->visualize(output), "Orvandel ERROR: not supported");
}

}  // namespace
}  // namespace tracker
