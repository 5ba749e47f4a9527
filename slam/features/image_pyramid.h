#ifndef ORVANDEL_SLAM_FEATURES_IMAGE_PYRAMID_H_
#define ORVANDEL_SLAM_FEATURES_IMAGE_PYRAMID_H_

// The scale pyramid ORB detection runs on: level 0 is the image itself, each
// further level the previous one shrunk by the ORB scale factor.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

namespace odometry {
struct SlamParameters;
}

namespace slam {

// The bounds of the pyramid's parameters: each level is no larger than the one
// before (a factor below 1 would grow them, and the area sum of the level
// budgets with them) and there are no more levels than even the largest image
// keeps pixels for at the smallest factor of use.
inline constexpr float kMinOrbPyramidScale = 1.0f;
inline constexpr float kMaxOrbPyramidScale = 10.0f;
inline constexpr std::uint32_t kMaxOrbPyramidLevels = 32;

// Throws std::invalid_argument naming the parameter when `orbPyramidScale`
// is not a number from 1 to 10 or `orbPyramidLevels` is above 32.
void checkOrbPyramidParameters(const odometry::SlamParameters &parameters);

class ImagePyramid {
 public:
  // All `orbPyramidLevels` levels are allocated here: level i is
  // floor(width * x_i + 0.5) x floor(height * x_i + 0.5) with x_0 = 1 and
  // x_i = x_(i-1) / orbPyramidScale. Parameters out of their bounds are
  // refused as checkOrbPyramidParameters says.
  static std::unique_ptr<ImagePyramid> create(int width, int height,
                                              const odometry::SlamParameters &parameters);

  virtual ~ImagePyramid() = default;
  // Fills the levels from an 8-bit single-channel image: a copy as level 0
  // (taking the image's size when it differs from the one given at creation),
  // then each level resized bilinearly from the one before.
  virtual void compute(const cv::Mat &image) = 0;
  virtual int levelCount() const = 0;
  // Throws std::out_of_range for an index outside [0, levelCount()).
  virtual const cv::Mat &level(int index) const = 0;
  // A debug view: a copy of level 0 with every further level drawn over its
  // top-left corner, smallest last.
  virtual cv::Mat composite() const = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_IMAGE_PYRAMID_H_
