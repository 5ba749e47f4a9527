// The map's common operations at the size of a long mapping session: 1,000
// key frames and 100,000 map points, each key frame observing 300 points
// (100 of its own and 100 of each of its two predecessors), every point with
// one 32-byte descriptor.

#include <benchmark/benchmark.h>

#include "slam/map/map.h"
#include "slam/map/map_search.h"

namespace slam {
namespace {

constexpr int kKeyFrames = 1000;
constexpr int kPointsPerKeyFrame = 100;

void stage(Map &map, int id, int firstNewPoint) {
  const KeyFrame *newest = map.keyFrameCount() == 0 ? nullptr : &*map.keyFramesReversed().begin();
  KeyFrame &keyFrame = *map.beginKeyFrame(id);
  keyFrame.time = id;
  keyFrame.mapPose.position = Eigen::Vector3d(0.1 * id, 0.0, 0.0);
  keyFrame.odometryPose = keyFrame.mapPose;
  if (newest != nullptr) {
    map.setPreviousKeyFrame(id, newest->id);
    map.addVioConstraint(newest->id, id) = VioConstraint(util::SE3(), Uncertainty{});
  }
  const DescriptorObservationImpl<32> descriptor;
  // Points of the two predecessors, then new ones.
  for (int back = 2; back >= 1; --back) {
    const int first = firstNewPoint - back * kPointsPerKeyFrame;
    if (first < 0) continue;
    for (int p = first; p < first + kPointsPerKeyFrame; ++p) {
      if (!map.hasMapPoint(p, true)) continue;
      MapPointObservation &observation = map.addObservation(id, p);
      observation.depth = 2.0f;
      observation.keyPoints.push_back(CameraKeyPoint{0, 0.1f, 0.2f});
    }
  }
  for (int p = firstNewPoint; p < firstNewPoint + kPointsPerKeyFrame; ++p) {
    map.addNewMapPoint(p).position = Eigen::Vector3d(0.1 * id, 0.0, 2.0);
    map.addDescriptor(p, descriptor, 32);
    MapPointObservation &observation = map.addObservation(id, p);
    observation.depth = 2.0f;
    observation.keyPoints.push_back(CameraKeyPoint{0, 0.1f, 0.2f});
  }
}

std::unique_ptr<Map> bigMap() {
  std::unique_ptr<Map> map = Map::create();
  map->addCamera(0).model = Camera::Model::create(0, nullptr, 0);
  for (int id = 1; id <= kKeyFrames; ++id) {
    stage(*map, id, (id - 1) * kPointsPerKeyFrame);
    map->commitKeyFrame();
  }
  return map;
}

// One step of a steady session: a key frame with 300 observations is added
// and the oldest key frame removed, so the map keeps its size.
void BM_AddKeyFrameWith300Observations(benchmark::State &state) {
  std::unique_ptr<Map> map = bigMap();
  int next = kKeyFrames + 1;
  for (auto _ : state) {
    stage(*map, next, (next - 1) * kPointsPerKeyFrame);
    map->commitKeyFrame();
    state.PauseTiming();
    map->removeKeyFrame(map->keyFrames().begin()->id, false);
    state.ResumeTiming();
    ++next;
  }
  state.counters["observations"] = 300;
}
BENCHMARK(BM_AddKeyFrameWith300Observations)->Unit(benchmark::kMicrosecond);

void BM_RemoveOldestKeyFrame(benchmark::State &state) {
  std::unique_ptr<Map> map = bigMap();
  int next = kKeyFrames + 1;
  for (auto _ : state) {
    map->removeKeyFrame(map->keyFrames().begin()->id, false);
    state.PauseTiming();
    stage(*map, next, (next - 1) * kPointsPerKeyFrame);
    map->commitKeyFrame();
    ++next;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RemoveOldestKeyFrame)->Unit(benchmark::kMicrosecond);

void BM_CovisibleKeyFrames(benchmark::State &state) {
  const std::unique_ptr<Map> map = bigMap();
  const std::unique_ptr<MapSearch> search = MapSearch::create();
  const KeyFrame &keyFrame = map->keyFrame(kKeyFrames / 2, false);
  int found = 0;
  for (auto _ : state) {
    found = 0;
    search->findCovisibleKeyFrames(
        *map, keyFrame, [&](int) { ++found; }, 1);
    benchmark::DoNotOptimize(found);
  }
  state.counters["covisible"] = found;
}
BENCHMARK(BM_CovisibleKeyFrames)->Unit(benchmark::kMicrosecond);

// The local map: every map point seen by the key frames that share points
// with the newest one.
void BM_LocalMapPoints(benchmark::State &state) {
  const std::unique_ptr<Map> map = bigMap();
  const std::unique_ptr<MapSearch> search = MapSearch::create();
  const KeyFrame &newest = *map->keyFramesReversed().begin();
  int found = 0;
  for (auto _ : state) {
    found = 0;
    search->findSecondNeighborMapPoints(
        *map, newest, [&](int) { ++found; }, true, 1);
    benchmark::DoNotOptimize(found);
  }
  state.counters["points"] = found;
}
BENCHMARK(BM_LocalMapPoints)->Unit(benchmark::kMicrosecond);

// The map points seen by a window of the 8 newest key frames, each once.
void BM_MapPointsOfLocalWindow(benchmark::State &state) {
  const std::unique_ptr<Map> map = bigMap();
  IdSet points;
  for (auto _ : state) {
    points.clear();
    int taken = 0;
    for (const KeyFrame &keyFrame : map->keyFramesReversed()) {
      if (taken++ == 8) break;
      for (int id : map->keyFrameMapPoints(keyFrame.id)) points.insert(id);
    }
    benchmark::DoNotOptimize(points.size());
  }
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_MapPointsOfLocalWindow)->Unit(benchmark::kMicrosecond);

void BM_BuildTheWholeMap(benchmark::State &state) {
  for (auto _ : state) {
    std::unique_ptr<Map> map = bigMap();
    benchmark::DoNotOptimize(map->mapPointCount());
  }
}
BENCHMARK(BM_BuildTheWholeMap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FullConsistencyCheck(benchmark::State &state) {
  const std::unique_ptr<Map> map = bigMap();
  const std::unique_ptr<MapSearch> search = MapSearch::create();
  for (auto _ : state) search->fullConsistencyCheck(*map);
}
BENCHMARK(BM_FullConsistencyCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace slam
