/*
 * Tests the colour column of a point cloud. The first colour added fixes its kind, `clear` resets
 * that kind, and float components are turned into bytes by truncating and clamping. Each index at
 * or beyond `size()` throws, including for a partial colour or an unusual channel count.
 */
#include "util/point_colors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace util {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

TEST(PointColorsTest, FirstAdditionDecidesTheKind) {
  PointColors colors;
  EXPECT_TRUE(colors.empty());
  EXPECT_EQ(colors.size(), 0u);
  Rgb untouched{1, 2, 3};
  // With the kind undecided, `getRgb` returns before any index check, so even index 0 of an empty
  // column leaves `rgb` as it was.
  colors.getRgb(0, untouched);
  EXPECT_EQ(untouched, (Rgb{1, 2, 3}));
  // Index 5 does not throw here, because the zero vector is returned before `getRgb` checks the
  // index.
  EXPECT_EQ(colors.getRgbFloat(5), Eigen::Vector3f::Zero());

  colors.addGray(200);
  EXPECT_FALSE(colors.empty());
  EXPECT_EQ(colors.size(), 1u);
  EXPECT_EQ(colors.channels, 1);
  Rgb rgb{};
  colors.getRgb(0, rgb);
  EXPECT_EQ(rgb, (Rgb{200, 200, 200}));

  // `clear` also sets `channels` back to 0, so the `addRgb` calls below can make this an RGB
  // column.
  colors.clear();
  EXPECT_TRUE(colors.empty());
  colors.addRgb(10, 20, 30);
  colors.addRgb(40, 50, 60);
  EXPECT_EQ(colors.channels, 3);
  EXPECT_EQ(colors.size(), 2u);
  colors.getRgb(1, rgb);
  EXPECT_EQ(rgb, (Rgb{40, 50, 60}));
  EXPECT_TRUE(colors.getRgbFloat(0).isApprox(Eigen::Vector3f(10, 20, 30) / 255.0f));
}

TEST(PointColorsTest, FloatComponentsAreTruncatedAndClamped) {
  struct Case {
    float value;
    std::uint8_t expected;
  };
  // Each value is scaled by 255. For example, 0.5 gives 127.5, which truncates to 127. 257.4
  // scales far above 255 and is clamped to 255 before any integer conversion.
  const Case cases[] = {{1.0f, 255},
                        {0.5f, 127},
                        {-0.2f, 0},
                        {1.2f, 255},
                        {0.0f, 0},
                        // Far outside [0, 1]: saturates, never wraps.
                        {257.4f, 255},
                        {-300.0f, 0},
                        {1e30f, 255},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case &c : cases) {
    PointColors colors;
    colors.addRgbFloat(c.value, c.value, c.value);
    Rgb rgb{};
    colors.getRgb(0, rgb);
    EXPECT_EQ(rgb[0], c.expected) << "value " << c.value;
  }
}

TEST(PointColorsTest, IndexBeyondSizeThrows) {
  PointColors gray;
  gray.addGray(7);
  PointColors rgb;
  rgb.addRgb(1, 2, 3);
  // The RGB column now holds 4 bytes, and 4 / 3 = 1, so index 1 must throw as well.
  rgb.data.push_back(9);  // a partial colour does not count
  for (const PointColors *colors : {&gray, &rgb}) {
    Rgb out{};
    for (std::size_t i :
         {std::size_t{1}, std::size_t{2}, std::numeric_limits<std::size_t>::max()}) {
      EXPECT_THROW(colors->getRgb(i, out), std::out_of_range);
      EXPECT_THROW(colors->getRgbFloat(i), std::out_of_range);
    }
  }
}

TEST(PointColorsTest, UnusualChannelCountNeverReadsPastTheData) {
  // The kind is a plain field that a map reader may fill from a file.
  PointColors colors;
  colors.channels = 2;
  // Here `size()` is 4 / 2 = 2. Colour 0 starts at byte 0 and reads bytes 0 to 2. Colour 1 starts
  // at byte 2 and would need byte 4, which does not exist.
  colors.data = {1, 2, 3, 4};
  ASSERT_EQ(colors.size(), 2u);
  Rgb out{};
  colors.getRgb(0, out);
  EXPECT_EQ(out, (Rgb{1, 2, 3}));
  EXPECT_THROW(colors.getRgb(1, out), std::out_of_range);
  EXPECT_THROW(colors.getRgbFloat(1), std::out_of_range);
}

}  // namespace
}  // namespace util
