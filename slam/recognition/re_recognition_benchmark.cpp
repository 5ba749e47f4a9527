// One re-recognition query against maps of 100 and 1,000 key frames: the
// loop-closure search (old key frames outside the neighbourhood, candidates
// in view) and the whole-map search of relocalisation.
//
// The maps are walks along a corridor: key frames 0.2 m apart, 0.5 s
// apart, looking sideways at a textured wall 5 m away, each observing the
// ~350 wall points in its image (so a point is seen by ~40 key frames), each
// point with one random descriptor. The query comes back to key frame 50's
// place 100 s after the walk, at a map pose 0.2 m and 3 degrees off, its own
// map points carrying the descriptors of the wall points it sees with 3 bits
// flipped: it is recognised every time.

#include <benchmark/benchmark.h>

#include <random>

#include "slam/map/recording_debug_publisher.h"
#include "slam/recognition/re_recognition.h"
#include "slam/recognition/recognition_test_helpers.h"

namespace {

using slam::Map;

constexpr int kQuery = 1000000;

struct CorridorMap {
  std::unique_ptr<Map> map = Map::create();
  odometry::Parameters parameters;
};

util::SE3 corridorPose(int keyFrame) {
  // Camera x along the corridor, y down, z towards the wall (+y).
  return util::SE3::fromMatrix(
      slam_test::lookingPose(Eigen::Vector3d(0.2 * keyFrame, 0.0, 1.5), M_PI / 2));
}

// Observes every point the key frame's camera shows in its image.
void observeVisible(Map &map, const tracker::Camera &camera, std::int32_t keyFrame,
                    const util::SE3 &truth, const std::vector<Eigen::Vector3d> &points,
                    const std::vector<std::int32_t> &ids) {
  const util::SE3 worldToCamera = truth.inverse();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d seen = worldToCamera * points[i];
    Eigen::Vector2d pixel;
    if (seen.z() <= 0 || !camera.rayToPixel(seen, pixel) || !camera.isValidPixel(pixel)) continue;
    slam::MapPointObservation &observation = map.addObservation(keyFrame, ids[i]);
    observation.keyPoints.push_back({0, float(seen.x() / seen.z()), float(seen.y() / seen.z())});
    observation.depth = float(seen.norm());
  }
}

std::unique_ptr<CorridorMap> makeCorridorMap(int keyFrames) {
  auto corridor = std::make_unique<CorridorMap>();
  Map &map = *corridor->map;
  const auto trackerCamera = slam_test::eurocLikeCamera();
  map.addCamera(0).model =
      slam::Camera::Model::fromTrackerCamera(corridor->parameters.slam, trackerCamera);
  std::mt19937 random(1);

  // About 8.5 points per square metre of wall.
  std::vector<Eigen::Vector3d> wall;
  std::vector<std::int32_t> ids;
  std::uniform_real_distribution<double> along(-5.0, 0.2 * keyFrames + 5.0), up(-1.1, 4.1);
  const int count = int(8.5 * 5.2 * (0.2 * keyFrames + 10.0));
  std::vector<slam::DescriptorObservationImpl<32>> descriptors;
  for (int i = 0; i < count; ++i) {
    wall.emplace_back(along(random), 5.0, up(random));
    ids.push_back(i);
    map.addMapPoint(i).position = wall.back();
    descriptors.push_back(recognition_test::randomDescriptor(random));
  }
  for (int k = 0; k < keyFrames; ++k) {
    slam::KeyFrame &keyFrame = map.addKeyFrame(k);
    keyFrame.time = 0.5 * k;
    keyFrame.mapPose = keyFrame.odometryPose = corridorPose(k);
    if (k > 0) map.setPreviousKeyFrame(k, k - 1);
    observeVisible(map, *trackerCamera, k, keyFrame.mapPose, wall, ids);
  }
  // Each point described from the first key frame that saw it.
  for (int i = 0; i < count; ++i) {
    if (map.observerCount(i) == 0) continue;
    const util::SE3 seenFrom = corridorPose(*map.sortedObservers(i).begin());
    const Eigen::Vector3f direction =
        (wall[std::size_t(i)] - seenFrom.position).normalized().cast<float>();
    descriptors[std::size_t(i)].direction = {direction.x(), direction.y(), direction.z()};
    map.addDescriptor(i, descriptors[std::size_t(i)], 32);
  }
  slam::IdSet unseen;
  for (const slam::MapPoint &point : map.mapPoints()) {
    if (map.observerCount(point.id) == 0) unseen.insert(point.id);
  }
  map.removeMapPoints(unseen, true);

  // The query: key frame 50's place, long after.
  const util::SE3 truth = corridorPose(50);
  slam::KeyFrame &query = *map.beginKeyFrame(kQuery);
  query.time = 0.5 * keyFrames + 100.0;
  query.mapPose = query.odometryPose =
      recognition_test::drifted(truth, 3.0, Eigen::Vector3d(0.15, 0.1, 0.05));
  std::vector<Eigen::Vector3d> own;
  std::vector<std::int32_t> ownIds;
  for (std::int32_t id : map.keyFrameMapPoints(50)) {
    const std::int32_t ownId = kQuery + id;
    own.push_back(map.mapPoint(id, false).position);
    ownIds.push_back(ownId);
    map.addNewMapPoint(ownId).position = query.mapPose * (truth.inverse() * own.back());
    slam::DescriptorObservationImpl<32> descriptor =
        recognition_test::withFlippedBits(descriptors[std::size_t(id)], 3, random);
    const Eigen::Vector3f direction =
        (map.mapPoint(ownId, true).position - query.mapPose.position).normalized().cast<float>();
    descriptor.direction = {direction.x(), direction.y(), direction.z()};
    map.addDescriptor(ownId, descriptor, 32);
  }
  observeVisible(map, *trackerCamera, kQuery, truth, own, ownIds);
  return corridor;
}

CorridorMap &corridorMap(int keyFrames) {
  static std::map<int, std::unique_ptr<CorridorMap>> maps;
  auto &entry = maps[keyFrames];
  if (!entry) entry = makeCorridorMap(keyFrames);
  return *entry;
}

void report(benchmark::State &state, const Map &map, const slam::ReRecognition::Result &result) {
  state.counters["mapPoints"] = double(map.mapPointCount());
  state.counters["candidates"] = double(result.stats.candidateCount);
  state.counters["matches"] = double(result.matches.size());
  state.counters["recognised"] = result.matchedKeyFrame != nullptr ? 1.0 : 0.0;
}

void BM_LoopClosureQuery(benchmark::State &state) {
  CorridorMap &corridor = corridorMap(int(state.range(0)));
  slam::RecordingDebugPublisher publisher;
  auto reRecognition = slam::ReRecognition::create(corridor.parameters, &publisher);
  slam::ReRecognition::Result result;
  const Map &map = *corridor.map;
  for (auto _ : state) {
    reRecognition->matchMapPointsOutsideLocalMap(map, *map.stagingKeyFrame(), map.camera(0), false,
                                                 true, result);
    benchmark::DoNotOptimize(result.matchedKeyFrame);
  }
  report(state, map, result);
}
BENCHMARK(BM_LoopClosureQuery)
    ->ArgName("keyFrames")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

void BM_WholeMapQuery(benchmark::State &state) {
  CorridorMap &corridor = corridorMap(int(state.range(0)));
  slam::RecordingDebugPublisher publisher;
  auto reRecognition = slam::ReRecognition::create(corridor.parameters, &publisher);
  slam::ReRecognition::Result result;
  const Map &map = *corridor.map;
  for (auto _ : state) {
    reRecognition->matchAllMapPoints(map, *map.stagingKeyFrame(), map.camera(0), result);
    benchmark::DoNotOptimize(result.matchedKeyFrame);
  }
  report(state, map, result);
}
BENCHMARK(BM_WholeMapQuery)
    ->ArgName("keyFrames")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
