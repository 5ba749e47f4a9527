/*
 * Tests the tracker front by rendering synthetic mono or stereo sequences with depth, pushing each
 * frame set through a freshly built tracker and checking the reported features against the scene.
 * SequenceRun keeps the rendered frames and bitmaps after run returns, so project and unproject
 * can use them when checkTracks later walks the outputs in frame order. checkTracks ties each
 * track id to the scene point behind its first reported pixel and measures later positions against
 * that point's projection. Other tests cover the spacing formula, repeatability of a second run,
 * the stereo share of tracks and a feature mask.
 */
#include "tracker/tracker_front.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <map>
#include <set>

#include "parameters/parameters.h"
#include "testing/scene_sequence.h"
#include "tracker/camera.h"
#include "tracker/frame.h"
#include "tracker/frame_set.h"
#include "tracker/frame_set_config.h"
#include "tracker/image.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

TEST(TrackerFrontTest, FeatureSpacing) {
  // Worked through the header formula: min(640, 480) x 0.0667 = 32.016, which rounds to 32. For -5
  // it is 32.016 x 0.269 = 8.6, giving 9. For 5 it is 32.016 x 3.713 = 118.9, giving 119. For
  // 40x30 it is 30 x 0.0667 x 0.269 = 0.54, which rounds to 1 and is raised to the floor of 2.
  EXPECT_EQ(featureSpacing(0, 640, 480, 0.0667), 32);
  EXPECT_EQ(featureSpacing(-5, 640, 480, 0.0667), 9);
  EXPECT_EQ(featureSpacing(5, 640, 480, 0.0667), 119);
  EXPECT_EQ(featureSpacing(-5, 40, 30, 0.0667), 2);
}

struct Observation {
  int frame;
  Feature feature;
};

// Runs the tracker over a rendered sequence; returns every output per frame.
class SequenceRun {
 public:
  // The duration is frames / 30 seconds. Depth is rendered so that unproject can turn a reported
  // pixel back into a scene point.
  SequenceRun(bool stereo, int frames, std::uint64_t seed = 3) {
    testing_support::SequenceOptions options;
    options.seed = seed;
    options.stereo = stereo;
    options.duration = frames / 30.0;
    options.render.depth = true;
    sequence = std::make_unique<testing_support::SyntheticSequence>(options);
  }

  void run(const odometry::Parameters &parameters) {
    auto tracker = buildTracker(parameters);
    auto factory = Image::Factory::build(parameters);
    const auto &rig = sequence->rig();
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (const auto &c : rig.cameras) imuToCameras.push_back(c.imuToCamera);
    std::shared_ptr<const FrameSetConfig> config;
    outputs.clear();
    rendered.clear();
    for (int i = 0; i < sequence->frameCount(); ++i) {
      rendered.push_back(sequence->frameSet(i));
      auto &synthetic = rendered.back();
      auto frameSet = std::make_shared<FrameSet>();
      frameSet->resizeFrames(rig.cameras.size());
      frameSet->time = synthetic.time;
      // index and frameNumber are both the loop counter, and checkTracks expects each feature's
      // frameNumber to equal its position in outputs.
      frameSet->index = i;
      frameSet->frameNumber = i;
      for (std::size_t c = 0; c < rig.cameras.size(); ++c) {
        frameSet->frames[c]->camera = rig.cameras[c].camera;
        frameSet->frames[c]->setWidth(synthetic.frames[c].image.cols);
        frameSet->frames[c]->setHeight(synthetic.frames[c].image.rows);
        bitmaps.push_back(util::Bitmap::createReference(synthetic.frames[c].image));
      }
      // bitmaps is never cleared, so it grows across frame sets and across repeated runs. The last
      // camera-count entries belong to this frame set, and b is the first of them.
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
      // The previous configuration is fed back each step. Overlaps are rebuilt from the current
      // configuration and live only until process returns.
      config = FrameSetConfig::update(config, *frameSet, imuToCameras, {}, parameters);
      std::vector<OverlapRect> overlaps;
      for (const auto &setup : config->getCameraSetups()) {
        overlaps.insert(overlaps.end(), setup.overlaps.begin(), setup.overlaps.end());
      }
      TrackerInput input;
      input.frameSet = frameSet;
      input.overlaps = &overlaps;
      std::vector<Feature> output;
      tracker->process(input, output);
      outputs.push_back(output);
    }
  }

  // Pixel of a world point in camera c of frame set i.
  bool project(const Eigen::Vector3d &world, int i, int c, Eigen::Vector2d &pixel) const {
    // The world point is moved into camera coordinates. A point with depth 0.1 or less, or one the
    // camera model cannot map, counts as not visible, and the caller then skips it.
    const Eigen::Matrix4d worldToCamera = rendered[i].frames[c].cameraToWorld.inverse();
    const Eigen::Vector3d p = (worldToCamera * world.homogeneous()).head<3>();
    return p.z() > 0.1 && sequence->rig().cameras[c].camera->rayToPixel(p, pixel);
  }

  // The world point seen through a pixel of camera c of frame set i.
  bool unproject(const Feature::Point &pixel, int i, int c, Eigen::Vector3d &world) const {
    const auto &frame = rendered[i].frames[c];
    // The pixel is rounded to the nearest depth sample, and a depth of zero or less means no
    // surface. The depth is measured along the optical axis, so the ray is scaled by z / ray.z.
    // For example, the ray (0.1, 0, 1) at depth 2 gives the camera point (0.2, 0, 2).
    const int x = static_cast<int>(std::lround(pixel.x));
    const int y = static_cast<int>(std::lround(pixel.y));
    if (x < 0 || y < 0 || x >= frame.depth.cols || y >= frame.depth.rows) return false;
    const float z = frame.depth.at<float>(y, x);
    Eigen::Vector3d ray;
    if (z <= 0.0f ||
        !sequence->rig().cameras[c].camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) {
      return false;
    }
    world = (frame.cameraToWorld * (ray * (z / ray.z())).homogeneous()).head<3>();
    return true;
  }

  std::unique_ptr<testing_support::SyntheticSequence> sequence;
  std::vector<testing_support::SyntheticFrameSet> rendered;
  std::vector<std::unique_ptr<util::Bitmap>> bitmaps;
  std::vector<std::vector<Feature>> outputs;
};

// Walks every frame set's output and checks three things. The count stays within maxTracks, ids
// are fresh and continuous, and ages grow. At least 90% of the observations that can be checked
// must lie within half a pixel of the projected truth. No two comparable tracks may lie closer
// than sqrt(2) pixels.
void checkTracks(SequenceRun &run, const odometry::Parameters &parameters, bool stereo) {
  std::map<int, int> firstSeen, lastSeen;
  std::map<int, Eigen::Vector3d> worldPoints;
  int maxId = 0;
  std::size_t observations = 0, accurate = 0;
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
        // A newly seen id is tied to the scene only when its first pixel has valid depth. Ids
        // without a world point are still checked for age and continuity.
        EXPECT_EQ(f.age, 1);
        // The truth of a track is the scene point behind its first reported
        // position; later positions must follow that point's projection.
        Eigen::Vector3d world;
        if (run.unproject(f.points[0], static_cast<int>(i), 0, world)) {
          worldPoints[f.id] = world;
        }
      } else {
        // Tracks are reported in every frame set until they end.
        EXPECT_EQ(lastSeen[f.id], static_cast<int>(i) - 1) << f.id;
        // The age is capped at the trail length. A track first seen in frame set 5 must report age
        // 4 at frame set 8 when the trail length is at least 4.
        EXPECT_EQ(f.age, std::min<std::int64_t>(parameters.odometry.cameraTrailLength,
                                                i - firstSeen[f.id] + 1));
      }
      lastSeen[f.id] = static_cast<int>(i);
      if (stereo) {
        // In a stereo run, a track's second camera entry is 1 when it is seen in both cameras and
        // -1 when it is not.
        EXPECT_TRUE(f.cameras[1] == 1 || f.cameras[1] == -1);
      }
      auto world = worldPoints.find(f.id);
      if (world == worldPoints.end()) continue;
      Eigen::Vector2d truth;
      if (!run.project(world->second, static_cast<int>(i), 0, truth)) continue;
      ++observations;
      const double error = (truth - Eigen::Vector2d(f.points[0].x, f.points[0].y)).norm();
      if (error < 0.5) ++accurate;
    }
    // Spacing: no two surviving tracks of the same camera pair closer than the
    // duplicate threshold of the smallest spacing (2 square pixels).
    for (std::size_t a = 0; a < output.size(); ++a) {
      for (std::size_t b = a + 1; b < output.size(); ++b) {
        const float dx = output[a].points[0].x - output[b].points[0].x;
        const float dy = output[a].points[0].y - output[b].points[0].y;
        // Two tracks are skipped only when both have a second camera entry and those entries
        // differ. A -1 entry is compared with every other track.
        if (output[a].cameras[1] != output[b].cameras[1] && output[a].cameras[1] >= 0 &&
            output[b].cameras[1] >= 0) {
          continue;
        }
        // The squared distance must exceed 2. Two tracks 1 pixel apart in both x and y give
        // exactly 2 and fail.
        EXPECT_GT(dx * dx + dy * dy, 2.0f) << "frame " << i;
      }
    }
  }
  // More than 500 checked observations are required, so the 90% ratio rests on enough data.
  ASSERT_GT(observations, 500u);
  EXPECT_GT(static_cast<double>(accurate) / observations, 0.9)
      << accurate << " of " << observations << " within half a pixel";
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
  // Counts only the last frame set's tracks whose second camera entry is 1.
  for (const Feature &f : run.outputs.back()) stereoTracks += f.cameras[1] == 1;
  EXPECT_GT(stereoTracks, 20u);
  // Single-camera tracks stay within their share of the budget.
  for (const auto &output : run.outputs) {
    std::size_t single = 0;
    // A track counts as single when it has no second camera, or when its second observation is not
    // tracked.
    for (const Feature &f : output) single += f.cameras[1] != 1 || !isTracked(f.status[1]);
    EXPECT_LE(single, 50u);
  }
  // A full copy is taken because run clears outputs. The second run with the same parameters must
  // match it exactly, float for float.
  const auto first = run.outputs;
  run.run(parameters);
  ASSERT_EQ(run.outputs.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(run.outputs[i].size(), first[i].size()) << i;
    for (std::size_t k = 0; k < first[i].size(); ++k) {
      EXPECT_EQ(run.outputs[i][k].id, first[i][k].id);
      EXPECT_EQ(run.outputs[i][k].points[0].x, first[i][k].points[0].x);
      EXPECT_EQ(run.outputs[i][k].status[1], first[i][k].status[1]);
    }
  }
}

TEST(TrackerFrontTest, MaskedRegionHoldsNoTracks) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = false;
  // The test reads this rectangle as the left half of the frame: every reported x must exceed 320.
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
  // Requiring more than 100 features keeps the x check from passing on an empty output.
  EXPECT_GT(total, 100u);
}

}  // namespace
}  // namespace tracker
