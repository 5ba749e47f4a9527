/*
 * Checks CornerRefinement against the image library's cv::cornerSubPix bit for bit, over a
 * rendered, a random and a flat image, six sets of half window, step count and tolerance, both
 * kernels, and two rounds on the same object. Further tests give the four-lane kernel lists with
 * skipped points and walks of different lengths and compare it with the one-point kernel. Others
 * check that points outside the image or not finite are left alone, and that bad half windows,
 * colour images and too small images are refused with std::invalid_argument.
 */
#include "tracker/image/corner_refinement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "tracker/image/image_test_helpers.h"

namespace tracker {
namespace {

// Start points over the whole image: a grid at fractional positions, the
// corners the library's detector finds, and points on and next to the edges
// (where the window reaches outside the image).
std::vector<Feature::Point> startPoints(const cv::Mat &image) {
  std::vector<Feature::Point> points;
  // A grid from fractional starts, 17.3 pixels across and 13.7 down, so the points fall between
  // pixel centres all over the image.
  for (float y = 0.25f; y < image.rows; y += 13.7f) {
    for (float x = 0.5f; x < image.cols; x += 17.3f) points.push_back({x, y});
  }
  std::vector<cv::Point2f> corners;
  // Up to 200 detected corners, at quality level 0.01 and at least 8 pixels apart.
  cv::goodFeaturesToTrack(image, corners, 200, 0.01, 8);
  // Each corner is started 0.4 right and 0.3 up of where it was found, so the refinement has a
  // step to take.
  for (const cv::Point2f &c : corners) points.push_back({c.x + 0.4f, c.y - 0.3f});
  // Half a pixel in from the right and bottom edges: still inside, while the window reaches past
  // the image.
  const float right = static_cast<float>(image.cols) - 0.5f;
  const float bottom = static_cast<float>(image.rows) - 0.5f;
  for (const Feature::Point &p : std::vector<Feature::Point>{{0.f, 0.f},
                                                             {right, bottom},
                                                             {0.f, bottom},
                                                             {right, 0.f},
                                                             {3.2f, 100.7f},
                                                             {right - 2.f, 50.f}}) {
    points.push_back(p);
  }
  return points;
}

std::vector<Feature::Point> libraryRefinement(const cv::Mat &image,
                                              std::vector<Feature::Point> points, int half,
                                              int iterations, double epsilon) {
  // The matrix wraps the copied points' storage, one two-float point per row, so cornerSubPix
  // writes its results straight into `points`; this relies on Feature::Point being two packed
  // floats.
  cv::Mat corners(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
  // The window is given by its half size and (-1, -1) sets no dead zone; both the count and the
  // tolerance end a walk, as in CornerRefinement.
  cv::cornerSubPix(
      image, corners, cv::Size(half, half), cv::Size(-1, -1),
      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, iterations, epsilon));
  return points;
}

TEST(CornerRefinement, EqualsTheLibraryRefinementToTheLastBit) {
  struct Case {
    int half, iterations;
    double epsilon;
  };
  // One step only, a zero tolerance, 200 steps (which the constructor clamps to 100) and a
  // negative tolerance (squared as zero by the constructor) cover the edges of the settings.
  const Case cases[] = {{7, 20, 0.03}, {3, 10, 0.01},   {5, 1, 0.03},
                        {2, 40, 0.0},  {7, 200, 0.001}, {1, 5, -1.0}};
  const std::pair<std::string, cv::Mat> images[] = {
      {"rendered", test::renderedPlane(320, 240)},
      {"random", test::randomImage(160, 120, 3)},
      {"flat", cv::Mat(60, 80, CV_8UC1, cv::Scalar(90))}};
  for (const auto &[name, image] : images) {
    const std::vector<Feature::Point> starts = startPoints(image);
    for (const Case &c : cases) {
      const std::string label =
          name + " half " + std::to_string(c.half) + " iterations " + std::to_string(c.iterations);
      const std::vector<Feature::Point> expected =
          libraryRefinement(image, starts, c.half, c.iterations, c.epsilon);
      for (const auto kernel :
           {CornerRefinement::Kernel::kPortable, CornerRefinement::Kernel::kFastest}) {
        CornerRefinement refinement(c.half, c.iterations, c.epsilon, kernel);
        const std::string kernelLabel =
            label + (kernel == CornerRefinement::Kernel::kFastest ? " fastest" : " portable");
        // Twice: the kept buffers must not carry anything over.
        for (int round = 0; round < 2; ++round) {
          std::vector<Feature::Point> points = starts;
          refinement.refine(image, points);
          ASSERT_EQ(points.size(), expected.size());
          int moved = 0, differing = 0;
          for (std::size_t i = 0; i < points.size(); ++i) {
            moved += points[i].x != starts[i].x || points[i].y != starts[i].y;
            // memcmp compares the stored bits, so positions that are equal as numbers but differ
            // in their bits still count as differing.
            differing += std::memcmp(&points[i], &expected[i], sizeof(Feature::Point)) != 0;
          }
          EXPECT_EQ(differing, 0) << kernelLabel;
          if (name != "flat") {
            EXPECT_GT(moved, 0) << kernelLabel;
          }
        }
      }
    }
  }
}

// The four-lane kernel hands each lane the next point as its walk ends:
// short lists, lists with points it skips (outside, not numbers) between the
// refined ones, and walks of very different lengths must all come out as
// one point after the other gives them.
TEST(CornerRefinement, LanesEqualOnePointAfterTheOther) {
  const cv::Mat image = test::renderedPlane(320, 240);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Feature::Point> pool = startPoints(image);
  // An empty list, one point (three lanes idle), a point outside the image between two refined
  // ones, a NaN and an x past the 320-pixel width among five refined points, and the whole pool.
  const std::vector<std::vector<Feature::Point>> lists = {
      {},
      {pool[40]},
      {pool[3], {-1.f, 5.f}, pool[77]},
      {{nan, 3.f}, pool[10], pool[11], {400.f, 2.f}, pool[12], pool[13], pool[14]},
      pool};
  // The same settings for both, so only the kernel differs.
  CornerRefinement lanes(5, 30, 0.001, CornerRefinement::Kernel::kFastest);
  CornerRefinement single(5, 30, 0.001, CornerRefinement::Kernel::kPortable);
  for (std::size_t k = 0; k < lists.size(); ++k) {
    std::vector<Feature::Point> fromLanes = lists[k], fromSingle = lists[k];
    lanes.refine(image, fromLanes);
    single.refine(image, fromSingle);
    ASSERT_EQ(fromLanes.size(), fromSingle.size());
    for (std::size_t i = 0; i < fromLanes.size(); ++i) {
      EXPECT_EQ(std::memcmp(&fromLanes[i], &fromSingle[i], sizeof(Feature::Point)), 0)
          << "list " << k << " point " << i;
    }
  }
}

TEST(CornerRefinement, LeavesPointsOutsideTheImageAsTheyAre) {
  const cv::Mat image = test::renderedPlane(320, 240);
  CornerRefinement refinement(7, 20, 0.03);
  // x = 320 equals the width and y = 240.5 passes the height, so neither is inside; -1 lies before
  // the first pixel.
  std::vector<Feature::Point> points = {{-1.f, -1.f}, {320.f, 10.f}, {10.f, 240.5f}};
  const std::vector<Feature::Point> before = points;
  refinement.refine(image, points);
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].x, before[i].x);
    EXPECT_EQ(points[i].y, before[i].y);
  }
}

// Settings and images the refinement cannot work with are refused with an
// exception (the tracking step's failure), never by stopping the process;
// points that are not numbers or lie far off stay as they are.
TEST(CornerRefinement, RefusesUnusableSettingsAndImages) {
  // Zero, negative and too large half windows, up to 2^30, are refused by the constructor before
  // any buffer is sized.
  for (int halfWindow : {0, -3, CornerRefinement::kMaxHalfWindow + 1, 1 << 30}) {
    EXPECT_THROW(CornerRefinement(halfWindow, 20, 0.03), std::invalid_argument) << halfWindow;
  }
  CornerRefinement refinement(7, 20, 0.03);
  std::vector<Feature::Point> points = {{5.f, 5.f}};
  const cv::Mat colour(240, 320, CV_8UC3, cv::Scalar::all(90));
  EXPECT_THROW(refinement.refine(colour, points), std::invalid_argument);
  // 18 columns are one short of the 2 · 7 + 5 = 19 a half window of 7 needs; the 40 rows would be
  // enough.
  const cv::Mat tiny = test::renderedPlane(320, 240)(cv::Rect(0, 0, 18, 40));
  EXPECT_THROW(refinement.refine(tiny, points), std::invalid_argument);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN fails every comparison of the inside test, and the infinities and 1e30 lie outside, so all
  // five are skipped.
  points = {{nan, 10.f}, {10.f, nan}, {inf, 10.f}, {-inf, 10.f}, {1e30f, 1e30f}};
  const std::vector<Feature::Point> before = points;
  refinement.refine(test::renderedPlane(320, 240), points);
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Bitwise, as == would never hold for the NaN entries.
    EXPECT_EQ(std::memcmp(&points[i], &before[i], sizeof(Feature::Point)), 0) << i;
  }
}

}  // namespace
}  // namespace tracker
