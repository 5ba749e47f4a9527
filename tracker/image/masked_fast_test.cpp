#include "tracker/image/masked_fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

#include "testing/scene_sequence.h"
#include "tracker/image/image_test_helpers.h"

namespace tracker {
namespace {

// The image library's FAST over the whole image with the mask applied after
// it: the detection that MaskedFast must reproduce.
std::vector<cv::KeyPoint> wholeImageFast(const cv::Mat &image, const cv::Mat &mask, int threshold) {
  auto fast = cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
  fast->setThreshold(threshold);
  std::vector<cv::KeyPoint> keyPoints;
  fast->detect(image, keyPoints, mask);
  return keyPoints;
}

// Masks like those detection meets, and some it should survive anyway.
cv::Mat randomMask(cv::Size size, int kind, std::mt19937 &random) {
  const auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  switch (kind) {
    case 0:  // everything closed
      break;
    case 1:  // everything open
      mask.setTo(cv::Scalar(1));
      break;
    case 2: {  // settled tracking: blocks of 2r around the tracks close most of it
      mask.setTo(cv::Scalar(1));
      const int radius = uniform(8, 32), tracks = uniform(40, 250);
      for (int k = 0; k < tracks; ++k) {
        const int x = uniform(0, size.width - 1), y = uniform(0, size.height - 1);
        mask(cv::Range(std::max(y - radius, 0), std::min(y + radius, size.height - 1)),
             cv::Range(std::max(x - radius, 0), std::min(x + radius, size.width - 1)))
            .setTo(cv::Scalar(0));
      }
      break;
    }
    case 3: {  // lone open pixels, many on tile and image borders
      const int count = uniform(1, 60);
      for (int k = 0; k < count; ++k) {
        int x = uniform(0, size.width - 1), y = uniform(0, size.height - 1);
        const int tile = MaskedFast::kTileSize;
        if (k % 3 == 0) x = std::min(size.width - 1, x / tile * tile + (k % 2 ? tile - 1 : 0));
        if (k % 4 == 0) y = std::min(size.height - 1, y / tile * tile + (k % 2 ? 0 : tile - 1));
        if (k % 7 == 0) x = k % 2 ? 0 : size.width - 1;
        if (k % 11 == 0) y = k % 2 ? size.height - 1 : 0;
        mask.at<unsigned char>(y, x) = static_cast<unsigned char>(uniform(1, 255));
      }
      break;
    }
    case 4: {  // open rectangles
      const int count = uniform(1, 8);
      for (int k = 0; k < count; ++k) {
        const int x = uniform(0, size.width - 1), y = uniform(0, size.height - 1);
        mask(cv::Range(y, std::min(size.height, y + uniform(1, 90))),
             cv::Range(x, std::min(size.width, x + uniform(1, 90))))
            .setTo(cv::Scalar(255));
      }
      break;
    }
    default: {  // noise of a given density
      const double density = std::vector<double>{0.002, 0.03, 0.3, 0.9}[kind % 4];
      std::bernoulli_distribution open(density);
      for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) mask.at<unsigned char>(y, x) = open(random);
      }
    }
  }
  return mask;
}

void expectSameAsWholeImage(const cv::Mat &image, const std::string &name, std::mt19937 &random) {
  for (int threshold : {1, 10, 40}) {
    MaskedFast fast(threshold);
    std::vector<cv::KeyPoint> keyPoints;
    for (int kind = 0; kind < 9; ++kind) {
      const cv::Mat mask = randomMask(image.size(), kind, random);
      const std::string label =
          name + " threshold " + std::to_string(threshold) + " mask " + std::to_string(kind);
      fast.detect(image, mask, keyPoints);
      test::expectSameKeyPoints(keyPoints, wholeImageFast(image, mask, threshold), label);
    }
    fast.detect(image, cv::Mat(), keyPoints);
    test::expectSameKeyPoints(keyPoints, wholeImageFast(image, cv::Mat(), threshold),
                              name + " no mask");
  }
}

// The tile boxes as a plain walk over every pixel finds them.
std::vector<MaskedFast::Box> plainTileBoxes(const cv::Mat &mask) {
  const int tile = MaskedFast::kTileSize;
  const int columns = (mask.cols + tile - 1) / tile, rows = (mask.rows + tile - 1) / tile;
  std::vector<MaskedFast::Box> boxes(static_cast<std::size_t>(columns) * rows, {0, 0, -1, -1});
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      if (mask.at<unsigned char>(y, x) == 0) continue;
      MaskedFast::Box &box = boxes[static_cast<std::size_t>(y / tile) * columns + x / tile];
      if (box.x1 < box.x0) {
        box = {x, y, x, y};
        continue;
      }
      box.x0 = std::min(box.x0, x);
      box.x1 = std::max(box.x1, x);
      box.y1 = y;
    }
  }
  return boxes;
}

// The boxes bound the open pixels exactly: a box too large would only cost
// time, so the corner comparisons below cannot see it. Sizes around the tile,
// every mask kind, and a view whose rows are not packed.
TEST(MaskedFast, TileBoxesBoundTheOpenPixelsExactly) {
  std::mt19937 random(13);
  cv::Mat wide(200, 900, CV_8UC1);
  cv::randu(wide, 0, 256);
  const cv::Size sizes[] = {{1, 1},   {31, 33}, {32, 32},   {33, 31},  {50, 40},
                            {64, 65}, {95, 7},  {517, 301}, {751, 35}, {752, 480}};
  for (const cv::Size &size : sizes) {
    const cv::Mat image = test::randomImage(size.width, size.height, 3);
    for (int kind = 0; kind < 9; ++kind) {
      const cv::Mat packed = randomMask(size, kind, random);
      cv::Mat view = wide(cv::Rect(0, 0, std::min(size.width, 900), std::min(size.height, 200)));
      packed(cv::Rect(0, 0, view.cols, view.rows)).copyTo(view);
      for (const cv::Mat &mask : {packed, view}) {
        const std::vector<MaskedFast::Box> expected = plainTileBoxes(mask);
        for (const auto kernel : {FastCorners::Kernel::kVector16, FastCorners::Kernel::kFastest}) {
          MaskedFast fast(20, kernel);
          std::vector<cv::KeyPoint> keyPoints;
          fast.detect(image(cv::Rect(0, 0, mask.cols, mask.rows)), mask, keyPoints);
          const std::vector<MaskedFast::Box> &boxes = fast.tileBoxes();
          ASSERT_EQ(boxes.size(), expected.size());
          for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_TRUE(boxes[i].x0 == expected[i].x0 && boxes[i].y0 == expected[i].y0 &&
                        boxes[i].x1 == expected[i].x1 && boxes[i].y1 == expected[i].y1)
                << mask.cols << "x" << mask.rows << " mask " << kind << " tile " << i << " kernel "
                << static_cast<int>(kernel);
          }
        }
      }
    }
  }
}

// Rendered frames of two hand-held sequences, both cameras, corner for corner.
TEST(MaskedFast, SameCornersAsTheWholeImageOnRenderedSequences) {
  std::mt19937 random(11);
  for (std::uint64_t seed : {1, 2}) {
    testing_support::SequenceOptions options;
    options.seed = seed;
    options.duration = 1.0;
    const testing_support::SyntheticSequence sequence(options);
    for (int index : {0, 13, 29}) {
      const testing_support::SyntheticFrameSet frameSet = sequence.frameSet(index);
      for (std::size_t c = 0; c < frameSet.frames.size(); ++c) {
        const std::string name = "sequence " + std::to_string(seed) + " frame " +
                                 std::to_string(index) + " camera " + std::to_string(c);
        expectSameAsWholeImage(frameSet.frames[c].image, name, random);
      }
    }
  }
}

// Noise is full of corners, so non-maximum suppression decides at every tile
// border; sizes that are no multiple of the tile and views into larger images
// (rows not packed) are covered too.
TEST(MaskedFast, SameCornersOnNoiseOddSizesAndViews) {
  std::mt19937 random(12);
  cv::Mat noise(301, 517, CV_8UC1);
  cv::randu(noise, 0, 256);
  expectSameAsWholeImage(noise, "noise", random);
  cv::Mat smooth;
  cv::GaussianBlur(noise, smooth, cv::Size(5, 5), 1.2);
  cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
  expectSameAsWholeImage(smooth, "blurred noise", random);
  expectSameAsWholeImage(noise(cv::Rect(3, 5, 250, 97)), "view", random);
  expectSameAsWholeImage(noise(cv::Rect(0, 0, 6, 40)), "narrow", random);
}

}  // namespace
}  // namespace tracker
