#include "tracker/image/lucas_kanade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>

#include "tracker/image/image_test_helpers.h"
#include "tracker/image/lucas_kanade_window_avx2.h"

namespace tracker {
namespace {

struct FlowCase {
  std::string name;
  int width, height;
  int window, maxLevel, iterations;
  double epsilon;
  bool useInitialFlow;
  // Sideways step of the second camera (metres; 0.01 is about 3 pixels at
  // 640 columns) and the offset of the initial guesses from the points.
  Eigen::Vector3d motion;
  cv::Point2f guessOffset;
  bool flat = false;  // a uniform image: every window fails the eigenvalue test
};

// Points to track in an image: corners, a coarse grid, points on and beyond
// the edges, and non-finite and huge coordinates.
std::vector<Feature::Point> lucasKanadePoints(const cv::Mat &image) {
  std::vector<Feature::Point> points;
  std::vector<cv::Point2f> corners;
  if (cv::countNonZero(image != image.at<std::uint8_t>(0, 0)) > 0) {
    cv::goodFeaturesToTrack(image, corners, 150, 0.01, 5);
  }
  for (const cv::Point2f &c : corners) points.push_back({c.x, c.y});
  const float w = static_cast<float>(image.cols), h = static_cast<float>(image.rows);
  for (float y = 0.25f; y < h; y += h / 7.f) {
    for (float x = 0.6f; x < w; x += w / 9.f) points.push_back({x, y});
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Feature::Point> special = {
      {0, 0},      {w - 1, h - 1}, {w - 0.01f, 3}, {2.5f, h - 0.01f}, {-0.5f, 10},
      {-10.9f, 5}, {-11.f, 5},     {-30, -30},     {w + 5.5f, h / 2}, {w / 2, h + 10.25f},
      {nan, 10},   {10, nan},      {inf, 10},      {10, -inf},        {1e30f, -1e30f},
      {3e9f, 10},  {-3e9f, -3e9f}, {w / 3, -1e20f}};
  points.insert(points.end(), special.begin(), special.end());
  return points;
}

void PrintTo(const FlowCase &c, std::ostream *os) { *os << c.name; }

std::string describe(const Feature::Point &p) {
  return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
}

class LucasKanadeTest : public ::testing::TestWithParam<FlowCase> {};

// The case's two images and their pyramids with gradients on every level.
struct FlowImages {
  cv::Mat first, second;
  std::vector<cv::Mat> firstLevels, secondLevels;
};

FlowImages flowImages(const FlowCase &c) {
  FlowImages made;
  if (c.flat) {
    made.first = cv::Mat(c.height, c.width, CV_8UC1, cv::Scalar(120));
    made.second = made.first.clone();
  } else {
    made.first = test::renderedPlane(c.width, c.height, Eigen::Vector3d(0.03, -0.01, 0));
    made.second =
        test::renderedPlane(c.width, c.height, Eigen::Vector3d(0.03, -0.01, 0) + c.motion);
  }
  const cv::Size window(c.window, c.window);
  cv::buildOpticalFlowPyramid(made.first, made.firstLevels, window, c.maxLevel, true,
                              cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
  cv::buildOpticalFlowPyramid(made.second, made.secondLevels, window, c.maxLevel, true,
                              cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
  return made;
}

LucasKanadeSettings flowSettings(const FlowCase &c) {
  LucasKanadeSettings settings;
  settings.window = c.window;
  settings.maxLevel = c.maxLevel;
  settings.iterations = c.iterations;
  settings.epsilon = c.epsilon;
  settings.minEigenvalue = 1e-3f;
  settings.useInitialFlow = c.useInitialFlow;
  return settings;
}

TEST_P(LucasKanadeTest, SameAsTheLibraryBitForBit) {
  const FlowCase &c = GetParam();
  const FlowImages images = flowImages(c);
  const std::vector<cv::Mat> &firstLevels = images.firstLevels, &secondLevels = images.secondLevels;
  const cv::Size window(c.window, c.window);
  const std::vector<Feature::Point> previous = lucasKanadePoints(images.first);
  std::vector<cv::Point2f> from, expected;
  for (const Feature::Point &p : previous) {
    from.emplace_back(p.x, p.y);
    expected.emplace_back(p.x + c.guessOffset.x, p.y + c.guessOffset.y);
  }
  std::vector<unsigned char> expectedFound;
  cv::calcOpticalFlowPyrLK(
      firstLevels, secondLevels, from, expected, expectedFound, cv::noArray(), window, c.maxLevel,
      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, c.iterations, c.epsilon),
      c.useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, 1e-3);

  const LucasKanadeSettings settings = flowSettings(c);
  const std::pair<WindowKernel, const char *> kernels[] = {{WindowKernel::kPortable, "portable"},
                                                           {WindowKernel::kSse2, "SSE2"},
                                                           {WindowKernel::kAvx2, "AVX2"},
                                                           {WindowKernel::kFastest, "fastest"}};
  // Level 0, or every level, listed without gradients: the tracker
  // computes its windows' own.
  std::vector<cv::Mat> noLevelZeroGradients = firstLevels, noGradients = firstLevels;
  noLevelZeroGradients[1] = cv::Mat();
  for (std::size_t i = 1; i < noGradients.size(); i += 2) noGradients[i] = cv::Mat();
  const std::pair<const std::vector<cv::Mat> *, const char *> lists[] = {
      {&firstLevels, "gradient images"},
      {&noLevelZeroGradients, "level 0 without gradients"},
      {&noGradients, "no gradient images"}};
  for (const auto &[kernel, kernelName] : kernels)
    for (const auto &[levels, listName] : lists) {
      // Without AVX2 its kernel falls back to SSE2, tested already.
      if (kernel == WindowKernel::kAvx2 && !util::cpuHasAvx2()) continue;
      SCOPED_TRACE(kernelName);
      SCOPED_TRACE(listName);
      LucasKanadeTracker tracker(kernel);
      // Twice on one tracker: kept buffers and settings must not leak between calls.
      for (int call = 0; call < 2; ++call) {
        std::vector<Feature::Point> next(previous.size());
        for (std::size_t i = 0; i < previous.size(); ++i) {
          next[i] = {previous[i].x + c.guessOffset.x, previous[i].y + c.guessOffset.y};
        }
        std::vector<unsigned char> found(previous.size(), 7);
        tracker.track(*levels, secondLevels, settings, previous.data(), next.data(), found.data(),
                      previous.size());
        int tracked = 0;
        for (std::size_t i = 0; i < previous.size(); ++i) {
          ASSERT_EQ(std::memcmp(&next[i].x, &expected[i].x, sizeof(float)), 0)
              << i << " from " << describe(previous[i]) << ": x " << next[i].x << " expected "
              << expected[i].x;
          ASSERT_EQ(std::memcmp(&next[i].y, &expected[i].y, sizeof(float)), 0)
              << i << " from " << describe(previous[i]) << ": y " << next[i].y << " expected "
              << expected[i].y;
          ASSERT_EQ(found[i], expectedFound[i]) << i << " from " << describe(previous[i]);
          // Non-finite and huge points are lost, whatever the image.
          if (!(std::abs(previous[i].x) < 1e9f && std::abs(previous[i].y) < 1e9f)) {
            EXPECT_EQ(found[i], 0) << i;
          }
          tracked += found[i];
        }
        if (c.flat) {
          EXPECT_EQ(tracked, 0);
        } else {
          EXPECT_GT(tracked, static_cast<int>(previous.size()) / 3);
        }
      }
    }
}

// Points are tracked a few at a time, their iterations interleaved: each
// must get the bits of tracking it alone, whatever its neighbours do (lost
// early, stopped after fewer iterations, sharing its kept window), in any
// group, with windows sampled afresh or kept.
TEST_P(LucasKanadeTest, PointsTrackedTogetherGetTheBitsOfEachAlone) {
  const FlowCase &c = GetParam();
  const FlowImages images = flowImages(c);
  const LucasKanadeSettings settings = flowSettings(c);
  std::vector<Feature::Point> points = lucasKanadePoints(images.first);
  // The same point twice in a row, as the first and as the second of a
  // group: both take one kept window.
  for (std::size_t at : {points.size() / 3, points.size() / 3 + 3}) {
    points.insert(points.begin() + static_cast<std::ptrdiff_t>(at), points[at]);
  }
  const auto guesses = [&c](const std::vector<Feature::Point> &from) {
    std::vector<Feature::Point> next;
    for (const Feature::Point &p : from)
      next.push_back({p.x + c.guessOffset.x, p.y + c.guessOffset.y});
    return next;
  };
  for (const WindowKernel kernel :
       {WindowKernel::kPortable, WindowKernel::kSse2, WindowKernel::kFastest}) {
    SCOPED_TRACE(static_cast<int>(kernel));
    LucasKanadeTracker alone(kernel);
    std::vector<Feature::Point> expected = guesses(points);
    std::vector<unsigned char> expectedFound(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      alone.track(images.firstLevels, images.secondLevels, settings, &points[i], &expected[i],
                  &expectedFound[i], 1);
    }
    LucasKanadeTracker together(kernel);
    // All points, then all but the first (every group gets other partners),
    // each sampling its windows, keeping them, then taking them.
    for (const std::size_t skip : {0, 1}) {
      const std::vector<Feature::Point> from(points.begin() + static_cast<std::ptrdiff_t>(skip),
                                             points.end());
      for (const WindowReuse reuse :
           {WindowReuse{}, WindowReuse{11, true}, WindowReuse{11, false}}) {
        std::vector<Feature::Point> next = guesses(from);
        std::vector<unsigned char> found(from.size(), 7);
        together.track(images.firstLevels, images.secondLevels, settings, from.data(), next.data(),
                       found.data(), from.size(), reuse);
        for (std::size_t i = 0; i < from.size(); ++i) {
          ASSERT_EQ(std::memcmp(&next[i], &expected[skip + i], sizeof(Feature::Point)), 0)
              << skip + i << " from " << describe(from[i]) << ": " << describe(next[i])
              << " expected " << describe(expected[skip + i]);
          ASSERT_EQ(found[i], expectedFound[skip + i]) << skip + i;
        }
      }
    }
  }
}

const Eigen::Vector3d kSmallStep(0.012, -0.007, 0.0), kLargeStep(0.2, 0.08, 0.0);

INSTANTIATE_TEST_SUITE_P(
    Cases, LucasKanadeTest,
    ::testing::Values(
        FlowCase{"Default", 752, 480, 11, 3, 20, 0.03, false, kSmallStep, {0, 0}},
        FlowCase{"InitialFlow", 752, 480, 11, 3, 20, 0.03, true, kSmallStep, {1.5f, -0.75f}},
        FlowCase{"LargeMotionSeveralLevels", 640, 480, 11, 4, 30, 0.01, false, kLargeStep, {0, 0}},
        FlowCase{"LargeMotionWithGuess", 640, 480, 11, 3, 20, 0.03, true, kLargeStep, {40.f, 15.f}},
        FlowCase{"OneIteration", 640, 480, 11, 3, 1, 0.03, false, kSmallStep, {0, 0}},
        FlowCase{"ZeroEpsilonAllIterations", 320, 240, 11, 2, 8, 0.0, false, kSmallStep, {0, 0}},
        FlowCase{"OddSizeWindow21", 333, 197, 21, 2, 20, 0.03, false, kSmallStep, {0, 0}},
        FlowCase{"WholeBlocksWindow16", 401, 299, 16, 3, 20, 0.03, true, kSmallStep, {-2.f, 1.f}},
        FlowCase{"NarrowWindow5", 161, 121, 5, 3, 20, 0.03, false, kSmallStep, {0, 0}},
        FlowCase{
            "Window8NoPartialBlock", 203, 151, 8, 2, 20, 0.03, true, kSmallStep, {0.25f, 0.5f}},
        FlowCase{"Window9", 257, 129, 9, 3, 10, 0.03, false, kSmallStep, {0, 0}},
        FlowCase{"SmallImageFewLevels", 48, 37, 11, 3, 20, 0.03, false, kSmallStep, {0, 0}},
        FlowCase{"LevelZeroOnly", 120, 90, 7, 0, 20, 0.03, true, kSmallStep, {0.5f, 0.5f}},
        FlowCase{"Flat", 200, 150, 11, 3, 20, 0.03, false, kSmallStep, {0, 0}, true}),
    [](const ::testing::TestParamInfo<FlowCase> &info) { return info.param.name; });

// Reuse of sampled windows as two cameras use it: points followed from one
// image into a second (keeping the windows), new points the same way, then a
// mix of both, reordered, from the first image into a third. Every call must
// give the bits of a tracker that samples everything afresh.
struct ReuseCase {
  const char *name;
  int width, height, window, maxLevel;
};

class LucasKanadeReuseTest : public ::testing::TestWithParam<ReuseCase> {
 protected:
  struct Result {
    std::vector<Feature::Point> next;
    std::vector<unsigned char> found;
  };

  static std::vector<cv::Mat> pyramid(const cv::Mat &image, const ReuseCase &c) {
    std::vector<cv::Mat> levels;
    cv::buildOpticalFlowPyramid(image, levels, cv::Size(c.window, c.window), c.maxLevel, true,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    return levels;
  }

  static Result track(LucasKanadeTracker &tracker, const std::vector<cv::Mat> &from,
                      const std::vector<cv::Mat> &to, const LucasKanadeSettings &settings,
                      const std::vector<Feature::Point> &points, WindowReuse reuse = {}) {
    Result r{std::vector<Feature::Point>(points.size()),
             std::vector<unsigned char>(points.size(), 7)};
    tracker.track(from, to, settings, points.data(), r.next.data(), r.found.data(), points.size(),
                  reuse);
    return r;
  }

  static void expectSameBits(const Result &got, const Result &expected, const char *what) {
    ASSERT_EQ(got.next.size(), expected.next.size()) << what;
    EXPECT_EQ(std::memcmp(got.next.data(), expected.next.data(),
                          got.next.size() * sizeof(Feature::Point)),
              0)
        << what;
    EXPECT_EQ(got.found, expected.found) << what;
  }

  static bool sameBits(const Result &a, const Result &b) {
    return std::memcmp(a.next.data(), b.next.data(), a.next.size() * sizeof(Feature::Point)) == 0 &&
           a.found == b.found;
  }
};

TEST_P(LucasKanadeReuseTest, KeptWindowsGiveTheBitsOfFreshOnes) {
  const ReuseCase &c = GetParam();
  const Eigen::Vector3d at(0.03, -0.01, 0);
  const cv::Mat left = test::renderedPlane(c.width, c.height, at);
  const cv::Mat right = test::renderedPlane(c.width, c.height, at + Eigen::Vector3d(0.01, 0, 0));
  const cv::Mat later =
      test::renderedPlane(c.width, c.height, at + Eigen::Vector3d(0.004, 0.003, 0));
  const cv::Mat other =
      test::renderedPlane(c.width, c.height, at + Eigen::Vector3d(-0.02, 0.01, 0));
  const std::vector<cv::Mat> leftLevels = pyramid(left, c), rightLevels = pyramid(right, c),
                             laterLevels = pyramid(later, c), otherLevels = pyramid(other, c);
  std::vector<cv::Mat> leftWithoutLevelZeroGradients = leftLevels;
  leftWithoutLevelZeroGradients[1] = cv::Mat();
  // Tracks (corners, a grid, points on and past the edges, non-finite ones)
  // and new points detected later, half of them already tracked.
  const std::vector<Feature::Point> tracks = lucasKanadePoints(left);
  std::vector<Feature::Point> added;
  for (std::size_t i = 0; i < tracks.size(); i += 2) {
    added.push_back(tracks[i]);
    added.push_back({tracks[i].x + 0.37f, tracks[i].y - 1.21f});
  }
  // More than the cache keeps, so that some are sampled as without it.
  for (int k = 0; k < 1100; ++k) {
    added.push_back({static_cast<float>(k % 40) * static_cast<float>(c.width) / 40.f + 0.3f,
                     static_cast<float>(k / 40) * static_cast<float>(c.height) / 28.f + 0.6f});
  }
  std::vector<Feature::Point> survivors(tracks.rbegin(), tracks.rend());
  survivors.insert(survivors.begin() + static_cast<std::ptrdiff_t>(survivors.size() / 2),
                   added.begin(), added.end());

  LucasKanadeSettings settings;
  settings.window = c.window;
  settings.maxLevel = c.maxLevel;
  constexpr std::uint64_t kLeft = 41, kOther = 42;
  for (const WindowKernel kernel :
       {WindowKernel::kPortable, WindowKernel::kSse2, WindowKernel::kFastest}) {
    SCOPED_TRACE(static_cast<int>(kernel));
    LucasKanadeTracker fresh(kernel), reusing(kernel);
    // The first windows kept are sampled with level-0 gradients the tracker
    // computes; the calls after it take them as if from the gradient image.
    expectSameBits(
        track(reusing, leftWithoutLevelZeroGradients, rightLevels, settings, tracks, {kLeft, true}),
        track(fresh, leftLevels, rightLevels, settings, tracks), "tracks across");
    expectSameBits(track(reusing, leftLevels, rightLevels, settings, added, {kLeft, true}),
                   track(fresh, leftLevels, rightLevels, settings, added), "new points across");
    expectSameBits(track(reusing, leftLevels, laterLevels, settings, survivors, {kLeft, false}),
                   track(fresh, leftLevels, laterLevels, settings, survivors), "over time");
    // Another window size on the same pyramid finds nothing kept (its windows
    // have another size and, below 8 pixels, are filled by another kernel).
    LucasKanadeSettings other = settings;
    other.window = c.window - 2;
    expectSameBits(track(reusing, leftLevels, laterLevels, other, survivors, {kLeft, false}),
                   track(fresh, leftLevels, laterLevels, other, survivors), "other window");
    // The kept windows are what the last calls used: under the same name,
    // other pixels give the first image's results, which shows that they
    // were taken, on every level, and under another name the other pixels'.
    const Result otherResult = track(fresh, otherLevels, laterLevels, settings, survivors);
    ASSERT_FALSE(sameBits(otherResult, track(fresh, leftLevels, laterLevels, settings, survivors)));
    expectSameBits(track(reusing, otherLevels, laterLevels, settings, tracks, {kLeft, false}),
                   track(fresh, leftLevels, laterLevels, settings, tracks), "same name");
    expectSameBits(track(reusing, otherLevels, laterLevels, settings, survivors, {kOther, false}),
                   otherResult, "other name");
    expectSameBits(track(reusing, otherLevels, laterLevels, settings, survivors, {0, true}),
                   otherResult, "no name");
    // Keeping for other contents replaces the first image's windows.
    expectSameBits(track(reusing, otherLevels, rightLevels, settings, tracks, {kOther, true}),
                   track(fresh, otherLevels, rightLevels, settings, tracks), "other kept");
    expectSameBits(track(reusing, leftLevels, laterLevels, settings, survivors, {kLeft, false}),
                   track(fresh, leftLevels, laterLevels, settings, survivors), "first dropped");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LucasKanadeReuseTest,
                         ::testing::Values(ReuseCase{"Default", 752, 480, 11, 3},
                                           ReuseCase{"Window21FiveLevels", 333, 197, 21, 4},
                                           ReuseCase{"Window7Portable", 161, 121, 7, 2},
                                           ReuseCase{"Window16LevelZeroOnly", 201, 151, 16, 0}),
                         [](const ::testing::TestParamInfo<ReuseCase> &info) {
                           return info.param.name;
                         });

TEST(LucasKanadeSettingsTest, RefusesWhatTheLibraryRefuses) {
  const cv::Mat image = test::renderedPlane(64, 48);
  std::vector<cv::Mat> levels;
  cv::buildOpticalFlowPyramid(image, levels, cv::Size(11, 11), 1, true, cv::BORDER_REFLECT_101,
                              cv::BORDER_CONSTANT, true);
  std::vector<cv::Mat> imagesOnly = {levels[0]};
  std::vector<cv::Mat> otherSizeGradients = levels;
  otherSizeGradients[1] = levels[3];
  std::vector<cv::Mat> narrowBorder;
  cv::buildOpticalFlowPyramid(image, narrowBorder, cv::Size(5, 5), 1, true, cv::BORDER_REFLECT_101,
                              cv::BORDER_CONSTANT, true);
  Feature::Point point{20, 20}, next;
  unsigned char found = 0;
  LucasKanadeTracker tracker;
  struct Refused {
    const char *what;
    const std::vector<cv::Mat> *levels;
    int window, maxLevel;
  };
  for (const Refused &r :
       {Refused{"window of 2", &levels, 2, 1}, Refused{"negative level", &levels, 11, -1},
        Refused{"no gradients", &imagesOnly, 11, 1},
        Refused{"gradients of another size", &otherSizeGradients, 11, 1},
        Refused{"border narrower than the window", &narrowBorder, 11, 1}}) {
    LucasKanadeSettings settings;
    settings.window = r.window;
    settings.maxLevel = r.maxLevel;
    EXPECT_THROW(tracker.track(*r.levels, *r.levels, settings, &point, &next, &found, 1),
                 std::invalid_argument)
        << r.what;
  }
}

}  // namespace
}  // namespace tracker
