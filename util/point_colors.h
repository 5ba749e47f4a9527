#ifndef ORVANDEL_UTIL_POINT_COLORS_H_
#define ORVANDEL_UTIL_POINT_COLORS_H_

// The colour column that travels beside the positions of a point cloud: one
// gray or RGB colour per point, in point order. The first colour added
// decides the kind; the column does not check that later colours match it.

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

struct PointColors {
  // Bytes per colour: 0 = not yet decided, 1 = gray, 3 = RGB.
  int channels = 0;
  // The colours one after another, `channels` bytes each (R, G, B for RGB).
  std::vector<std::uint8_t> data;

  void addGray(std::uint8_t gray);
  void addRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
  // Components nominally in [0, 1]; each is scaled by 255, truncated and
  // clamped to 0..255 (1.0 -> 255, 0.5 -> 127, negative or NaN -> 0).
  void addRgbFloat(float r, float g, float b);
  void clear();

  bool empty() const;
  std::size_t size() const;

  // Colour i as three bytes, a gray colour repeated into all three. Throws
  // std::out_of_range when i is not below size(). Leaves `rgb` untouched
  // while the kind is undecided.
  void getRgb(std::size_t i, std::array<std::uint8_t, 3> &rgb) const;
  // Colour i with each byte divided by 255; (0, 0, 0) while the kind is
  // undecided. Throws std::out_of_range when i is not below size().
  Eigen::Vector3f getRgbFloat(std::size_t i) const;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_POINT_COLORS_H_
