#include "tracker/features/tracker_front.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "parameters/parameters.h"
#include "testing/scene_sequence.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/debug_observer.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_set_config.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

TEST(TrackerFrontTest, FeatureSpacing) {
  EXPECT_EQ(featureSpacing(0, 640, 480, 0.0667), 32);
  EXPECT_EQ(featureSpacing(-5, 640, 480, 0.0667), 9);
  EXPECT_EQ(featureSpacing(5, 640, 480, 0.0667), 119);
  EXPECT_EQ(featureSpacing(-5, 40, 30, 0.0667), 2);
}

// Near-duplicate culling of two tracks a pixel apart (or as given), and which
// of them goes.
TEST(TrackerFrontTest, NearDuplicateCulling) {
  constexpr TrackStatus T = TrackStatus::TRACKED, N = TrackStatus::NONE, C = TrackStatus::CULLED;
  struct Track {
    float x;
    TrackStatus first, second;
    int secondCamera;
    std::int64_t age;
  };
  struct Case {
    const char *name;
    int spacing;
    std::vector<Track> tracks;
    std::vector<std::array<TrackStatus, 2>> expected;
  };
  const TrackStatus lost = TrackStatus::FLOW, outlier = TrackStatus::RANSAC;
  const TrackStatus promoted = TrackStatus::TRACKED_PROMOTED;
  const Case cases[] = {
      {"same counts and ages: the later goes",
       2,
       {{10, T, T, 1, 3}, {11, T, T, 1, 3}},
       {{{T, T}}, {{C, C}}}},
      {"fewer tracked observations goes, whatever its age",
       2,
       {{10, T, N, -1, 9}, {11, T, T, 1, 1}},
       {{{C, N}}, {{T, T}}}},
      {"a lost second observation counts as untracked and becomes culled",
       2,
       {{10, T, T, 1, 1}, {11, T, lost, 1, 9}},
       {{{T, T}}, {{C, C}}}},
      {"promoted counts as tracked",
       2,
       {{10, promoted, promoted, 1, 2}, {11, T, T, 1, 2}},
       {{{promoted, promoted}}, {{C, C}}}},
      {"same counts: the younger goes (first)",
       2,
       {{10, T, N, -1, 2}, {11, T, N, -1, 5}},
       {{{C, N}}, {{T, N}}}},
      {"same counts: the younger goes (second)",
       2,
       {{10, T, N, -1, 5}, {11, T, N, -1, 2}},
       {{{T, N}}, {{C, N}}}},
      {"different second frames are no pair",
       2,
       {{10, T, T, 1, 3}, {11, T, T, 2, 3}},
       {{{T, T}}, {{T, T}}}},
      {"a single-camera track pairs with any second frame",
       2,
       {{10, T, N, -1, 3}, {11, T, T, 2, 3}},
       {{{C, N}}, {{T, T}}}},
      {"an untracked first observation is no pair",
       2,
       {{10, outlier, outlier, 1, 3}, {11, T, N, -1, 1}},
       {{{outlier, outlier}}, {{T, N}}}},
      {"1.5 pixels: key 2.25 above the smallest threshold of 2",
       2,
       {{10, T, T, 1, 3}, {11.5f, T, T, 1, 3}},
       {{{T, T}}, {{T, T}}}},
      {"1.5 pixels with spacing 32: threshold 64",
       32,
       {{10, T, T, 1, 3}, {11.5f, T, T, 1, 3}},
       {{{T, T}}, {{C, C}}}},
      // Pairs (0, 1) and (1, 2) are a pixel apart, (0, 2) two pixels, beyond
      // the threshold: culling 1 settles the pair (1, 2) as well, so 2 stays.
      {"a pair with a culled track is passed over",
       2,
       {{10, T, T, 1, 3}, {11, T, T, 1, 3}, {12, T, T, 1, 3}},
       {{{T, T}}, {{C, C}}, {{T, T}}}},
      // Nearest pairs first: (1, 2), half a pixel apart, culls the younger 2
      // before (0, 1), a pixel apart, culls 1. Walked in list order, (0, 1)
      // would cull 1 first and 2 would stay.
      {"nearest pairs first",
       2,
       {{10, T, T, 1, 5}, {11, T, T, 1, 3}, {11.5f, T, T, 1, 1}},
       {{{T, T}}, {{C, C}}, {{C, C}}}},
  };
  for (const Case &c : cases) {
    std::vector<Feature> tracks;
    for (const Track &t : c.tracks) {
      Feature f;
      f.id = static_cast<int>(tracks.size()) + 1;
      f.cameras = {{0, t.secondCamera}};
      f.status = {{t.first, t.second}};
      f.points[0] = {t.x, 20.0f};
      f.points[1] = {t.x - 5.0f, 20.0f};
      f.age = t.age;
      tracks.push_back(f);
    }
    DuplicateCullWork work;
    cullNearDuplicates(tracks, c.spacing, work);
    ASSERT_EQ(tracks.size(), c.expected.size()) << c.name;
    for (std::size_t k = 0; k < tracks.size(); ++k) {
      EXPECT_EQ(tracks[k].status[0], c.expected[k][0]) << c.name << ", track " << k;
      EXPECT_EQ(tracks[k].status[1], c.expected[k][1]) << c.name << ", track " << k;
    }
  }
}

// The all-pairs walk the sweep in x must agree with: every pair of the list in
// (j, k) order, nearest first, equal keys in that order.
void cullNearDuplicatesAllPairs(std::vector<Feature> &tracks, int spacing) {
  const double threshold = std::max(2.0, spacing * spacing * 0.0625);
  std::vector<DuplicatePair> pairs;
  for (std::size_t j = 0; j < tracks.size(); ++j) {
    const Feature &a = tracks[j];
    if (!isTracked(a.status[0])) continue;
    for (std::size_t k = j + 1; k < tracks.size(); ++k) {
      const Feature &b = tracks[k];
      if (!isTracked(b.status[0]) || a.cameras[0] != b.cameras[0]) continue;
      if (a.cameras[1] >= 0 && b.cameras[1] >= 0 && a.cameras[1] != b.cameras[1]) continue;
      const float dx = a.points[0].x - b.points[0].x;
      const float dy = a.points[0].y - b.points[0].y;
      const double key = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
      if (key <= threshold) pairs.push_back({key, j, k});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const DuplicatePair &a, const DuplicatePair &b) { return a.key < b.key; });
  for (const DuplicatePair &pair : pairs) {
    Feature &a = tracks[pair.j];
    Feature &b = tracks[pair.k];
    if (a.status[0] == TrackStatus::CULLED || b.status[0] == TrackStatus::CULLED) continue;
    const auto count = [](const Feature &f) {
      return static_cast<int>(isTracked(f.status[0])) + static_cast<int>(isTracked(f.status[1]));
    };
    Feature &loser = count(a) != count(b) ? (count(a) < count(b) ? a : b)
                     : a.age != b.age     ? (a.age < b.age ? a : b)
                                          : b;
    loser.status[0] = TrackStatus::CULLED;
    if (loser.status[1] != TrackStatus::NONE) loser.status[1] = TrackStatus::CULLED;
  }
}

// Dense clusters on a coarse grid (many equal x, equal keys and ties of
// counts and ages), mixed cameras and statuses, and points that are NaN or
// infinite: the sweep culls exactly the tracks the all-pairs walk culls.
TEST(TrackerFrontTest, CullNearDuplicatesMatchesAllPairs) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TrackStatus statuses[] = {TrackStatus::TRACKED, TrackStatus::TRACKED,
                                  TrackStatus::TRACKED_PROMOTED, TrackStatus::FLOW,
                                  TrackStatus::NONE};
  std::mt19937 rng(7);
  DuplicateCullWork work;
  for (const int spacing : {2, 9, 32}) {
    for (int round = 0; round < 40; ++round) {
      std::vector<Feature> tracks(static_cast<std::size_t>(rng() % 120));
      for (Feature &f : tracks) {
        f.id = static_cast<int>(rng() % 1000);
        const unsigned special = rng() % 50;
        f.points[0].x = special == 0   ? nan
                        : special == 1 ? inf
                        : special == 2 ? -inf
                                       : 0.5f * (rng() % 60);
        f.points[0].y = special == 3 ? nan : 0.5f * (rng() % 30);
        f.cameras = {{static_cast<int>(rng() % 2), static_cast<int>(rng() % 3) - 1}};
        f.status = {
            {statuses[rng() % 5], f.cameras[1] < 0 ? TrackStatus::NONE : statuses[rng() % 5]}};
        f.age = static_cast<int>(rng() % 3);
      }
      std::vector<Feature> expected = tracks;
      cullNearDuplicatesAllPairs(expected, spacing);
      cullNearDuplicates(tracks, spacing, work);
      for (std::size_t k = 0; k < tracks.size(); ++k) {
        ASSERT_EQ(tracks[k].status, expected[k].status)
            << "spacing " << spacing << ", round " << round << ", track " << k;
      }
    }
  }
}

// Where and when a track was born: its detected position in the first camera.
struct Birth {
  int frameSet = -1;
  Feature::Point pixel;
};

// Runs the tracker over a rendered hand-held sequence that moves from the first
// frame on; keeps every output per frame set and the birth of every track.
class SequenceRun {
 public:
  // Changes the rendered frame set (its index, its frames) before tracking.
  using Compositor = std::function<void(int, testing_support::SyntheticFrameSet &)>;

  SequenceRun(bool stereo, int frames, std::uint64_t seed = 3,
              const std::function<void(testing_support::SequenceOptions &)> &adjust = {}) {
    testing_support::SequenceOptions options;
    options.seed = seed;
    options.stereo = stereo;
    options.duration = frames / 30.0;
    // The kit's sequences start at rest; the tracker must see motion at once.
    options.trajectory.restDuration = 0.0;
    options.trajectory.rampDuration = 0.3;
    if (adjust) adjust(options);
    sequence = std::make_unique<testing_support::SyntheticSequence>(options);
  }

  void run(const odometry::Parameters &parameters) {
    auto tracker = Tracker::build(parameters);
    if (observer) tracker->setObserver(observer);
    auto factory = Image::Factory::build(parameters);
    const auto &rig = sequence->rig();
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (const auto &c : rig.cameras) imuToCameras.push_back(c.imuToCamera);
    std::shared_ptr<const FrameSetConfig> config;
    outputs.clear();
    rendered.clear();
    births.clear();
    bitmaps.clear();
    records.clear();
    // The predictor sees every track's previous position with its id, so the
    // first call that names an id gives the position at which it was detected.
    // It predicts no motion, which the flow treats like no prediction at all.
    const FeaturePredictor predictor =
        [&](const std::vector<Feature::Point> &points, const std::vector<int> &ids, int sourceFrame,
            int targetFrame, int sourceTime, int targetTime, std::vector<Feature::Point> &output) {
          output = points;
          if (sourceFrame != 0 || targetFrame != 0 || sourceTime != 1 || targetTime != 0) return;
          for (std::size_t k = 0; k < ids.size(); ++k) {
            if (births.count(ids[k]) == 0) births[ids[k]] = {current - 1, points[k]};
          }
        };
    for (int i = 0; i < sequence->frameCount(); ++i) {
      current = i;
      rendered.push_back(sequence->frameSet(i));
      auto &synthetic = rendered.back();
      if (compositor) compositor(i, synthetic);
      auto frameSet = std::make_shared<FrameSet>();
      frameSet->resizeFrames(rig.cameras.size());
      frameSet->time = synthetic.time;
      frameSet->index = i;
      frameSet->frameNumber = i;
      if (withVisualization) {
        frameSet->visualization = std::make_unique<odometry::FrameVisualization>();
      }
      for (std::size_t c = 0; c < rig.cameras.size(); ++c) {
        frameSet->frames[c]->camera = rig.cameras[c].camera;
        frameSet->frames[c]->setWidth(synthetic.frames[c].image.cols);
        frameSet->frames[c]->setHeight(synthetic.frames[c].image.rows);
        bitmaps.push_back(util::Bitmap::createReference(synthetic.frames[c].image));
      }
      const std::size_t b = bitmaps.size() - rig.cameras.size();
      if (rig.cameras.size() == 2) {
        auto images = factory->makeStereoImages(*bitmaps[b], *bitmaps[b + 1], rig.cameras[0].camera,
                                                rig.cameras[1].camera, imuToCameras);
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
      } else {
        frameSet->images[0] =
            factory->makeImage(*bitmaps[b], rig.cameras[0].camera, 0, imuToCameras);
      }
      config = FrameSetConfig::update(config, *frameSet, imuToCameras, {}, parameters);
      std::vector<OverlapRect> overlaps;
      for (const auto &setup : config->getCameraSetups()) {
        overlaps.insert(overlaps.end(), setup.overlaps.begin(), setup.overlaps.end());
      }
      TrackerInput input;
      input.frameSet = frameSet;
      input.overlaps = &overlaps;
      input.predictor = &predictor;
      std::vector<Feature> output;
      tracker->process(input, output);
      outputs.push_back(output);
      // The tracker writes a frame set's record only during its own step.
      records.push_back(std::move(frameSet->visualization));
    }
  }

  // Pixel of a world point in camera c of frame set i.
  bool project(const Eigen::Vector3d &world, int i, int c, Eigen::Vector2d &pixel) const {
    const Eigen::Matrix4d worldToCamera = rendered[i].frames[c].cameraToWorld.inverse();
    const Eigen::Vector3d p = (worldToCamera * world.homogeneous()).head<3>();
    return p.z() > 0.1 && sequence->rig().cameras[c].camera->rayToPixel(p, pixel);
  }

  // The scene point seen through a (sub-pixel) position of camera c in frame
  // set i, by casting the ray into the scene.
  bool unproject(const Feature::Point &pixel, int i, int c, Eigen::Vector3d &world) const {
    const Eigen::Matrix4d &cameraToWorld = rendered[i].frames[c].cameraToWorld;
    Eigen::Vector3d ray;
    if (!sequence->rig().cameras[c].camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) {
      return false;
    }
    testing_support::RayHit hit;
    const Eigen::Vector3d direction = (cameraToWorld.topLeftCorner<3, 3>() * ray).normalized();
    if (!sequence->scene().intersect(cameraToWorld.block<3, 1>(0, 3), direction, hit)) return false;
    world = hit.point;
    return true;
  }

  std::unique_ptr<testing_support::SyntheticSequence> sequence;
  Compositor compositor;
  odometry::DebugObserver *observer = nullptr;
  bool withVisualization = false;
  int current = 0;  // the frame set being tracked
  std::vector<std::unique_ptr<odometry::FrameVisualization>> records;  // one per frame set
  std::vector<testing_support::SyntheticFrameSet> rendered;
  std::vector<std::unique_ptr<util::Bitmap>> bitmaps;
  std::vector<std::vector<Feature>> outputs;
  std::map<int, Birth> births;
};

// Checks ids, ages, the budget, the spacing and the accuracy against truth:
// a track follows the scene point under its detected position, so every
// reported position is compared with that point's projection through the true
// camera pose.
void checkTracks(SequenceRun &run, const odometry::Parameters &parameters, bool stereo) {
  std::map<int, int> firstSeen, lastSeen;
  std::map<int, Eigen::Vector3d> worldPoints;
  int maxId = 0;
  std::size_t observations = 0, accurate = 0, roughlyRight = 0, young = 0, youngAccurate = 0;
  for (std::size_t i = 0; i < run.outputs.size(); ++i) {
    const auto &output = run.outputs[i];
    EXPECT_LE(static_cast<int>(output.size()), parameters.tracker.maxTracks);
    // The first two frame sets only start tracks.
    if (i < 2) {
      EXPECT_TRUE(output.empty()) << i;
    }
    for (const Feature &f : output) {
      ASSERT_GT(f.id, 0);
      EXPECT_TRUE(isTracked(f.status[0]));
      EXPECT_EQ(f.frameNumber, static_cast<int>(i));
      if (firstSeen.count(f.id) == 0) {
        // A new id is larger than every id seen before: ids are never reused.
        EXPECT_GT(f.id, maxId);
        maxId = f.id;
        firstSeen[f.id] = static_cast<int>(i);
        EXPECT_EQ(f.age, 1);
        const auto birth = run.births.find(f.id);
        ASSERT_NE(birth, run.births.end()) << f.id;
        EXPECT_EQ(birth->second.frameSet, static_cast<int>(i) - 1);
        Eigen::Vector3d world;
        if (run.unproject(birth->second.pixel, birth->second.frameSet, 0, world)) {
          worldPoints[f.id] = world;
        }
      } else {
        // Tracks are reported in every frame set until they end.
        EXPECT_EQ(lastSeen[f.id], static_cast<int>(i) - 1) << f.id;
        EXPECT_EQ(f.age, std::min<std::int64_t>(parameters.odometry.cameraTrailLength,
                                                i - firstSeen[f.id] + 1));
      }
      lastSeen[f.id] = static_cast<int>(i);
      if (stereo) {
        EXPECT_TRUE(f.cameras[1] == 1 || f.cameras[1] == -1);
      }
      auto world = worldPoints.find(f.id);
      if (world == worldPoints.end()) continue;
      Eigen::Vector2d truth;
      if (!run.project(world->second, static_cast<int>(i), 0, truth)) continue;
      ++observations;
      const double error = (truth - Eigen::Vector2d(f.points[0].x, f.points[0].y)).norm();
      accurate += error < 0.5;
      roughlyRight += error < 2.0;
      if (f.age <= 5) {
        ++young;
        youngAccurate += error < 0.5;
      }
    }
    // Spacing: no two surviving tracks of the same camera pair closer than the
    // duplicate threshold of the smallest spacing (2 square pixels).
    for (std::size_t a = 0; a < output.size(); ++a) {
      for (std::size_t b = a + 1; b < output.size(); ++b) {
        const float dx = output[a].points[0].x - output[b].points[0].x;
        const float dy = output[a].points[0].y - output[b].points[0].y;
        if (output[a].cameras[1] != output[b].cameras[1] && output[a].cameras[1] >= 0 &&
            output[b].cameras[1] >= 0) {
          continue;
        }
        EXPECT_GT(dx * dx + dy * dy, 2.0f) << "frame " << i;
      }
    }
  }
  // Frame-to-frame flow drifts like a random walk, about 0.1 pixel per frame
  // set on this fast hand-held motion: young tracks are within half a pixel
  // of the truth, older ones mostly, and hardly any strays far.
  ASSERT_GT(observations, 500u);
  EXPECT_GT(static_cast<double>(youngAccurate) / young, 0.95)
      << youngAccurate << " of " << young << " within half a pixel in their first 5 frame sets";
  EXPECT_GT(static_cast<double>(accurate) / observations, 0.75)
      << accurate << " of " << observations << " within half a pixel";
  EXPECT_GT(static_cast<double>(roughlyRight) / observations, 0.98)
      << roughlyRight << " of " << observations << " within two pixels";
}

// Masking compares the truncated pixel of every observation in frame 0,
// bounds included. A lost track may hold a position that is not a number or
// far beyond any integer: such a position lies in no rectangle, whatever the
// rectangle's extent, and is never converted to an integer on the way.
TEST(TrackerFrontTest, MaskRectanglesAndPositionsOutsideEveryInteger) {
  constexpr TrackStatus T = TrackStatus::TRACKED, F = TrackStatus::FLOW, M = TrackStatus::MASKED;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Fractions far outside the image give rectangles far beyond the integers.
  const auto rectangles = maskRectangles({0.5, 0.5, 1.0, 1.0, -1e7, -1e7, 0.0, 0.1, 0.2}, 640, 480);
  ASSERT_EQ(rectangles.size(), 2u);
  EXPECT_EQ(rectangles[0].x0, 320.0);
  EXPECT_EQ(rectangles[0].y1, 480.0);
  EXPECT_EQ(rectangles[1].x0, -6.4e9);
  EXPECT_EQ(rectangles[1].y1, 48.0);
  struct Case {
    Feature::Point point;
    int camera;
    TrackStatus status;
    TrackStatus expected;
  };
  const Case cases[] = {
      {{320.0f, 240.0f}, 0, T, M},  // corner, bounds included
      {{319.9f, 300.0f}, 0, T, T},  // truncates to 319
      {{640.9f, 480.9f}, 0, T, M},  // truncates to the far corner
      {{400.0f, 300.0f}, 1, T, T},  // another frame
      {{-5.0f, 10.0f}, 0, T, M},    // inside the far-reaching rectangle
      {{-0.5f, 60.0f}, 0, F, F},    // truncates to 0, but below the row 48
      {{nan, 10.0f}, 0, F, F},      // lost, not a number
      {{10.0f, nan}, 0, F, F},     {{-inf, 10.0f}, 0, F, F},
      {{-1e30f, 10.0f}, 0, F, F},  // far beyond the rectangle's -6.4e9
      {{3e9f, 300.0f}, 0, F, F},   // beyond the first rectangle's x1
  };
  std::vector<Feature> features;
  for (const Case &c : cases) {
    Feature f;
    f.cameras = {{c.camera, -1}};
    f.status = {{c.status, TrackStatus::NONE}};
    f.points[0] = c.point;
    features.push_back(f);
  }
  // A second observation in frame 0 masks too.
  Feature second;
  second.cameras = {{1, 0}};
  second.status = {{T, T}};
  second.points = {{{10.0f, 10.0f}, {500.0f, 400.0f}}};
  features.push_back(second);
  applyFeatureMasks(features, rectangles);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(features[i].status[0], cases[i].expected) << "case " << i;
  }
  EXPECT_EQ(features.back().status[0], M);
  EXPECT_EQ(features.back().status[1], M);
}

TEST(TrackerFrontTest, MonoSequence) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = false;
  SequenceRun run(false, 40);
  run.run(parameters);
  checkTracks(run, parameters, false);
}

TEST(TrackerFrontTest, StereoSequenceAndDeterminism) {
  odometry::Parameters parameters;
  SequenceRun run(true, 40);
  run.run(parameters);
  checkTracks(run, parameters, true);
  std::size_t stereoTracks = 0;
  for (const Feature &f : run.outputs.back()) stereoTracks += f.cameras[1] == 1;
  EXPECT_GT(stereoTracks, 20u);
  // Single-camera tracks stay within their share of the budget.
  for (const auto &output : run.outputs) {
    std::size_t single = 0;
    for (const Feature &f : output) single += f.cameras[1] != 1 || !isTracked(f.status[1]);
    EXPECT_LE(single, 50u);
  }
  const auto first = run.outputs;
  run.run(parameters);
  ASSERT_EQ(run.outputs.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(run.outputs[i].size(), first[i].size()) << i;
    for (std::size_t k = 0; k < first[i].size(); ++k) {
      EXPECT_EQ(run.outputs[i][k].id, first[i][k].id);
      EXPECT_EQ(run.outputs[i][k].points[0].x, first[i][k].points[0].x);
      EXPECT_EQ(run.outputs[i][k].points[1].y, first[i][k].points[1].y);
      EXPECT_EQ(run.outputs[i][k].status[1], first[i][k].status[1]);
    }
  }
}

TEST(TrackerFrontTest, AgeStopsAtTheTrackWindowLength) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = false;
  parameters.odometry.cameraTrailLength = 4;
  SequenceRun run(false, 14);
  run.run(parameters);
  std::map<int, std::int64_t> lastAge;
  std::size_t atCap = 0;
  for (const auto &output : run.outputs) {
    for (const Feature &f : output) {
      ASSERT_LE(f.age, 4);
      auto last = lastAge.find(f.id);
      if (last != lastAge.end() && last->second == 4) {
        // Once reached, the cap holds.
        EXPECT_EQ(f.age, 4);
        ++atCap;
      }
      lastAge[f.id] = f.age;
    }
  }
  EXPECT_GT(atCap, 100u);
}

TEST(TrackerFrontTest, MaskedRegionHoldsNoTracks) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = false;
  parameters.tracker.featureMaskRectangles = {0.0, 0.0, 0.5, 1.0};
  SequenceRun run(false, 12);
  run.run(parameters);
  std::size_t total = 0;
  for (const auto &output : run.outputs) {
    for (const Feature &f : output) {
      ++total;
      EXPECT_GT(static_cast<int>(f.points[0].x), 320);
    }
  }
  EXPECT_GT(total, 100u);
}

// A textured square pasted into every rendered frame that circles over the
// image on its own, whatever the camera does: an object that moves
// independently of the static scene. In stereo it is pasted into the second
// image where a point 1.5 m in front of the first camera would appear, so its
// stereo matches are plausible.
class MovingPatch {
 public:
  static constexpr int kSize = 96;

  explicit MovingPatch(const testing_support::SyntheticSequence &sequence)
      : sequence_(sequence), texture_(kSize, kSize, CV_8UC1) {
    const cv::Mat values = testing_support::makeRandomTexture(77, kSize, kSize, 100.0, 0.04);
    values.convertTo(texture_, CV_8UC1, 255.0);
  }

  // Top-left corner of the square in the first camera at frame set i.
  static Eigen::Vector2i corner(int i) {
    const double angle = 2.0 * M_PI * i / 24.0;
    return Eigen::Vector2i(static_cast<int>(std::lround(272.0 + 90.0 * std::cos(angle))),
                           static_cast<int>(std::lround(192.0 + 60.0 * std::sin(angle))));
  }

  // Inside the square at frame set i, at least `margin` pixels from its edges
  // (a negative margin grows the square).
  static bool inside(const Feature::Point &p, int i, float margin) {
    const Eigen::Vector2i c = corner(i);
    return p.x >= c.x() + margin && p.x <= c.x() + kSize - 1 - margin && p.y >= c.y() + margin &&
           p.y <= c.y() + kSize - 1 - margin;
  }

  void paste(int i, testing_support::SyntheticFrameSet &set) const {
    const Eigen::Vector2i c = corner(i);
    texture_.copyTo(set.frames[0].image(cv::Rect(c.x(), c.y(), kSize, kSize)));
    if (set.frames.size() < 2) return;
    const auto &rig = sequence_.rig();
    Eigen::Vector3d ray;
    const Eigen::Vector2d centre(c.x() + kSize / 2.0, c.y() + kSize / 2.0);
    ASSERT_TRUE(rig.cameras[0].camera->pixelToRay(centre, ray));
    const Eigen::Matrix4d firstToSecond =
        rig.cameras[1].imuToCamera * rig.cameras[0].imuToCamera.inverse();
    const Eigen::Vector3d point = (firstToSecond * (ray * (1.5 / ray.z())).homogeneous()).head<3>();
    Eigen::Vector2d pixel;
    ASSERT_TRUE(rig.cameras[1].camera->rayToPixel(point, pixel));
    const int x = static_cast<int>(std::lround(pixel.x() - kSize / 2.0));
    const int y = static_cast<int>(std::lround(pixel.y() - kSize / 2.0));
    texture_.copyTo(set.frames[1].image(cv::Rect(x, y, kSize, kSize)));
  }

 private:
  const testing_support::SyntheticSequence &sequence_;
  cv::Mat texture_;
};

struct PatchCounts {
  std::size_t patchTracks = 0;         // tracks detected well inside the patch
  std::size_t patchReports = 0;        // outputs of those tracks
  std::size_t patchStereoReports = 0;  // of those, outputs seen by both cameras
  std::size_t sceneTracks = 0;         // tracks detected well away from the patch
  std::size_t sceneReported = 0;       // of those, tracks reported at least once
};

PatchCounts runWithMovingPatch(bool stereo, const odometry::Parameters &parameters) {
  // The camera only turns, and slower than the patch moves over the image:
  // with a moving camera centre a single camera cannot tell an object that
  // moves along its epipolar line from a static one.
  SequenceRun run(stereo, 40, 3, [](testing_support::SequenceOptions &options) {
    options.trajectory.positionAmplitude = 0.0;
    options.trajectory.yawAmplitude = 0.15;
    options.trajectory.tiltAmplitude = 0.08;
  });
  const MovingPatch patch(*run.sequence);
  run.compositor = [&](int i, testing_support::SyntheticFrameSet &set) { patch.paste(i, set); };
  run.run(parameters);
  std::map<int, std::size_t> reports, stereoReports;
  for (const auto &output : run.outputs) {
    for (const Feature &f : output) {
      ++reports[f.id];
      stereoReports[f.id] += isTracked(f.status[1]);
    }
  }
  // Tracks born in the last frame set were never tracked, so never judged.
  const int lastBirth = static_cast<int>(run.outputs.size()) - 2;
  PatchCounts counts;
  for (const auto &[id, birth] : run.births) {
    if (birth.frameSet >= lastBirth) continue;
    const std::size_t reported = reports.count(id) ? reports[id] : 0;
    if (MovingPatch::inside(birth.pixel, birth.frameSet, 6.0f)) {
      ++counts.patchTracks;
      counts.patchReports += reported;
      counts.patchStereoReports += stereoReports.count(id) ? stereoReports[id] : 0;
    } else if (!MovingPatch::inside(birth.pixel, birth.frameSet, -10.0f)) {
      ++counts.sceneTracks;
      counts.sceneReported += reported > 0;
    }
  }
  return counts;
}

// Tracks on an independently moving object disagree with the camera motion
// that the scene's tracks agree on: RANSAC ends them at their first step,
// while the scene's tracks live on. Without RANSAC the same tracks follow the
// patch for many frame sets, so the test sees the outlier rejection itself.
TEST(TrackerFrontTest, IndependentlyMovingPatchIsRejectedAsOutlier) {
  for (const bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    odometry::Parameters parameters;
    parameters.tracker.useStereo = stereo;
    const PatchCounts with = runWithMovingPatch(stereo, parameters);
    ASSERT_GT(with.patchTracks, 10u);
    ASSERT_GT(with.sceneTracks, 100u);
    // Nearly every scene track is reported. A patch track seen by both
    // cameras is tested against the stereo pose and ends at once. A single
    // camera's tracks are tested as one group; in stereo that group holds only
    // the few tracks without a stereo match, so patch tracks that lose their
    // match may outnumber the scene there and live a few frame sets longer.
    EXPECT_GT(static_cast<double>(with.sceneReported) / with.sceneTracks, 0.9)
        << with.sceneReported << " of " << with.sceneTracks << " scene tracks reported";
    EXPECT_LT(static_cast<double>(with.patchStereoReports) / with.patchTracks, 0.1)
        << with.patchStereoReports << " stereo reports of " << with.patchTracks << " patch tracks";
    EXPECT_LT(static_cast<double>(with.patchReports) / with.patchTracks, stereo ? 0.6 : 0.1)
        << with.patchReports << " reports of " << with.patchTracks << " patch tracks";

    parameters.tracker.monoRansac = false;
    parameters.tracker.stereoRansac = false;
    const PatchCounts without = runWithMovingPatch(stereo, parameters);
    // Fewer patch tracks are born: those that live on keep the room taken.
    ASSERT_GE(without.patchTracks, 3u);
    EXPECT_GT(static_cast<double>(without.patchReports) / without.patchTracks, 3.0)
        << without.patchReports << " reports of " << without.patchTracks << " patch tracks";
  }
}

// Keeps every track list it receives, with the frame set being tracked.
class RecordingObserver : public odometry::DebugObserver {
 public:
  struct Call {
    int frameSet;
    std::vector<Feature> tracks;
  };

  explicit RecordingObserver(const SequenceRun &run) : run_(run) {}
  void onTracks(const std::vector<Feature> &tracks) override {
    calls.push_back({run_.current, tracks});
  }

  std::vector<Call> calls;

 private:
  const SequenceRun &run_;
};

std::set<int> idsOf(const std::vector<Feature> &features) {
  std::set<int> ids;
  for (const Feature &f : features) {
    if (f.id > 0) ids.insert(f.id);
  }
  return ids;
}

void expectSameOutputs(const SequenceRun &a, const SequenceRun &b) {
  ASSERT_EQ(a.outputs.size(), b.outputs.size());
  for (std::size_t i = 0; i < a.outputs.size(); ++i) {
    ASSERT_EQ(a.outputs[i].size(), b.outputs[i].size()) << i;
    for (std::size_t k = 0; k < a.outputs[i].size(); ++k) {
      EXPECT_EQ(a.outputs[i][k].id, b.outputs[i][k].id);
      EXPECT_EQ(a.outputs[i][k].points[0].x, b.outputs[i][k].points[0].x);
      EXPECT_EQ(a.outputs[i][k].status[1], b.outputs[i][k].status[1]);
    }
  }
}

// Equal ids, ages, statuses and positions, to the bit, in every output.
void expectIdenticalTracks(const SequenceRun &a, const SequenceRun &b) {
  ASSERT_EQ(a.outputs.size(), b.outputs.size());
  for (std::size_t i = 0; i < a.outputs.size(); ++i) {
    const std::vector<Feature> &x = a.outputs[i], &y = b.outputs[i];
    ASSERT_EQ(x.size(), y.size()) << i;
    for (std::size_t k = 0; k < x.size(); ++k) {
      EXPECT_EQ(x[k].id, y[k].id) << i;
      EXPECT_EQ(x[k].age, y[k].age) << i;
      EXPECT_EQ(x[k].status, y[k].status) << i;
      EXPECT_EQ(std::memcmp(x[k].points.data(), y[k].points.data(), sizeof(x[k].points)), 0)
          << i << " track " << x[k].id;
    }
  }
}

// Once the live tracks fill the budget no candidate can be taken, and the
// step skips detection unless the candidates are shown to someone. The tracks
// must come out as when an observer makes every step detect, with one camera
// and two, over steps with the budget spent and with room left.
TEST(TrackerFrontTest, SpentBudgetSkipsDetectionAndKeepsTheTracks) {
  constexpr int kFrames = 12;
  for (const bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    odometry::Parameters parameters;
    parameters.tracker.maxTracks = 15;
    SequenceRun plain(stereo, kFrames);
    plain.run(parameters);
    parameters.tracker.forwardFeatures = true;
    SequenceRun watched(stereo, kFrames);
    RecordingObserver observer(watched);
    watched.observer = &observer;
    watched.run(parameters);
    expectIdenticalTracks(plain, watched);
    int spent = 0, room = 0;
    for (std::size_t i = 2; i < plain.outputs.size(); ++i) {
      // A step's output is its tracks before new ones are taken.
      const int live = static_cast<int>(plain.outputs[i].size());
      (live >= parameters.tracker.maxTracks ? spent : room) += 1;
    }
    EXPECT_GT(spent, 0);
    EXPECT_GT(room, 0);
  }
}

// Unless someone is shown the candidates, a step refines (and with two
// cameras matches into the second image) only the candidates it can accept:
// in order, until the budget is filled by candidates tracked in every image,
// as long as no mask rectangle or range check rejects any of them. The tracks
// must come out, to the bit, as when an observer makes every step process all
// candidates. With the budget below the candidate counts, the conditions that
// call for every candidate change which ones are taken; with two cameras,
// steps whose matched candidates fill the budget stop early, and steps whose
// matched candidates do not fill it (single-camera ones are then taken, when
// allowed) go through the whole list.
TEST(TrackerFrontTest, CandidatesRefinedUpToTheBudgetKeepTheTracks) {
  constexpr int kFrames = 12;
  struct Case {
    const char *name;
    bool stereo;
    int maxTracks;
    std::function<void(odometry::TrackerParameters &)> adjust;
    // Rolls the second camera about its optical axis: candidates far from
    // the centre find no match, so that steps refine and match several runs
    // of candidates before the budget fills.
    bool turned = false;
  };
  const auto none = [](odometry::TrackerParameters &) {};
  const Case cases[] = {
      {"mono", false, 60, none},
      {"mono, mask rectangle", false, 60,
       [](odometry::TrackerParameters &t) {
         t.featureMaskRectangles = {0.0, 0.0, 0.5, 1.0};
       }},
      {"mono, tracked image fraction", false, 60,
       [](odometry::TrackerParameters &t) { t.trackedImageFraction = 0.6; }},
      {"stereo", true, 60, none},
      {"stereo, large budget", true, 150, none},
      {"stereo, no single-camera tracks", true, 60,
       [](odometry::TrackerParameters &t) { t.allowMonoTracks = false; }},
      {"stereo, second camera turned", true, 60, none, true},
      {"stereo, second camera turned, no single-camera tracks", true, 60,
       [](odometry::TrackerParameters &t) { t.allowMonoTracks = false; }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    odometry::Parameters parameters;
    parameters.tracker.maxTracks = c.maxTracks;
    c.adjust(parameters.tracker);
    const auto scene = [&c](testing_support::SequenceOptions &options) {
      if (c.turned) options.rig.secondCameraRotation = Eigen::Vector3d(0.0, 0.0, 0.12);
    };
    SequenceRun plain(c.stereo, kFrames, 3, scene);
    plain.run(parameters);
    parameters.tracker.forwardFeatures = true;
    SequenceRun watched(c.stereo, kFrames, 3, scene);
    RecordingObserver observer(watched);
    watched.observer = &observer;
    watched.run(parameters);
    expectIdenticalTracks(plain, watched);
    // Steps that took some of their candidates but not all, so that a limit
    // mattered; with two cameras, those that took fewer than their matched
    // candidates and those that took more.
    int partial = 0, filled = 0, unfilled = 0;
    for (std::size_t call = 1; call < observer.calls.size(); call += 2) {
      const std::vector<Feature> &fresh = observer.calls[call].tracks;
      const std::size_t born = idsOf(fresh).size();
      partial += born > 0 && born < fresh.size();
      const auto matched =
          static_cast<std::size_t>(std::count_if(fresh.begin(), fresh.end(), [](const Feature &f) {
            return isTracked(f.status[0]) && isTracked(f.status[1]);
          }));
      filled += born > 0 && born < matched;
      unfilled += born > matched || (born == matched && born < fresh.size());
    }
    EXPECT_GT(partial, 0);
    if (c.stereo) {
      EXPECT_GT(filled, 0);
      EXPECT_GT(unfilled, 0);
    }
  }
}

// With publishing on, every step hands the observer the tracks it followed,
// whatever became of them, and then every new candidate, accepted or not.
TEST(TrackerFrontTest, ObserverReceivesTrackedAndNewFeatures) {
  constexpr int kFrames = 10;
  odometry::Parameters parameters;
  parameters.tracker.forwardFeatures = true;
  SequenceRun plain(true, kFrames);
  plain.run(parameters);  // publishing on, but no observer

  SequenceRun run(true, kFrames);
  RecordingObserver observer(run);
  run.observer = &observer;
  run.run(parameters);
  expectSameOutputs(run, plain);

  // Two calls per step, none for the first frame set.
  const int frames = static_cast<int>(run.outputs.size());
  ASSERT_EQ(observer.calls.size(), 2u * (frames - 1));
  std::size_t notTracked = 0, rejectedCandidates = 0;
  for (int i = 1; i < frames; ++i) {
    SCOPED_TRACE(i);
    const auto &tracked = observer.calls[2 * (i - 1)];
    const auto &fresh = observer.calls[2 * (i - 1) + 1];
    EXPECT_EQ(tracked.frameSet, i);
    EXPECT_EQ(fresh.frameSet, i);
    for (const auto *call : {&tracked, &fresh}) {
      for (const Feature &f : call->tracks) EXPECT_EQ(f.frameNumber, i);
    }
    // The tracks followed are those left by the previous step: its survivors
    // and the candidates it accepted.
    std::set<int> expected;
    if (i > 1) {
      expected = idsOf(run.outputs[i - 1]);
      const std::set<int> accepted = idsOf(observer.calls[2 * (i - 2) + 1].tracks);
      expected.insert(accepted.begin(), accepted.end());
    }
    EXPECT_EQ(idsOf(tracked.tracks), expected);
    EXPECT_EQ(tracked.tracks.size(), expected.size());
    for (const Feature &f : tracked.tracks) notTracked += !isTracked(f.status[0]);
    // Tracks born here are reported from the next step on.
    EXPECT_FALSE(fresh.tracks.empty());
    const std::set<int> born = idsOf(fresh.tracks);
    for (const Feature &f : fresh.tracks) {
      rejectedCandidates += f.id == -1;
      EXPECT_TRUE(f.id == -1 || f.id > 0);
    }
    if (i + 1 < frames) {
      for (const Feature &f : run.outputs[i + 1]) {
        if (f.age == 1) {
          EXPECT_EQ(born.count(f.id), 1u) << f.id;
        }
      }
    }
  }
  EXPECT_GT(notTracked, 0u);
  EXPECT_GT(rejectedCandidates, 0u);

  // Publishing off: the observer hears nothing.
  parameters.tracker.forwardFeatures = false;
  observer.calls.clear();
  run.run(parameters);
  EXPECT_TRUE(observer.calls.empty());
}

// A frame set with a visualisation record gets the predictions, the lists
// handed to RANSAC, the epipolar pairs, the detection mask and the track
// statistics of its step; the record changes nothing about the tracking.
TEST(TrackerFrontTest, VisualizationRecordIsFilled) {
  constexpr int kFrames = 8;
  namespace codes = odometry::parameter_codes;
  odometry::Parameters parameters;
  SequenceRun plain(true, kFrames);
  plain.run(parameters);

  // Temporal predictions, new stereo pairs, masks and statistics.
  parameters.tracker.flowVisualization = codes::flowVisualization::TEMPORAL;
  parameters.tracker.epipolarVisualization = codes::epipolarVisualization::FLOW;
  parameters.tracker.detectionMaskVisualization = true;
  parameters.tracker.trackStatistics = true;
  parameters.tracker.forwardFeatures = true;
  SequenceRun run(true, kFrames);
  RecordingObserver observer(run);
  run.observer = &observer;
  run.withVisualization = true;
  run.run(parameters);
  expectSameOutputs(run, plain);
  const int frames = static_cast<int>(run.outputs.size());
  ASSERT_EQ(run.records.size(), static_cast<std::size_t>(frames));
  ASSERT_EQ(observer.calls.size(), 2u * (frames - 1));
  // The first frame set is only stored.
  EXPECT_TRUE(run.records[0]->predictedPoints.empty());
  EXPECT_TRUE(run.records[0]->detectionMasks.empty());
  EXPECT_EQ(run.records[0]->trackStatistics, nullptr);
  for (int i = 1; i < frames; ++i) {
    SCOPED_TRACE(i);
    const odometry::FrameVisualization &record = *run.records[i];
    const auto &previous = record.ransacPreviousFeatures;
    const auto &current = record.ransacCurrentFeatures;
    // The lists handed to RANSAC, after it judged them: what the observer got.
    const auto &tracked = observer.calls[2 * (i - 1)].tracks;
    ASSERT_EQ(current.size(), tracked.size());
    ASSERT_EQ(previous.size(), tracked.size());
    for (std::size_t k = 0; k < current.size(); ++k) {
      EXPECT_EQ(previous[k].id, tracked[k].id);
      EXPECT_EQ(current[k].id, tracked[k].id);
      EXPECT_EQ(current[k].status, tracked[k].status);
      EXPECT_EQ(current[k].points[0].x, tracked[k].points[0].x);
    }
    // Temporal predictions in the first camera, one per track; the test's
    // predictor predicts no motion.
    ASSERT_EQ(record.predictedPoints.size(), 2u);
    EXPECT_TRUE(record.predictedPoints[1].empty());
    ASSERT_EQ(record.predictedPoints[0].size(), previous.size());
    for (const Feature &f : previous) {
      const auto predicted = record.predictedPoints[0].find(f.id);
      ASSERT_NE(predicted, record.predictedPoints[0].end()) << f.id;
      EXPECT_EQ(predicted->second.x, f.points[0].x);
      EXPECT_EQ(predicted->second.y, f.points[0].y);
    }
    // The new candidates with a stereo match, in order, with their curves.
    std::vector<const Feature *> pairs;
    for (const Feature &f : observer.calls[2 * (i - 1) + 1].tracks) {
      if (isTracked(f.status[1])) pairs.push_back(&f);
    }
    EXPECT_FALSE(pairs.empty());
    ASSERT_EQ(record.epipolarSourcePoints.size(), pairs.size());
    ASSERT_EQ(record.epipolarTargetPoints.size(), pairs.size());
    ASSERT_EQ(record.epipolarCurves.size(), pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      EXPECT_EQ(record.epipolarSourcePoints[k].x, pairs[k]->points[0].x);
      EXPECT_EQ(record.epipolarTargetPoints[k].y, pairs[k]->points[1].y);
      EXPECT_FALSE(record.epipolarCurves[k].empty());
    }
    // The primary camera's detection mask, blanked around the tracks.
    ASSERT_EQ(record.detectionMasks.size(), 2u);
    const cv::Mat &mask = record.detectionMasks[0];
    ASSERT_EQ(mask.cols, 640);
    ASSERT_EQ(mask.rows, 480);
    if (!previous.empty()) {
      EXPECT_LT(cv::countNonZero(mask), mask.cols * mask.rows);
    }
    EXPECT_TRUE(record.detectionMasks[1].empty());
    EXPECT_NE(record.trackStatistics, nullptr);
  }

  // Stereo predictions and tracked stereo pairs; no statistics.
  parameters.tracker.flowVisualization = codes::flowVisualization::STEREO;
  parameters.tracker.epipolarVisualization = codes::epipolarVisualization::DESCRIPTOR;
  parameters.tracker.detectionMaskVisualization = false;
  parameters.tracker.trackStatistics = false;
  run.run(parameters);
  expectSameOutputs(run, plain);
  std::size_t drawn = 0;
  for (int i = 1; i < frames; ++i) {
    SCOPED_TRACE(i);
    const odometry::FrameVisualization &record = *run.records[i];
    const auto &current = record.ransacCurrentFeatures;
    ASSERT_EQ(record.predictedPoints.size(), 2u);
    EXPECT_TRUE(record.predictedPoints[0].empty());
    // Stereo predictions start from the first camera's new positions.
    ASSERT_EQ(record.predictedPoints[1].size(), current.size());
    for (const Feature &f : current) {
      EXPECT_EQ(record.predictedPoints[1].at(f.id).x, f.points[0].x);
    }
    // Drawn: the tracked pairs whose first observation survived the flow and
    // the epipolar check; RANSAC may reject some of them afterwards.
    std::size_t stillTracked = 0;
    for (const Feature &f : current) stillTracked += isTracked(f.status[0]);
    const std::size_t count = record.epipolarSourcePoints.size();
    EXPECT_GE(count, stillTracked);
    EXPECT_LE(count, current.size());
    EXPECT_EQ(record.epipolarTargetPoints.size(), count);
    EXPECT_EQ(record.epipolarCurves.size(), count);
    drawn += count;
    for (const Feature::Point &p : record.epipolarSourcePoints) {
      EXPECT_TRUE(std::any_of(current.begin(), current.end(), [&](const Feature &f) {
        return f.points[0].x == p.x && f.points[0].y == p.y;
      }));
    }
    EXPECT_TRUE(record.detectionMasks.size() == 2u && record.detectionMasks[0].empty());
    EXPECT_EQ(record.trackStatistics, nullptr);
  }
  EXPECT_GT(drawn, 100u);
}

}  // namespace
}  // namespace tracker
