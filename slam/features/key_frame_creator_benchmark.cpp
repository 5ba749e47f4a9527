// Key-frame creation for a stereo key frame with 200 tracks (each seen by
// both cameras, with depth) of a rendered 752 x 480 room view, on a map that
// already holds the previous key frame: with the default ORB map points
// (detection, stereo triangulation, local-map search) and with tracks only.

#include <benchmark/benchmark.h>

#include "parameters/parameters.h"
#include "slam/features/features_test_helpers.h"
#include "slam/features/key_frame_creator.h"
#include "slam/map/map.h"
#include "tracker/camera/track.h"

namespace {

// The rig, the camera poses of the previous and current key frames and both cameras' rendered
// images at each pose. scene() builds it once, so rendering stays outside the timings.
struct Scene {
  testing_support::CameraRig rig = slam_test::eurocLikeStereoRig();
  std::vector<Eigen::Matrix4d> previousPoses, poses;
  std::vector<cv::Mat> previousImages, images;

  Scene() {
    // The current key frame is shifted 0.1 along x and 0.15 along y at the same height and turned
    // 0.05 further than the previous one, so the two views overlap.
    previousPoses = slam_test::rigCameraPoses(rig, slam_test::lookingPose({0.0, 0.0, 1.4}, 0.3));
    poses = slam_test::rigCameraPoses(rig, slam_test::lookingPose({0.1, 0.15, 1.4}, 0.35));
    for (int c = 0; c < 2; ++c) {
      previousImages.push_back(
          slam_test::renderRoom(*rig.cameras[c].camera, previousPoses[c]).image);
      images.push_back(slam_test::renderRoom(*rig.cameras[c].camera, poses[c]).image);
    }
  }

  // 200 tracks on a grid of the first image, seen by both cameras.
  std::vector<tracker::Feature> tracks(const std::vector<Eigen::Matrix4d> &at) const {
    std::vector<tracker::Feature> features;
    // The 20 x 14 grid gives 280 candidate pixels, from (30, 20) to (680, 457), inside the 752 x
    // 480 image. The loops stop once 200 tracks are kept.
    for (int row = 0; row < 20 && features.size() < 200; ++row) {
      for (int column = 0; column < 14 && features.size() < 200; ++column) {
        const Eigen::Vector2d pixel(30.0 + 50.0 * column, 20.0 + 23.0 * row);
        Eigen::Vector3d point;
        // Scene points are always picked through camera 0 at the current poses, whatever `at` is.
        // Pixels whose ray hits nothing are skipped.
        if (!slam_test::scenePoint(*slam_test::roomScene(), *rig.cameras[0].camera, poses[0], pixel,
                                   point)) {
          continue;
        }
        tracker::Feature feature;
        // Each id is the track's position in the kept list, counting from 0.
        feature.id = int(features.size());
        bool seen = true;
        for (int c = 0; c < 2; ++c) {
          Eigen::Vector2d p;
          // `seen &&` stops testing after the first camera that misses. Such a feature is dropped
          // below, so every kept track is TRACKED in both cameras.
          seen = seen && slam_test::seesPoint(*slam_test::roomScene(), *rig.cameras[c].camera,
                                              at[c], point, p);
          feature.cameras[c] = c;
          feature.status[c] = tracker::TrackStatus::TRACKED;
          feature.points[c] = {float(p.x()), float(p.y())};
        }
        if (!seen) continue;
        // The depth is the distance from camera 0's centre at `at` to the point.
        feature.depth = float((point - at[0].block<3, 1>(0, 3)).norm());
        features.push_back(feature);
      }
    }
    return features;
  }
};

// A function-local static, built on the first call and then shared by every run and by input().
const Scene &scene() {
  static const Scene made;
  return made;
}

// The input of one key frame: its frame set, its tracks and a trail reaching
// back to the previous key frame (when given).
std::shared_ptr<slam::Slam::Input> input(const std::vector<Eigen::Matrix4d> &poses, int frameNumber,
                                         int previousFrameNumber,
                                         const std::vector<Eigen::Matrix4d> *previousPoses,
                                         slam_test::TestFrameSet &frameSet) {
  // Trail poses are world to camera (the inverse of the camera-to-world pose), newest first;
  // createKeyFrame reads entry 0 as the new key frame.
  auto made = std::make_shared<slam::Slam::Input>();
  made->frameSet = frameSet.frameSet;
  made->frameNumber = frameNumber;
  slam::Slam::Input::PoseTrailEntry entry;
  entry.pose = poses[0].inverse();
  entry.frameNumber = frameNumber;
  made->poseTrail.push_back(entry);
  // The second entry carries the previous key frame's frame number, so the creator can find it in
  // the trail and chain an odometry constraint.
  if (previousPoses) {
    entry.pose = (*previousPoses)[0].inverse();
    entry.frameNumber = previousFrameNumber;
    made->poseTrail.push_back(entry);
  }
  made->trackerOutput.features = scene().tracks(poses);
  return made;
}

void BM_CreateKeyFrame(benchmark::State &state) {
  odometry::Parameters parameters;
  // Argument 0 turns off ORB features, leaving only the tracks to make map points.
  if (state.range(0) == 0) parameters.slam.orbFeatureCount = 0;
  const Scene &s = scene();
  slam_test::TestFrameSet previousFrameSet(s.previousImages, s.rig, parameters);
  slam_test::TestFrameSet frameSet(s.images, s.rig, parameters);
  // The map-point counter shared with the creator; it lives for the whole function, outliving the
  // creator.
  std::int32_t nextMapPointId = 0;
  const auto creator = slam::KeyFrameCreator::create(&nextMapPointId, *previousFrameSet.frameSet,
                                                     parameters, nullptr);
  const auto map = slam::Map::create();
  // Setup outside the timed loop: key frame 10, with no older trail entry, is committed and its
  // step ended, so the timed key frames have a previous one to link to.
  creator->createKeyFrame(*map, *input(s.previousPoses, 10, 0, nullptr, previousFrameSet), false);
  map->commitKeyFrame();
  creator->endStep();
  // Frame 12, with a trail reaching back to frame 10.
  const auto next = input(s.poses, 12, 10, &s.previousPoses, frameSet);
  std::size_t observations = 0;
  for (auto _ : state) {
    // Only key-frame creation is timed.
    creator->createKeyFrame(*map, *next, false);
    state.PauseTiming();
    // The count is read while the key frame is still staged, before it is discarded.
    observations = map->keyFrameMapPoints(map->stagingKeyFrame()->id).size();
    // Discarding the staging key frame and ending the step return the map to its one committed key
    // frame before the next iteration.
    map->discardKeyFrame();
    creator->endStep();
    state.ResumeTiming();
  }
  // The counters report the number of tracks and the observations of the last iteration's key
  // frame.
  state.counters["tracks"] = double(next->trackerOutput.features.size());
  state.counters["observations"] = double(observations);
}
// Runs once with ORB map points (orb=1) and once with tracks only (orb=0), reporting times in
// milliseconds.
BENCHMARK(BM_CreateKeyFrame)->ArgName("orb")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
