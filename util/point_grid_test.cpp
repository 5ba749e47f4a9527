#include "util/point_grid.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace util {
namespace {

using Indices = std::vector<std::size_t>;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kHuge = 1e30f;

TEST(PointGridTest, CellCountsFollowTheExtent) {
  PointGrid grid;
  grid.reset(640, 480, 0.1f);
  EXPECT_EQ(grid.cellCount(), 14u * 11u);
  grid.reset(640, 480, 0.01f);
  EXPECT_EQ(grid.cellCount(), 20u * 20u);
  grid.reset(100, 100, 1e-30f);  // capped before any integer overflow
  EXPECT_EQ(grid.cellCount(), 400u);
  grid.reset(1, 1, 2.0f);
  EXPECT_EQ(grid.cellCount(), 1u);
}

TEST(PointGridTest, WorkedExample) {
  PointGrid grid;
  grid.reset(640, 480, 0.1f);
  const float points[][2] = {{10, 10},   {100, 30},      {50, 60},
                             {630, 470}, {47.9f, 47.9f}, {48.1f, 10}};
  const std::size_t expectedCells[] = {0, 2, 15, 153, 15, 1};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(grid.add(points[i][0], points[i][1], i), expectedCells[i]) << "point " << i;
  }
  grid.build();
  EXPECT_EQ(grid.pointCount(), 6u);
  Indices out{99};
  grid.query(48, 48, out);  // corner (1, 1): cells 0, 14, 1, 15
  EXPECT_EQ(out, (Indices{0, 5, 2, 4}));
  grid.query(0, 0, out);  // corner (0, 0): only cell 0 exists
  EXPECT_EQ(out, (Indices{0}));
  grid.query(640, 480, out);  // the far corner: only cell 153
  EXPECT_EQ(out, (Indices{3}));
  grid.query(80, 40, out);  // inside cell 1: nearest corner (1, 2) has cells 1, 15, 2, 16
  EXPECT_EQ(out, (Indices{5, 2, 4, 1}));
}

TEST(PointGridTest, QueryBeforeBuildSeesThePreviousBuild) {
  PointGrid grid;
  grid.reset(640, 480, 0.1f);
  grid.add(10, 10, 7);
  grid.build();
  grid.reset(640, 480, 0.1f);
  grid.add(10, 10, 8);
  Indices out;
  grid.query(0, 0, out);
  EXPECT_EQ(out, (Indices{7}));
  grid.build();
  grid.query(0, 0, out);
  EXPECT_EQ(out, (Indices{8}));

  // A finer layout before its first build: stale starts give no read
  // outside the stored indices.
  grid.reset(640, 480, 0.01f);
  for (float x : {0.0f, 320.0f, 640.0f}) {
    grid.query(x, 240, out);
    for (std::size_t i : out) EXPECT_EQ(i, 8u);
  }
}

TEST(PointGridTest, PositionsOutsideTheAreaAreRefused) {
  PointGrid grid;
  grid.reset(640, 480, 0.1f);
  struct Position {
    float x, y;
  };
  // x equal to the width would otherwise fall into the next row's first cell.
  const Position outside[] = {{640, 10},  {10, 480},  {-0.5f, 10}, {10, -0.5f}, {-100, -100},
                              {kNan, 10}, {10, kNan}, {kHuge, 10}, {10, kHuge}, {-kHuge, 10}};
  for (const Position &p : outside) {
    EXPECT_THROW(grid.add(p.x, p.y, 1), std::out_of_range) << p.x << ", " << p.y;
  }
  grid.add(639.99f, 479.99f, 2);
  grid.build();
  EXPECT_EQ(grid.pointCount(), 1u);  // nothing added by the refused calls

  Indices out;
  const Position badQueries[] = {{-0.1f, 10}, {10, -0.1f}, {kNan, 10}, {10, kNan},
                                 {kHuge, 10}, {10, kHuge}, {700, 10},  {10, 520}};
  for (const Position &p : badQueries) {
    EXPECT_THROW(grid.query(p.x, p.y, out), std::out_of_range) << p.x << ", " << p.y;
  }
}

TEST(PointGridTest, UnusableExtentIsRefused) {
  PointGrid grid;
  EXPECT_THROW(grid.reset(0, 480, 0.1f), std::invalid_argument);
  EXPECT_THROW(grid.reset(640, -1, 0.1f), std::invalid_argument);
  EXPECT_THROW(grid.reset(640, 480, 0.0f), std::invalid_argument);
  EXPECT_THROW(grid.reset(640, 480, kNan), std::invalid_argument);
  // Never reset: nothing can be added or found.
  EXPECT_THROW(grid.add(0, 0, 0), std::out_of_range);
  Indices out;
  EXPECT_THROW(grid.query(0, 0, out), std::out_of_range);
}

}  // namespace
}  // namespace util
