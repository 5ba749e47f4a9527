#ifndef ORVANDEL_SLAM_FEATURES_ORB_FEATURES_H_
#define ORVANDEL_SLAM_FEATURES_ORB_FEATURES_H_

// The pieces of ORB that work on one pyramid level: which corners are far
// enough from the border, how many corners each level may keep, a corner's
// orientation (the intensity centroid of a radius-15 disc) and its rotated
// binary descriptor. They give, bit for bit, what the image library's ORB
// gives for the same image, key point and angle.

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace slam {

// Half-widths of the rows of the radius-15 orientation disc, rows 0 .. 15
// (and a closing 0), made symmetric under swapping rows and columns:
// 15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3, 0.
using OrbCircle = std::array<std::int32_t, 17>;
OrbCircle orbCircleHalfWidths();

// A corner at (x, y) of a width x height level is used when its rounded
// pixel (floor(x + 0.5), floor(y + 0.5)) lies within [19, width - 20] and
// [19, height - 20]: its orientation disc and rotated test pattern then stay
// inside the level.
bool orbCornerInside(float x, float y, int width, int height);

// Splits `total` key points over levels of the given sizes in proportion to
// their areas (single precision, truncated); level 0 takes the remainder, so
// the budgets add up to `total`.
std::vector<int> orbLevelBudgets(std::uint32_t total, const std::vector<cv::Size> &levelSizes);

// Orientation in degrees, [0, 360), of the corner at (x, y) on the 8-bit level
// image. The corner must pass orbCornerInside.
float orbAngle(const cv::Mat &level, float x, float y, const OrbCircle &circle);

// The 32-byte descriptor of the corner at (x, y) with the given angle
// (degrees), on the blurred 8-bit level image. The corner must pass
// orbCornerInside.
void orbDescriptor(const cv::Mat &blurred, float x, float y, float angle,
                   std::uint8_t descriptor[32]);

// The blur the descriptors are taken on: Gaussian, 7 x 7, sigma 2, borders
// reflected without repeating the edge pixel. The level is blurred as a
// region of a bordered copy kept in `buffer`, which the returned image views:
// the image library blurs such a region by another rounding path than a
// whole image, off by one grey level here and there, and ORB descriptors
// everywhere are taken on the region's blur.
cv::Mat orbBlur(const cv::Mat &level, cv::Mat &buffer);

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_ORB_FEATURES_H_
