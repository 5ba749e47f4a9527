// AprilTag detection on a 752 x 480 image with two tags of the default
// family in front of a textured room: the library's detection alone, and the
// whole processing of a key frame (detection, pose, refinement, check,
// landmarks).

#include <benchmark/benchmark.h>

#include "parameters/parameters.h"
#include "slam/features/features_test_helpers.h"
#include "slam/map/map.h"
#include "slam/recognition/april_tag.h"
#include "slam/recognition/april_tag_detector.h"
#include "slam/recognition/april_tag_test_helpers.h"
#include "testing/temporary_directory.h"

namespace slam {
namespace {

using april_tag_test::TagPlacement;

const std::vector<TagPlacement> &tags() {
  static const std::vector<TagPlacement> placements = {
      {3, 0.2, april_tag_test::tagAhead(1.2, -0.3, 0.05, {0.2, 0.4, 0.1})},
      {7, 0.2, april_tag_test::tagAhead(1.8, 0.35, -0.1, {-0.3, -0.2, 0.5})}};
  return placements;
}

// Where the camera stands in the room; the tags hang in front of it.
Eigen::Matrix4d cameraToWorld() { return slam_test::lookingPose({0.3, -0.4, 1.5}, 0.6, 0.1); }

const cv::Mat &image() {
  static const cv::Mat rendered = [] {
    const auto camera = slam_test::eurocLikeCamera();
    const cv::Mat room = slam_test::renderRoom(*camera, cameraToWorld()).image;
    const april_tag_test::Family family = april_tag_test::makeFamily("tagStandard41h12");
    return april_tag_test::renderTags(*camera, family.get(), tags(), 3, room);
  }();
  return rendered;
}

void BM_AprilTagDetection(benchmark::State &state) {
  const std::unique_ptr<AprilTagDetector> detector = AprilTagDetector::create("tagStandard41h12");
  std::vector<AprilTagImageDetection> detections;
  const cv::Mat &picture = image();
  for (auto _ : state) {
    detector->detect(picture, detections);
    benchmark::DoNotOptimize(detections.data());
  }
  state.counters["tags"] = static_cast<double>(detections.size());
}
BENCHMARK(BM_AprilTagDetection)->Unit(benchmark::kMillisecond);

void BM_AprilTagProcess(benchmark::State &state) {
  odometry::Parameters parameters;
  parameters.slam.useAprilTags = true;
  parameters.slam.useLandmarks = true;
  // Both tags known, in the frame of the camera at the origin of the world.
  const testing_support::TemporaryDirectory directory;
  parameters.slam.aprilTagPath = directory.file("tags.json");
  april_tag_test::writeDefinitions(
      parameters.slam.aprilTagPath,
      {{tags()[0].id, tags()[0].size, "tagStandard41h12", tags()[0].tagToCamera.toMatrix()},
       {tags()[1].id, tags()[1].size, "tagStandard41h12", tags()[1].tagToCamera.toMatrix()}});
  parameters.tracker.useStereo = false;
  const testing_support::CameraRig rig = slam_test::eurocLikeStereoRig();
  const std::unique_ptr<Map> map = Map::create();
  slam_test::addRigCameras(*map, rig, parameters.slam);
  const std::unique_ptr<AprilTag> aprilTag = AprilTag::create(parameters, nullptr);
  slam_test::TestFrameSet frameSet({image()}, rig, parameters);
  for (auto _ : state) {
    // The camera stands at the world origin.
    map->beginKeyFrame(1);
    aprilTag->process(*frameSet.frameSet, *map);
  }
  state.counters["observations"] = static_cast<double>(map->keyFrameLandmarks(1).size());
}
BENCHMARK(BM_AprilTagProcess)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace slam
