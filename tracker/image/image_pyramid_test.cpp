#include "tracker/image/image_pyramid.h"

#include <gtest/gtest.h>

#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <stdexcept>
#include <utility>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using testing_support::cameraPose;

cv::Mat renderPlane(const Eigen::Vector3d &position = Eigen::Vector3d::Zero()) {
  static const auto scene = testing_support::makePlaneViewScene();
  static const testing_support::Renderer renderer(scene);
  static const std::shared_ptr<const Camera> camera =
      Camera::build(testing_support::pinholeDefinition(320, 240), 320, 240);
  return renderer.render(*camera, cameraPose(Eigen::Vector3d::Zero(), position)).image;
}

TEST(ImagePyramid, LevelsAndDerivatives) {
  odometry::Parameters parameters;
  const cv::Mat image = renderPlane();
  {
    auto factory = ImagePyramid::Factory::build(parameters.tracker);
    auto pyramid = factory->fromMat(image);
    const std::vector<cv::Mat> &levels = pyramid->levels();
    ASSERT_EQ(levels.size(), 8u);  // levels 0..3, each followed by its derivative
    for (int level = 0; level < 4; ++level) {
      EXPECT_EQ(levels[2 * level].type(), CV_8UC1);
      EXPECT_EQ(levels[2 * level + 1].type(), CV_16SC2);
      EXPECT_EQ(levels[2 * level].cols, (320 + (1 << level) - 1) >> level);
      EXPECT_EQ(levels[2 * level + 1].size(), levels[2 * level].size());
    }
    EXPECT_EQ(cv::norm(levels[0], image, cv::NORM_INF), 0.0);
    // The derivative image is the Scharr gradient: check it against a direct one.
    cv::Mat dx;
    cv::Scharr(image, dx, CV_16S, 1, 0);
    std::vector<cv::Mat> channels;
    cv::split(levels[1], channels);
    const cv::Rect inner(2, 2, image.cols - 4, image.rows - 4);
    EXPECT_EQ(cv::norm(channels[0](inner), dx(inner), cv::NORM_INF), 0.0);
  }
  parameters.tracker.pyramidLevels = 0;
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  EXPECT_EQ(factory->fromMat(image)->levels().size(), 2u);
  auto bitmap = util::Bitmap::createLike(image);
  image.copyTo(bitmap->getMat());
  EXPECT_EQ(factory->fromBitmap(*bitmap)->levels().size(), 2u);
}

TEST(ImagePyramid, GradientsComputedOnDemandEqualTheLibraryPyramid) {
  // Whole bordered buffers are compared, border included, at an odd size.
  odometry::Parameters parameters;
  const cv::Mat image = renderPlane(Eigen::Vector3d(0.05, -0.02, 0))(cv::Rect(3, 5, 301, 227));
  const int border = parameters.tracker.opticalFlowWindow;
  std::vector<cv::Mat> expected;
  cv::buildOpticalFlowPyramid(image, expected, cv::Size(border, border),
                              parameters.tracker.pyramidLevels, true, cv::BORDER_REFLECT_101,
                              cv::BORDER_CONSTANT, true);
  const auto whole = [border](cv::Mat level) {
    return level.adjustROI(border, border, border, border);
  };
  const auto same = [&](const cv::Mat &got, std::size_t i) {
    return got.type() == expected[i].type() &&
           cv::norm(whole(got), whole(expected[i]), cv::NORM_INF) == 0.0;
  };
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  // The second round reuses the pooled pyramid's buffers.
  for (int round = 0; round < 2; ++round) {
    auto pyramid = factory->fromMat(image);
    const std::vector<cv::Mat> &partial = pyramid->partialLevels();
    ASSERT_EQ(partial.size(), expected.size());
    // Right away: every level image and the coarsest gradients; the other
    // gradient entries already have their shape.
    for (std::size_t i = 0; i < partial.size(); i += 2) EXPECT_TRUE(same(partial[i], i)) << i;
    EXPECT_TRUE(same(partial.back(), partial.size() - 1));
    for (std::size_t i = 1; i < partial.size(); i += 2) {
      EXPECT_EQ(partial[i].type(), CV_16SC2);
      EXPECT_EQ(partial[i].size(), expected[i].size());
    }
    // Flow from the pyramid: level 1's gradients computed, level 0 listed
    // without any (the flow computes its windows' own).
    const std::vector<cv::Mat> &flow = pyramid->flowLevels(1);
    ASSERT_EQ(flow.size(), partial.size());
    EXPECT_TRUE(flow[1].empty());
    EXPECT_EQ(flow[0].data, partial[0].data);
    for (std::size_t i = 2; i < flow.size(); ++i) EXPECT_EQ(flow[i].data, partial[i].data) << i;
    EXPECT_TRUE(same(partial[3], 3));
    const std::vector<cv::Mat> &levels = pyramid->levels();
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_TRUE(same(levels[i], i)) << i;
  }
}

TEST(ImagePyramid, PooledPyramidsAreDistinctAndReused) {
  odometry::Parameters parameters;
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  const cv::Mat a = renderPlane(), b = renderPlane(Eigen::Vector3d(0.1, 0, 0));
  auto first = factory->fromMat(a);
  auto second = factory->fromMat(b);
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(first->levels()[0].data, second->levels()[0].data);
  EXPECT_GT(cv::norm(first->levels()[0], second->levels()[0], cv::NORM_L1), 0.0);
  ImagePyramid *released = second.get();
  second.reset();
  // Released pyramids go back to the pool and are handed out again in turn.
  bool reused = false;
  for (int i = 0; i < 6 && !reused; ++i) reused = factory->fromMat(b).get() == released;
  EXPECT_TRUE(reused);
}

// Flow reads gradients across the border as zero. The border is zeroed only
// when a level's buffer or its place in it changes, so a pooled pyramid is
// rebuilt through sizes and windows that keep, grow, shrink and re-place its
// buffers (64x48 with window 11 and 60x44 with window 13 share one buffer
// size): each time every gradient border must still be zero.
TEST(ImagePyramid, ReusedPyramidKeepsGradientBordersZero) {
  odometry::Parameters parameters;
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  struct Case {
    int cols, rows, window;
  };
  const Case cases[] = {{64, 48, 11},   {60, 44, 13},  {64, 48, 11}, {64, 48, 11}, {301, 227, 11},
                        {320, 240, 11}, {301, 227, 9}, {64, 48, 11}, {60, 44, 13}};
  const auto borderIsZero = [](const cv::Mat &gradients, int border) {
    cv::Mat whole = gradients;
    whole.adjustROI(border, border, border, border);
    cv::Mat copy = whole.clone();
    copy(cv::Rect(border, border, gradients.cols, gradients.rows)).setTo(cv::Scalar::all(0));
    return cv::countNonZero(copy.reshape(1)) == 0;
  };
  const auto check = [&](ImagePyramid &pyramid, const Case &c) {
    const std::vector<cv::Mat> &partial = pyramid.partialLevels();
    for (std::size_t i = 1; i < partial.size(); i += 2) {
      EXPECT_TRUE(borderIsZero(partial[i], c.window)) << c.cols << "x" << c.rows << " " << i;
    }
    const std::vector<cv::Mat> &levels = pyramid.levels();
    for (std::size_t i = 1; i < levels.size(); i += 2) {
      EXPECT_TRUE(borderIsZero(levels[i], c.window)) << c.cols << "x" << c.rows << " " << i;
    }
  };
  cv::RNG rng(12);
  const ImagePyramid *followed = nullptr;
  for (const Case &c : cases) {
    parameters.tracker.opticalFlowWindow = c.window;
    // Noise: every gradient is far from zero, so any of it left in a border shows.
    cv::Mat image(c.rows, c.cols, CV_8UC1);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    // The pool hands its pyramids out in turn: build until the followed one
    // comes round (each build on the way is checked too).
    bool reached = false;
    for (int attempt = 0; attempt < 20 && !reached; ++attempt) {
      auto pyramid = factory->fromMat(image);
      if (!followed) followed = pyramid.get();
      reached = pyramid.get() == followed;
      check(*pyramid, c);
    }
    ASSERT_TRUE(reached) << c.cols << "x" << c.rows;
  }
}

// A pooled pyramid whose level 0 last showed a caller's image in place (a
// region with room for the border around it) builds a later input of the same
// size into a buffer of its own, never into that caller's pixels.
TEST(ImagePyramid, ReusedPyramidLeavesAnEarlierCallersImageAlone) {
  odometry::Parameters parameters;
  const int border = parameters.tracker.opticalFlowWindow;
  const cv::Mat plain = renderPlane(Eigen::Vector3d(0.1, 0, 0));
  cv::Mat large;
  cv::copyMakeBorder(renderPlane(), large, border, border, border, border, cv::BORDER_REFLECT_101);
  const cv::Mat framed = large(cv::Rect(border, border, plain.cols, plain.rows));
  const cv::Mat before = large.clone();

  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  ImagePyramid *first = nullptr;
  {
    auto pyramid = factory->fromMat(framed);
    ASSERT_EQ(pyramid->levels()[0].data, framed.data);
    first = pyramid.get();
  }
  bool reused = false;
  for (int i = 0; i < 8 && !reused; ++i) {
    auto pyramid = factory->fromMat(plain);
    reused = pyramid.get() == first;
    if (reused) {
      EXPECT_EQ(cv::norm(pyramid->levels()[0], plain, cv::NORM_INF), 0.0);
    }
  }
  ASSERT_TRUE(reused);
  EXPECT_EQ(cv::norm(large, before, cv::NORM_INF), 0.0);
}

// Images and settings the pyramid cannot be built from are refused with an
// exception, as the library's builder refused them, not by stopping the
// process.
TEST(ImagePyramid, RefusesUnusableImagesAndSettings) {
  odometry::Parameters parameters;
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  EXPECT_THROW(factory->fromMat(cv::Mat()), std::invalid_argument);
  EXPECT_THROW(factory->fromMat(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(7))),
               std::invalid_argument);
  EXPECT_THROW(factory->fromMat(cv::Mat(48, 64, CV_16UC1, cv::Scalar::all(7))),
               std::invalid_argument);
  for (const auto &[window, levels] :
       {std::pair{2, 3}, std::pair{0, 3}, std::pair{-5, 3}, std::pair{21, -1},
        std::pair{1 << 30, 3}, std::pair{std::numeric_limits<int>::max(), 3}}) {
    odometry::Parameters bad;
    bad.tracker.opticalFlowWindow = window;
    bad.tracker.pyramidLevels = levels;
    auto badFactory = ImagePyramid::Factory::build(bad.tracker);
    EXPECT_THROW(badFactory->fromMat(renderPlane()), std::invalid_argument)
        << window << " " << levels;
  }
  // A level count beyond what any image can have gives the levels the image
  // has, instead of sizing the level list by the setting.
  odometry::Parameters deep, deepest;
  deep.tracker.pyramidLevels = 31;
  deepest.tracker.pyramidLevels = std::numeric_limits<int>::max();
  EXPECT_EQ(ImagePyramid::Factory::build(deepest.tracker)->fromMat(renderPlane())->levels().size(),
            ImagePyramid::Factory::build(deep.tracker)->fromMat(renderPlane())->levels().size());
  // A tiny image still makes its level 0.
  EXPECT_EQ(factory->fromMat(cv::Mat(3, 2, CV_8UC1, cv::Scalar::all(7)))->levels().size(), 2u);
}

TEST(ImagePyramidDeathTest, PoolCapacityAndUnsupportedOperations) {
  odometry::Parameters parameters;
  parameters.tracker.pyramidLevels = 0;
  const cv::Mat image(32, 32, CV_8UC1, cv::Scalar(9));
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  std::vector<std::shared_ptr<ImagePyramid>> held;
  for (int i = 0; i < 100; ++i) held.push_back(factory->fromMat(image));
  EXPECT_DEATH(factory->fromMat(image),
               "Orvandel ERROR: Allocator `CPU image pyramid` reached max capacity: 100.");
  EXPECT_DEATH(held[0]->uploadToAccelerator(), "Orvandel ERROR: TODO");
  EXPECT_DEATH(held[0]->downloadFromAccelerator(), "Orvandel ERROR: TODO");
}

TEST(ImagePyramid, ColorImageLayout) {
  odometry::Parameters parameters;
  auto factory = ImagePyramid::Factory::build(parameters.tracker);
  const cv::Mat image = renderPlane();
  auto pyramid = factory->fromMat(image);
  cv::Mat output(260, 330, CV_8UC4, cv::Scalar::all(33));
  factory->toColorImage(*pyramid, output);
  const std::vector<cv::Mat> &levels = pyramid->levels();
  // The smallest level sits over the top-left corner.
  const cv::Mat &smallest = levels[6];
  EXPECT_EQ(output.at<cv::Vec4b>(0, 0),
            cv::Vec4b(smallest.at<uint8_t>(0, 0), smallest.at<uint8_t>(0, 0),
                      smallest.at<uint8_t>(0, 0), 255));
  // Level 0 is visible right of level 1's area.
  const uint8_t grey = image.at<uint8_t>(100, 200);
  EXPECT_EQ(output.at<cv::Vec4b>(100, 200), cv::Vec4b(grey, grey, grey, 255));
  // The level-1 derivative is flush with the bottom of level 0's area.
  const cv::Mat &derivative = levels[3];
  const int row = 240 - derivative.rows + 10, column = 20;
  const cv::Vec2s d = derivative.at<cv::Vec2s>(10, column);
  EXPECT_EQ(output.at<cv::Vec4b>(row, column),
            cv::Vec4b(127, cv::saturate_cast<uint8_t>(d[0] * 0.09375 + 127),
                      cv::saturate_cast<uint8_t>(d[1] * 0.09375 + 127), 255));
  // Outside level 0's area everything is cleared.
  EXPECT_EQ(output.at<cv::Vec4b>(250, 325), cv::Vec4b(0, 0, 0, 0));
}

// A bright square with its corner at a sub-pixel position, drawn with
// anti-aliased edges by supersampling.
cv::Mat cornerImage(double cornerX, double cornerY) {
  const int scale = 16;
  cv::Mat big(96 * scale, 128 * scale, CV_8UC1, cv::Scalar(40));
  cv::rectangle(big,
                cv::Point(static_cast<int>((cornerX + 0.5) * scale),
                          static_cast<int>((cornerY + 0.5) * scale)),
                cv::Point(big.cols, big.rows), cv::Scalar(220), cv::FILLED);
  cv::Mat small;
  cv::resize(big, small, cv::Size(128, 96), 0, 0, cv::INTER_AREA);
  return small;
}

TEST(SubPixelAdjuster, RefinesCornersAndKeepsPointsInside) {
  odometry::Parameters parameters;
  auto adjuster = SubPixelAdjuster::build(parameters.tracker);
  std::vector<Feature::Point> none;
  adjuster->adjust(cornerImage(60, 40), none);
  EXPECT_TRUE(none.empty());

  const cv::Mat image = cornerImage(60.3125, 40.6875);
  std::vector<Feature::Point> points = {{61.f, 41.f}, {59.f, 40.f}};
  adjuster->adjust(image, points);
  for (const Feature::Point &p : points) {
    EXPECT_NEAR(p.x, 60.3125, 0.2);
    EXPECT_NEAR(p.y, 40.6875, 0.2);
  }
}

// Bright polygons on a dark ground with edges anti-aliased by supersampling;
// vertices in pixel coordinates, pixel centres at whole coordinates.
cv::Mat polygonsImage(const std::vector<std::vector<cv::Point2d>> &polygons) {
  const int scale = 16;
  cv::Mat big(120 * scale, 160 * scale, CV_8UC1, cv::Scalar(40));
  for (const auto &polygon : polygons) {
    std::vector<cv::Point> scaled;
    for (const cv::Point2d &p : polygon) {
      scaled.emplace_back(static_cast<int>(std::lround((p.x + 0.5) * scale)),
                          static_cast<int>(std::lround((p.y + 0.5) * scale)));
    }
    cv::fillPoly(big, std::vector<std::vector<cv::Point>>{scaled}, cv::Scalar(220));
  }
  cv::Mat small;
  cv::resize(big, small, cv::Size(160, 120), 0, 0, cv::INTER_AREA);
  return small;
}

std::vector<cv::Point2d> box(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Points whose refinement leaves the image, past each of its four borders,
// come back exactly where they were; the points between them in the same call
// keep exactly what the refinement gave them.
TEST(SubPixelAdjuster, PointsRefinedOutsideTheImageRevert) {
  odometry::Parameters parameters;
  auto adjuster = SubPixelAdjuster::build(parameters.tracker);
  // Wedges whose tips lie just beyond the left, top, right and bottom
  // borders: their two edges meet outside, where the refinement heads. And
  // two corners inside.
  const cv::Mat image = polygonsImage({{{-2.5, 70.0}, {25.0, 58.0}, {25.0, 82.0}},
                                       {{70.0, -2.5}, {82.0, 25.0}, {58.0, 25.0}},
                                       {{162.5, 40.0}, {135.0, 52.0}, {135.0, 28.0}},
                                       {{110.0, 122.5}, {98.0, 95.0}, {122.0, 95.0}},
                                       box(30.3125, 30.6875, 55.0, 55.0),
                                       box(60.25, 80.75, 80.0, 100.0)});
  const std::vector<Feature::Point> start = {{1.5f, 70.5f},   {31.f, 31.f}, {70.5f, 1.5f},
                                             {158.5f, 40.5f}, {60.f, 81.f}, {110.5f, 118.5f},
                                             {29.5f, 30.f}};
  // What the refinement alone gives, outside the image or not.
  cv::Mat raw(static_cast<int>(start.size()), 1, CV_32FC2);
  for (std::size_t i = 0; i < start.size(); ++i) {
    raw.at<cv::Point2f>(static_cast<int>(i)) = {start[i].x, start[i].y};
  }
  cv::cornerSubPix(image, raw, cv::Size(7, 7), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.03));
  const std::vector<bool> leaves = {true, false, true, true, false, true, false};
  for (std::size_t i = 0; i < start.size(); ++i) {
    const cv::Point2f p = raw.at<cv::Point2f>(static_cast<int>(i));
    const bool outside = !(p.x >= 0 && p.x < image.cols && p.y >= 0 && p.y < image.rows);
    ASSERT_EQ(outside, leaves[i]) << "point " << i << " refined to " << p;
  }

  std::vector<Feature::Point> points = start;
  adjuster->adjust(image, points);
  for (std::size_t i = 0; i < start.size(); ++i) {
    SCOPED_TRACE(i);
    const cv::Point2f p = raw.at<cv::Point2f>(static_cast<int>(i));
    const Feature::Point expected = leaves[i] ? start[i] : Feature::Point{p.x, p.y};
    EXPECT_EQ(points[i].x, expected.x);
    EXPECT_EQ(points[i].y, expected.y);
  }
  // The inside points did move onto their corners.
  EXPECT_NEAR(points[1].x, 30.3125, 0.2);
  EXPECT_NEAR(points[6].y, 30.6875, 0.2);
  EXPECT_NEAR(points[4].x, 60.25, 0.2);
  EXPECT_NEAR(points[4].y, 80.75, 0.2);
}

}  // namespace
}  // namespace tracker
