/*
 * Checks the track record's defaults, which statuses count as tracked, and the padded display
 * names, including codes outside the table.
 */
#include "tracker/camera/track.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tracker {
namespace {

TEST(Track, FreshFeatureIsUnaccepted) {
  // A default-built Feature must read as an unaccepted detection with every index, status, point,
  // depth and frame field marked absent.
  const Feature feature;
  EXPECT_EQ(feature.id, -1);
  EXPECT_EQ(feature.cameras[0], -1);
  EXPECT_EQ(feature.cameras[1], -1);
  EXPECT_EQ(feature.status[0], TrackStatus::NONE);
  EXPECT_EQ(feature.status[1], TrackStatus::NONE);
  EXPECT_EQ(feature.points[1].x, -1.0f);
  EXPECT_EQ(feature.points[1].y, -1.0f);
  EXPECT_EQ(feature.depth, -1.0f);
  EXPECT_EQ(feature.age, 0);
  EXPECT_EQ(feature.frameNumber, -1);
  EXPECT_EQ(feature.keyPointIndex[0], -1);
  EXPECT_EQ(feature.keyPointIndex[1], -1);
}

TEST(Track, OnlyCodesOneAndTwoCountAsTracked) {
  for (int code = 0; code < kTrackStatusCount; ++code) {
    EXPECT_EQ(isTracked(static_cast<TrackStatus>(code)), code == 1 || code == 2) << code;
  }
}

TEST(Track, DisplayNamesArePaddedToTwentyCharacters) {
  const char *expected[] = {"none",       "TRACKED", "TRACKED (promoted)", "flow",   "ransac",
                            "flow range", "range",   "epipolar",           "culled", "masked"};
  for (int code = 0; code < kTrackStatusCount; ++code) {
    const std::string name = trackStatusDisplayName(static_cast<TrackStatus>(code));
    EXPECT_EQ(name.size(), 20u);
    // Trailing padding is cut after the last non-space: for "none" followed by 16 spaces,
    // find_last_not_of gives 3, so the first 4 characters remain.
    const std::string trimmed = name.substr(0, name.find_last_not_of(' ') + 1);
    EXPECT_EQ(trimmed, expected[code]);
  }
  // Both 10 (one past the last code) and -1 fall outside the table and must give the empty string.
  EXPECT_STREQ(trackStatusDisplayName(static_cast<TrackStatus>(10)), "");
  EXPECT_STREQ(trackStatusDisplayName(static_cast<TrackStatus>(-1)), "");
}

}  // namespace
}  // namespace tracker
