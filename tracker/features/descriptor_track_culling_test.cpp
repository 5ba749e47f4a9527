#include "tracker/features/descriptor_track_culling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tracker {
namespace {

constexpr int kWidth = 640, kHeight = 480, kFrame = 7;

// Tracks seen in this step, spread evenly over camera 0's image (stereo ones
// paired with camera 1), ages 1, 2, ... in id order.
std::map<int, Feature> makeTracks(int mono, int stereo) {
  std::map<int, Feature> tracks;
  const int total = mono + stereo;
  for (int k = 0; k < total; ++k) {
    Feature f;
    f.id = k + 1;
    f.cameras = {{0, k < mono ? -1 : 1}};
    f.status = {{TrackStatus::TRACKED, k < mono ? TrackStatus::NONE : TrackStatus::TRACKED}};
    // A scattered walk over the image.
    f.points[0] = {static_cast<float>((k * 97) % kWidth), static_cast<float>((k * 61) % kHeight)};
    f.age = k + 1;
    f.frameNumber = kFrame;
    tracks[f.id] = f;
  }
  return tracks;
}

struct Counts {
  int mono = 0, stereo = 0, culled = 0;
};

Counts count(const std::map<int, Feature> &tracks) {
  Counts c;
  for (const auto &[id, f] : tracks) {
    if (f.status[0] == TrackStatus::CULLED) {
      EXPECT_EQ(f.status[1], TrackStatus::CULLED);
      ++c.culled;
    } else {
      (isTracked(f.status[1]) ? c.stereo : c.mono) += 1;
    }
  }
  return c;
}

TEST(DescriptorTrackCullingTest, KeepsTheBudgetAndTheSingleCameraShare) {
  struct Case {
    const char *name;
    int mono, stereo;
    float share;
    int budget;
    int keptMono, keptStereo;
    bool warns;
  };
  const Case cases[] = {
      {"mono only: the share of the budget", 300, 0, 0.25f, 400, 100, 0, false},
      {"within the budget after mono culling", 300, 150, 0.25f, 400, 100, 150, false},
      {"few mono: stereo fill the rest", 50, 400, 0.25f, 400, 50, 350, false},
      {"no overlaps make the share 1", 500, 0, 1.0f, 400, 400, 0, false},
      {"share 0 culls every mono track", 120, 30, 0.0f, 400, 0, 30, false},
      {"nothing to cull", 20, 20, 0.25f, 400, 20, 20, false},
      // Pass 2 must remove 350 stereo tracks but only 50 exist.
      {"share 2 culls all stereo and warns", 700, 50, 2.0f, 400, 700, 0, true},
  };
  for (const Case &c : cases) {
    std::map<int, Feature> tracks = makeTracks(c.mono, c.stereo);
    DescriptorTrackCulling culling;
    DescriptorTrackCulling::Settings settings;
    settings.budget = c.budget;
    settings.singleCameraShare = c.share;
    std::mt19937 random(0);
    absl::flat_hash_set<int> culled;
    testing::internal::CaptureStderr();
    culling.cull(tracks, 2, kWidth, kHeight, kFrame, settings, random, culled);
    const std::string warnings = testing::internal::GetCapturedStderr();
    const Counts after = count(tracks);
    EXPECT_EQ(after.mono, c.keptMono) << c.name;
    EXPECT_EQ(after.stereo, c.keptStereo) << c.name;
    EXPECT_EQ(static_cast<int>(culled.size()), after.culled) << c.name;
    EXPECT_EQ(warnings.empty(), !c.warns) << c.name;
    if (c.warns) {
      EXPECT_EQ(warnings,
                "Orvandel WARN: Track culling removed too much.\n"
                "Orvandel WARN: Track culling did not remove correct number of tracks.\n");
    }
  }
}

TEST(DescriptorTrackCullingTest, CrowdedCellsLoseTheirYoungestFirst) {
  // Cells are about 90 pixels wide (7 x 6 cells). Ten tracks crowd one cell, five
  // cells hold one each; removing six takes the six youngest of the crowd.
  std::map<int, Feature> tracks;
  auto add = [&](float x, float y, std::int64_t age) {
    Feature f;
    f.id = static_cast<int>(tracks.size()) + 1;
    f.cameras = {{0, -1}};
    f.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
    f.points[0] = {x, y};
    f.age = age;
    f.frameNumber = kFrame;
    tracks[f.id] = f;
  };
  for (int k = 0; k < 10; ++k) add(10.0f + k, 10.0f, (k * 7) % 10 + 1);
  for (int k = 0; k < 5; ++k) add(150.0f + 100.0f * k, 300.0f, 1);
  // A track of an earlier step is not a candidate.
  add(20.0f, 20.0f, 1);
  tracks.rbegin()->second.frameNumber = kFrame - 1;

  DescriptorTrackCulling culling;
  DescriptorTrackCulling::Settings settings;
  settings.budget = 9;
  settings.singleCameraShare = 1.0f;
  std::mt19937 random(0);
  absl::flat_hash_set<int> culled;
  culling.cull(tracks, 1, kWidth, kHeight, kFrame, settings, random, culled);
  ASSERT_EQ(culled.size(), 6u);
  for (const auto &[id, f] : tracks) {
    const bool crowded = id <= 10;
    // Ages 1..6 of the crowd go; the singletons and the old track stay.
    EXPECT_EQ(culled.contains(id), crowded && f.age <= 6) << id;
  }

  // Removing eleven levels the crowd down to the singletons' one track each,
  // then takes single tracks in turn.
  std::map<int, Feature> again = tracks;
  for (auto &[id, f] : again) {
    if (f.frameNumber == kFrame) f.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
  }
  settings.budget = 4;
  culled.clear();
  culling.cull(again, 1, kWidth, kHeight, kFrame, settings, random, culled);
  ASSERT_EQ(culled.size(), 11u);
  int crowdLeft = 0;
  for (int id = 1; id <= 10; ++id) crowdLeft += !culled.contains(id);
  EXPECT_LE(crowdLeft, 1);
}

TEST(DescriptorTrackCullingTest, SurvivorsStaySpreadOverTheImage) {
  // 300 mono tracks, a third of them crowded into the top-left quarter.
  std::map<int, Feature> tracks = makeTracks(300, 0);
  for (auto &[id, f] : tracks) {
    if (id % 3 == 0) f.points[0] = {f.points[0].x / 3.0f, f.points[0].y / 3.0f};
  }
  DescriptorTrackCulling culling;
  DescriptorTrackCulling::Settings settings;  // budget 400, share 0.25: 100 stay
  std::mt19937 random(0);
  absl::flat_hash_set<int> culled;
  culling.cull(tracks, 2, kWidth, kHeight, kFrame, settings, random, culled);
  ASSERT_EQ(culled.size(), 200u);
  // Per cell of the culling grid (7 x 6 cells of 96-pixel nominal size):
  // survivors and losses.
  std::map<int, std::vector<std::int64_t>> kept, lost;
  for (const auto &[id, f] : tracks) {
    const int cell = static_cast<int>(f.points[0].y / kHeight * 6) * 7 +
                     static_cast<int>(f.points[0].x / kWidth * 7);
    (culled.contains(id) ? lost : kept)[cell].push_back(f.age);
  }
  std::size_t most = 0;
  for (const auto &[cell, ages] : kept) most = std::max(most, ages.size());
  for (const auto &[cell, ages] : lost) {
    // A cell lost tracks only while it was among the most crowded, and it
    // lost its youngest.
    EXPECT_GE(kept[cell].size() + 1, most) << cell;
    for (const std::int64_t age : ages) {
      for (const std::int64_t survivor : kept[cell]) EXPECT_LE(age, survivor);
    }
  }
}

}  // namespace
}  // namespace tracker
