#include "util/point_colors.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace util {
namespace {

// Scales to 0..255 with truncation toward zero. The clamp happens before the
// conversion to an integer, so values far outside [0, 1] saturate instead of
// wrapping, and NaN gives 0.
std::uint8_t floatToByte(float v) {
  const float scaled = v * 255.0f;
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<std::uint8_t>(scaled);
}

}  // namespace

void PointColors::addGray(std::uint8_t gray) {
  if (channels == 0) channels = 1;
  data.push_back(gray);
}

void PointColors::addRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  if (channels == 0) channels = 3;
  data.push_back(r);
  data.push_back(g);
  data.push_back(b);
}

void PointColors::addRgbFloat(float r, float g, float b) {
  addRgb(floatToByte(r), floatToByte(g), floatToByte(b));
}

void PointColors::clear() {
  data.clear();
  channels = 0;
}

bool PointColors::empty() const {
  return channels == 0 || data.size() < static_cast<std::size_t>(channels);
}

std::size_t PointColors::size() const {
  if (channels <= 0) return 0;
  return data.size() / static_cast<std::size_t>(channels);
}

void PointColors::getRgb(std::size_t i, std::array<std::uint8_t, 3> &rgb) const {
  if (channels == 0) return;
  // Checked against the colour count rather than by byte offset, so a huge
  // index cannot wrap i * channels back into the data.
  if (i >= size()) {
    throw std::out_of_range("colour index " + std::to_string(i) + " beyond " +
                            std::to_string(size()) + " colours");
  }
  const std::size_t start = i * static_cast<std::size_t>(channels);
  // A column whose `channels` was set from outside to another width (2, say)
  // could still need bytes past the end for an RGB read.
  const std::size_t needed = channels == 1 ? 1 : 3;
  if (start + needed > data.size()) {
    throw std::out_of_range("colour " + std::to_string(i) + " reads past the colour data");
  }
  if (channels == 1) {
    rgb = {data[start], data[start], data[start]};
  } else {
    rgb = {data[start], data[start + 1], data[start + 2]};
  }
}

Eigen::Vector3f PointColors::getRgbFloat(std::size_t i) const {
  if (channels == 0) return Eigen::Vector3f::Zero();
  std::array<std::uint8_t, 3> rgb{};
  getRgb(i, rgb);
  return Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
}

}  // namespace util
