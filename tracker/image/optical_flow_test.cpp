#include "tracker/image/optical_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "tracker/image/image_pyramid.h"

namespace tracker {
namespace {

using testing_support::cameraPose;

constexpr int kFlowWidth = 640, kFlowHeight = 480;

class OpticalFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = testing_support::makePlaneViewScene();
    renderer_ = new testing_support::Renderer(scene_);
    camera_ = Camera::build(testing_support::pinholeDefinition(kFlowWidth, kFlowHeight), kFlowWidth,
                            kFlowHeight);
  }
  static void TearDownTestSuite() { delete renderer_; }

  cv::Mat render(const Eigen::Matrix4d &pose) const {
    testing_support::RenderOptions options;
    options.supersampling = 2;
    return renderer_->render(*camera_, pose, options).image;
  }

  std::vector<Feature::Point> corners(const cv::Mat &image, int count = 200) const {
    std::vector<cv::Point2f> found;
    cv::goodFeaturesToTrack(image, found, count, 0.01, 15);
    std::vector<Feature::Point> points;
    for (const auto &p : found) points.push_back({p.x, p.y});
    return points;
  }

  // Tracks `previous` from the image at `fromPose` to the image at `toPose`
  // and compares with the true transfer of each point over the plane.
  void expectAccurate(const Eigen::Matrix4d &fromPose, const Eigen::Matrix4d &toPose,
                      double maxMedianError, double maxError) {
    auto factory = ImagePyramid::Factory::build(parameters_.tracker);
    auto flow = OpticalFlow::build(parameters_.tracker);
    const cv::Mat first = render(fromPose), second = render(toPose);
    auto firstPyramid = factory->fromMat(first), secondPyramid = factory->fromMat(second);
    const std::vector<Feature::Point> previous = corners(first);
    ASSERT_GT(previous.size(), 100u);
    std::vector<Feature::Point> next;
    std::vector<int> statuses;
    flow->track(*firstPyramid, *secondPyramid, previous, next, statuses, false, 0);
    ASSERT_EQ(next.size(), previous.size());
    ASSERT_EQ(statuses.size(), previous.size());
    std::vector<double> errors;
    for (size_t i = 0; i < previous.size(); ++i) {
      Eigen::Vector2d truth;
      ASSERT_TRUE(testing_support::transferPixel(*scene_, *camera_, fromPose, *camera_, toPose,
                                                 Eigen::Vector2d(previous[i].x, previous[i].y),
                                                 truth));
      const bool insideWithMargin = truth.x() > 20 && truth.x() < kFlowWidth - 20 &&
                                    truth.y() > 20 && truth.y() < kFlowHeight - 20;
      if (!insideWithMargin) continue;
      EXPECT_EQ(statuses[i], static_cast<int>(TrackStatus::TRACKED)) << i;
      errors.push_back((truth - Eigen::Vector2d(next[i].x, next[i].y)).norm());
    }
    ASSERT_GT(errors.size(), 80u);
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() / 2], maxMedianError);
    EXPECT_LT(errors[errors.size() * 95 / 100], maxError);
  }

  odometry::Parameters parameters_;
  static std::shared_ptr<const testing_support::Scene> scene_;
  static testing_support::Renderer *renderer_;
  static std::shared_ptr<const Camera> camera_;
};

std::shared_ptr<const testing_support::Scene> OpticalFlowTest::scene_;
testing_support::Renderer *OpticalFlowTest::renderer_ = nullptr;
std::shared_ptr<const Camera> OpticalFlowTest::camera_;

TEST_F(OpticalFlowTest, RecoversASubPixelShift) {
  // A sideways step of the camera over a fronto-parallel plane shifts the
  // whole image by the same sub-pixel amount (f x / z, a few pixels).
  expectAccurate(Eigen::Matrix4d::Identity(),
                 cameraPose(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0173, -0.0089, 0.0)), 0.05,
                 0.15);
}

TEST_F(OpticalFlowTest, RecoversAKnownCameraMotion) {
  // Rotation about all three axes, forward motion and a sideways step: a
  // non-uniform flow field of up to about 15 pixels.
  expectAccurate(Eigen::Matrix4d::Identity(),
                 cameraPose(Eigen::Vector3d(0.01, -0.015, 0.02), Eigen::Vector3d(0.03, 0.01, 0.04)),
                 0.1, 0.3);
}

TEST_F(OpticalFlowTest, SameAsTheLibraryOnWholeGradientPyramids) {
  // The pyramids compute gradients only where the flow reads them; the
  // library's own pyramids compute them everywhere. The flow must not see
  // the difference: every position and status equal, to the last bit, for
  // points inside, at the edges and outside the image, with and without
  // initial guesses, over two calls from the same pyramid.
  const Eigen::Matrix4d moved =
      cameraPose(Eigen::Vector3d(0.01, -0.015, 0.02), Eigen::Vector3d(0.03, 0.01, 0.04));
  const cv::Mat first = render(Eigen::Matrix4d::Identity()), second = render(moved);
  const odometry::TrackerParameters &p = parameters_.tracker;
  std::vector<Feature::Point> previous = corners(first);
  const float w = kFlowWidth, h = kFlowHeight;
  const std::vector<Feature::Point> edges = {
      {0, 0},   {0.4f, 7.5f}, {w - 1, 3},   {w - 0.5f, h / 2}, {5, h - 1}, {w - 2.3f, h - 1.7f},
      {-3, 40}, {w + 4, 100}, {200, -12.5f}};
  previous.insert(previous.end(), edges.begin(), edges.end());
  std::vector<Feature::Point> guesses;
  for (const Feature::Point &q : previous) guesses.push_back({q.x + 1.5f, q.y - 0.75f});

  std::vector<cv::Mat> firstLevels, secondLevels;
  const cv::Size window(p.opticalFlowWindow, p.opticalFlowWindow);
  cv::buildOpticalFlowPyramid(first, firstLevels, window, p.pyramidLevels, true,
                              cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
  cv::buildOpticalFlowPyramid(second, secondLevels, window, p.pyramidLevels, true,
                              cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                  p.opticalFlowIterations, p.opticalFlowEpsilon);

  auto factory = ImagePyramid::Factory::build(p);
  auto flow = OpticalFlow::build(p);
  auto a = factory->fromMat(first), b = factory->fromMat(second);
  for (const bool useGuesses : {false, true}) {
    std::vector<cv::Point2f> from, expected;
    for (const Feature::Point &q : previous) from.emplace_back(q.x, q.y);
    for (const Feature::Point &q : guesses) expected.emplace_back(q.x, q.y);
    std::vector<unsigned char> found;
    cv::calcOpticalFlowPyrLK(
        firstLevels, secondLevels, from, expected, found, cv::noArray(), window, p.pyramidLevels,
        criteria, useGuesses ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, p.opticalFlowMinEigenvalue);
    std::vector<Feature::Point> next = guesses;
    std::vector<int> statuses;
    flow->track(*a, *b, previous, next, statuses, useGuesses, 0);
    ASSERT_EQ(next.size(), previous.size());
    int tracked = 0;
    for (std::size_t i = 0; i < previous.size(); ++i) {
      EXPECT_EQ(next[i].x, expected[i].x) << i;
      EXPECT_EQ(next[i].y, expected[i].y) << i;
      const bool inside = next[i].x >= 0 && next[i].x < w && next[i].y >= 0 && next[i].y < h;
      const TrackStatus status = !inside    ? TrackStatus::FLOW_RANGE
                                 : found[i] ? TrackStatus::TRACKED
                                            : TrackStatus::FLOW;
      EXPECT_EQ(statuses[i], static_cast<int>(status)) << i;
      tracked += statuses[i] == static_cast<int>(TrackStatus::TRACKED);
    }
    EXPECT_GT(tracked, 150);
  }
}

TEST_F(OpticalFlowTest, PointsLeavingTheImageGetFlowRange) {
  const cv::Mat first = render(Eigen::Matrix4d::Identity());
  // The camera moves right, so the image content moves left by about 25 pixels.
  const Eigen::Matrix4d moved = cameraPose(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.12, 0, 0));
  const cv::Mat second = render(moved);
  auto factory = ImagePyramid::Factory::build(parameters_.tracker);
  auto flow = OpticalFlow::build(parameters_.tracker);
  auto a = factory->fromMat(first), b = factory->fromMat(second);
  std::vector<Feature::Point> previous;
  for (const Feature::Point &p : corners(first, 1000)) {
    if (p.x < 60) previous.push_back(p);
  }
  ASSERT_GT(previous.size(), 10u);
  std::vector<Feature::Point> next;
  std::vector<int> statuses;
  flow->track(*a, *b, previous, next, statuses, false, 0);
  // The flow cannot know that a point left; the status says where the
  // tracked position ended: outside the image always means "flow range".
  int leaving = 0, outside = 0;
  for (size_t i = 0; i < previous.size(); ++i) {
    Eigen::Vector2d truth;
    ASSERT_TRUE(testing_support::transferPixel(
        *scene_, *camera_, Eigen::Matrix4d::Identity(), *camera_, moved,
        Eigen::Vector2d(previous[i].x, previous[i].y), truth));
    if (truth.x() < -5) ++leaving;
    const bool inside =
        next[i].x >= 0 && next[i].x < kFlowWidth && next[i].y >= 0 && next[i].y < kFlowHeight;
    if (!inside) {
      ++outside;
      EXPECT_EQ(statuses[i], static_cast<int>(TrackStatus::FLOW_RANGE));
    } else {
      EXPECT_NE(statuses[i], static_cast<int>(TrackStatus::FLOW_RANGE));
    }
  }
  EXPECT_GT(outside, 3);
  EXPECT_GT(leaving, outside / 2);
}

TEST_F(OpticalFlowTest, RangeTestAtTheImageBorder) {
  // On a flat image nothing is found and the positions stay at the guesses;
  // a position outside the image turns "flow" into "flow range".
  const cv::Mat flat(kFlowHeight, kFlowWidth, CV_8UC1, cv::Scalar(90));
  auto factory = ImagePyramid::Factory::build(parameters_.tracker);
  auto flow = OpticalFlow::build(parameters_.tracker);
  auto a = factory->fromMat(flat), b = factory->fromMat(flat);
  const std::vector<Feature::Point> previous = {{100, 100}, {200, 200}, {300, 300}, {50, 60}};
  std::vector<Feature::Point> next = {{kFlowWidth, 100},
                                      {kFlowWidth - 0.01f, 200},
                                      {300, static_cast<float>(kFlowHeight)},
                                      {-0.001f, 60}};
  std::vector<int> statuses;
  flow->track(*a, *b, previous, next, statuses, true, 0);
  EXPECT_EQ(statuses, (std::vector<int>{5, 3, 5, 5}));

  std::vector<Feature::Point> empty, out = {{1, 1}};
  flow->track(*a, *b, empty, out, statuses, false, 0);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(statuses.empty());
}

TEST_F(OpticalFlowTest, NonFinitePointsAndGuessesAreNotFound) {
  // A non-finite point or guess has no position to report: "flow", never
  // "tracked" nor "flow range", and the other points are tracked as alone.
  const Eigen::Matrix4d moved = cameraPose(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.01, 0, 0));
  const cv::Mat first = render(Eigen::Matrix4d::Identity()), second = render(moved);
  auto factory = ImagePyramid::Factory::build(parameters_.tracker);
  auto flow = OpticalFlow::build(parameters_.tracker);
  auto a = factory->fromMat(first), b = factory->fromMat(second);
  const Feature::Point corner = corners(first, 1).at(0);
  std::vector<Feature::Point> alone = {corner};
  std::vector<int> statuses;
  flow->track(*a, *b, {corner}, alone, statuses, true, 0);
  ASSERT_EQ(statuses, std::vector<int>{static_cast<int>(TrackStatus::TRACKED)});

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Feature::Point> previous = {{nan, 100}, corner, {100, inf}, corner, {1e30f, 5}};
  std::vector<Feature::Point> next = {{100, 100}, corner, {100, 100}, {corner.x, nan}, {5, 5}};
  flow->track(*a, *b, previous, next, statuses, true, 0);
  const int kFlow = static_cast<int>(TrackStatus::FLOW);
  EXPECT_EQ(statuses,
            (std::vector<int>{kFlow, static_cast<int>(TrackStatus::TRACKED), kFlow, kFlow, kFlow}));
  EXPECT_EQ(next[1].x, alone[0].x);
  EXPECT_EQ(next[1].y, alone[0].y);
  // Without guesses the non-finite points stay where they were: still not found.
  flow->track(*a, *b, previous, next, statuses, false, 0);
  EXPECT_EQ(statuses[0], kFlow);
  EXPECT_EQ(statuses[2], kFlow);
}

TEST_F(OpticalFlowTest, InitialFlowAndIterationOverride) {
  const Eigen::Matrix4d moved = cameraPose(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.3, 0, 0));
  const cv::Mat first = render(Eigen::Matrix4d::Identity()), second = render(moved);
  auto factory = ImagePyramid::Factory::build(parameters_.tracker);
  parameters_.tracker.opticalFlowEpsilon = 0.0;  // run every allowed iteration
  auto flow = OpticalFlow::build(parameters_.tracker);
  auto a = factory->fromMat(first), b = factory->fromMat(second);
  std::vector<Feature::Point> previous;
  for (const Feature::Point &p : corners(first)) {
    if (p.x > 150) previous.push_back(p);
  }
  std::vector<Eigen::Vector2d> truth(previous.size());
  std::vector<Feature::Point> guesses(previous.size());
  for (size_t i = 0; i < previous.size(); ++i) {
    ASSERT_TRUE(testing_support::transferPixel(
        *scene_, *camera_, Eigen::Matrix4d::Identity(), *camera_, moved,
        Eigen::Vector2d(previous[i].x, previous[i].y), truth[i]));
    guesses[i] = {static_cast<float>(truth[i].x() + 2.5), static_cast<float>(truth[i].y() - 2.0)};
  }
  auto meanError = [&](const std::vector<Feature::Point> &next) {
    double sum = 0;
    for (size_t i = 0; i < next.size(); ++i) {
      sum += (truth[i] - Eigen::Vector2d(next[i].x, next[i].y)).norm();
    }
    return sum / next.size();
  };
  std::vector<int> statuses;
  // The shift (about 63 pixels) is beyond what three levels can capture alone;
  // with good starting guesses the flow locks on.
  std::vector<Feature::Point> withGuess = guesses;
  flow->track(*a, *b, previous, withGuess, statuses, true, 0);
  EXPECT_LT(meanError(withGuess), 0.1);
  std::vector<Feature::Point> ignored = guesses;
  flow->track(*a, *b, previous, ignored, statuses, false, 0);
  EXPECT_GT(meanError(ignored), 1.0);

  // One iteration per level gives other positions than twenty; a following
  // call without override uses the parameter (20) again.
  std::vector<Feature::Point> once = guesses, again = guesses, full = guesses;
  flow->track(*a, *b, previous, once, statuses, true, 1);
  flow->track(*a, *b, previous, again, statuses, true, 0);
  flow->track(*a, *b, previous, full, statuses, true, 20);
  double largestChange = 0;
  for (size_t i = 0; i < once.size(); ++i) {
    largestChange = std::max<double>(largestChange, std::abs(once[i].x - again[i].x));
  }
  EXPECT_GT(largestChange, 0.01);
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].x, full[i].x);
    EXPECT_EQ(again[i].y, full[i].y);
  }
}

TEST_F(OpticalFlowTest, KeptWindowsNeverOutliveThePyramidsContents) {
  // As two cameras use it: the left image's windows are kept while its points
  // are followed into the right image, then reused by flow from it into the
  // next left image. Pyramids come from a pool and are rebuilt in place: a
  // rebuilt pyramid at the same address with other pixels must get nothing
  // of what was kept.
  const Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  const cv::Mat left = render(Eigen::Matrix4d::Identity());
  const cv::Mat right = render(cameraPose(origin, Eigen::Vector3d(0.05, 0, 0)));
  const cv::Mat later = render(cameraPose(origin, Eigen::Vector3d(0.01, 0.005, 0)));
  const cv::Mat moved = render(cameraPose(origin, Eigen::Vector3d(-0.03, 0.01, 0)));
  auto factory = ImagePyramid::Factory::build(parameters_.tracker);
  auto flow = OpticalFlow::build(parameters_.tracker);
  auto fresh = [&](ImagePyramid &from, ImagePyramid &to, const std::vector<Feature::Point> &points,
                   std::vector<int> &statuses) {
    std::vector<Feature::Point> next;
    OpticalFlow::build(parameters_.tracker)->track(from, to, points, next, statuses, false, 0);
    return next;
  };
  auto expectSame = [](const std::vector<Feature::Point> &a, const std::vector<int> &aStatuses,
                       const std::vector<Feature::Point> &b, const std::vector<int> &bStatuses,
                       const char *what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(Feature::Point)), 0) << what;
    EXPECT_EQ(aStatuses, bStatuses) << what;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Feature::Point> points = corners(left);
  for (const Feature::Point &p : std::vector<Feature::Point>{
           {0, 0}, {639.9f, 479.9f}, {-3.5f, 200}, {320, 485}, {nan, 10}, {inf, 5}}) {
    points.push_back(p);
  }
  auto rightPyramid = factory->fromMat(right), laterPyramid = factory->fromMat(later);
  std::vector<Feature::Point> next, expected;
  std::vector<int> statuses, expectedStatuses;
  const ImagePyramid *address = nullptr;
  std::uint64_t generation = 0;
  {
    auto leftPyramid = factory->fromMat(left);
    address = leftPyramid.get();
    generation = leftPyramid->generation();
    flow->keepWindowsOf(*leftPyramid);
    flow->track(*leftPyramid, *rightPyramid, points, next, statuses, false, 0);
    expected = fresh(*leftPyramid, *rightPyramid, points, expectedStatuses);
    expectSame(next, statuses, expected, expectedStatuses, "across");
    std::reverse(points.begin(), points.end());
    flow->track(*leftPyramid, *laterPyramid, points, next, statuses, false, 0);
    expected = fresh(*leftPyramid, *laterPyramid, points, expectedStatuses);
    expectSame(next, statuses, expected, expectedStatuses, "over time");
  }
  // Back in the pool, then rebuilt from other pixels (the pool hands its
  // elements out in turn: the others are held until it comes round).
  std::vector<std::shared_ptr<ImagePyramid>> held;
  std::shared_ptr<ImagePyramid> rebuilt = factory->fromMat(moved);
  while (rebuilt.get() != address && held.size() < 100) {
    held.push_back(rebuilt);
    rebuilt = factory->fromMat(moved);
  }
  ASSERT_EQ(rebuilt.get(), address);
  EXPECT_NE(rebuilt->generation(), generation);
  flow->track(*rebuilt, *laterPyramid, points, next, statuses, false, 0);
  expected = fresh(*rebuilt, *laterPyramid, points, expectedStatuses);
  expectSame(next, statuses, expected, expectedStatuses, "rebuilt");
}

}  // namespace
}  // namespace tracker
