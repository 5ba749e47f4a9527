/*
 * Allocates every pyramid level at creation from the image size and ORB parameters, then refills
 * them on each compute call. compute copies the image into level 0 and derives each further level
 * from the one just before, so levels must be filled in index order. level and composite only read
 * the stored matrices, and create checks the parameters before any level is sized.
 */
#include "slam/features/image_pyramid.h"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.h"

namespace slam {
namespace {

class ImagePyramidImpl : public ImagePyramid {
 public:
  ImagePyramidImpl(int width, int height, const odometry::SlamParameters &parameters) {
    const std::uint32_t count = parameters.orbPyramidLevels;
    double factor = 1.0;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Truncation toward zero after adding one half: sizes round to nearest.
      const int levelWidth = static_cast<int>(width * factor + 0.5);
      const int levelHeight = static_cast<int>(height * factor + 0.5);
      levels_.emplace_back(levelHeight, levelWidth, CV_8UC1);
      // The check in create keeps the scale at least 1, so sizes never grow. Example: 640 x 480 at
      // scale 1.2 gives level 1 as 533 x 400.
      factor /= static_cast<double>(parameters.orbPyramidScale);
    }
  }

  void compute(const cv::Mat &image) override {
    if (levels_.empty()) return;
    // copyTo reallocates level 0 when the image size differs, while the other levels keep their
    // creation sizes.
    image.copyTo(levels_[0]);
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      // A level of an image a few pixels across may have no pixel at all.
      if (levels_[i].empty()) continue;
      // Resizes to the level's own allocated size, reading the level just filled.
      cv::resize(levels_[i - 1], levels_[i], levels_[i].size(), 0.0, 0.0, cv::INTER_LINEAR);
    }
  }

  int levelCount() const override { return static_cast<int>(levels_.size()); }

  const cv::Mat &level(int index) const override {
    if (index < 0 || index >= levelCount()) throw std::out_of_range("invalid vector subscript");
    return levels_[index];
  }

  cv::Mat composite() const override {
    if (levels_.empty()) return cv::Mat();
    cv::Mat result = levels_[0].clone();
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      // Clipped to both sizes so that a level larger than level 0 stays within the result.
      const cv::Rect area(0, 0, std::min(levels_[i].cols, result.cols),
                          std::min(levels_[i].rows, result.rows));
      levels_[i](area).copyTo(result(area));
    }
    return result;
  }

 private:
  std::vector<cv::Mat> levels_;
};

}  // namespace

void checkOrbPyramidParameters(const odometry::SlamParameters &parameters) {
  const float scale = parameters.orbPyramidScale;
  // Written negated so that NaN, which fails every comparison, is refused too.
  if (!(scale >= kMinOrbPyramidScale && scale <= kMaxOrbPyramidScale)) {
    throw std::invalid_argument("orbPyramidScale must be a number from 1 to 10, not " +
                                std::to_string(scale));
  }
  if (parameters.orbPyramidLevels > kMaxOrbPyramidLevels) {
    throw std::invalid_argument("orbPyramidLevels must be at most 32, not " +
                                std::to_string(parameters.orbPyramidLevels));
  }
}

std::unique_ptr<ImagePyramid> ImagePyramid::create(int width, int height,
                                                   const odometry::SlamParameters &parameters) {
  // Runs before construction so a zero, negative or NaN scale throws instead of being divided by
  // when sizing levels.
  checkOrbPyramidParameters(parameters);
  return std::make_unique<ImagePyramidImpl>(width, height, parameters);
}

}  // namespace slam
