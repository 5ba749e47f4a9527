/*
 * Exercises build, startTrack, endTrack and getStatistics: the grid layout in both orientations,
 * the square-root distance weight, the 15-second recent window, that a repeated start keeps the
 * first, and that ends outside the image, NaN included, stay inside finite grids.
 */
#include "tracker/features/track_statistics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tracker {
namespace {

Feature at(int id, float x, float y) {
  Feature feature;
  feature.id = id;
  feature.points[0] = {x, y};
  return feature;
}

// 640 / 15 is about 42.7 pixels per column and 480 / 11 about 43.6 per row, so the cells stay
// close to square; turning the image around swaps the rows and columns.
TEST(TrackStatistics, GridLayoutFollowsTheLongerSide) {
  auto landscape = TrackStatistics::build(640, 480)->getStatistics(0.0);
  EXPECT_NEAR(landscape->cellWidth, 640.0 / 15, 1e-12);
  EXPECT_NEAR(landscape->cellHeight, 480.0 / 11, 1e-12);
  EXPECT_EQ(landscape->allTimeStart.rows(), 11);
  EXPECT_EQ(landscape->allTimeStart.cols(), 15);

  auto portrait = TrackStatistics::build(480, 640)->getStatistics(0.0);
  EXPECT_EQ(portrait->recentEnd.rows(), 15);
  EXPECT_EQ(portrait->recentEnd.cols(), 11);
}

TEST(TrackStatistics, WeightsByTheRootOfTheDistanceTravelled) {
  auto statistics = TrackStatistics::build(640, 480);
  statistics->startTrack(1.0, at(7, 10, 10));
  // From (10, 10) to (50, 40) is sqrt(40^2 + 30^2) = 50 pixels, so the weight is sqrt(50); the
  // end's x of 50 lies past the first 42.7-pixel column, which gives cell (0, 1).
  statistics->endTrack(2.0, at(7, 50, 40));
  // A track that never moved still leaves an event of weight 0.
  statistics->startTrack(1.0, at(8, 300, 300));
  statistics->endTrack(2.0, at(8, 300, 300));
  auto grids = statistics->getStatistics(2.0);
  EXPECT_NEAR(grids->allTimeStart(0, 0), std::sqrt(50.0), 1e-12);
  EXPECT_NEAR(grids->allTimeEnd(0, 1), std::sqrt(50.0), 1e-12);
  EXPECT_NEAR(grids->allTimeStart.sum(), std::sqrt(50.0), 1e-12);
  EXPECT_NEAR(grids->recentStart(0, 0), std::sqrt(50.0), 1e-12);
}

TEST(TrackStatistics, RecentGridsKeepFifteenSeconds) {
  auto statistics = TrackStatistics::build(640, 480);
  statistics->startTrack(90.0, at(1, 10, 10));
  statistics->endTrack(100.0, at(1, 14, 13));  // distance 5
  // The end at time 100 is still recent at 114.9 but has left the recent grids at 115.0, exactly
  // 15 seconds later.
  EXPECT_NEAR(statistics->getStatistics(114.9)->recentEnd(0, 0), std::sqrt(5.0), 1e-12);
  auto later = statistics->getStatistics(115.0);
  EXPECT_EQ(later->recentEnd.sum(), 0.0);
  EXPECT_NEAR(later->allTimeEnd(0, 0), std::sqrt(5.0), 1e-12);  // all-time grids only grow
}

TEST(TrackStatistics, SecondStartKeepsTheFirst) {
  auto statistics = TrackStatistics::build(640, 480);
  statistics->startTrack(0.0, at(3, 10, 10));
  // Ignored: the track keeps its start at (10, 10) and ends there, so it travelled 0, where
  // counting from (600, 400) would give it a large weight.
  statistics->startTrack(0.5, at(3, 600, 400));
  statistics->endTrack(1.0, at(3, 10, 10));
  auto grids = statistics->getStatistics(1.0);
  EXPECT_EQ(grids->allTimeStart(0, 0), 0.0);  // weight 0, but counted at the first start
  EXPECT_EQ(grids->allTimeStart.sum(), 0.0);
}

TEST(TrackStatistics, TracksEndingOutsideTheImageStayInsideTheGrids) {
  auto statistics = TrackStatistics::build(640, 480);
  statistics->startTrack(0.0, at(1, 630, 470));
  // Past the bottom-right corner, so it is counted in the last row and column.
  statistics->endTrack(1.0, at(1, 655, 490));
  statistics->startTrack(0.0, at(2, 5, 5));
  statistics->endTrack(1.0, at(2, -20, -1e30f));
  statistics->startTrack(0.0, at(3, 5, 5));
  statistics->endTrack(1.0, at(3, NAN, 5));
  auto grids = statistics->getStatistics(1.0);
  EXPECT_GT(grids->allTimeEnd(10, 14), 0.0);
  EXPECT_GT(grids->allTimeEnd(0, 0), 0.0);
  EXPECT_TRUE(grids->allTimeEnd.allFinite());
  EXPECT_TRUE(grids->recentStart.allFinite());
}

}  // namespace
}  // namespace tracker
