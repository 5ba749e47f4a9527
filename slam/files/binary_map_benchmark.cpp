// Saving and loading a map of 1,000 key frames and 100,000 map points, each
// key frame observing 300 points (300,000 observations, each point seen by
// three key frames), each point with two descriptors. Reports the file size
// beside the raw size of the values it holds.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "slam/files/binary_map.h"
#include "slam/map/map.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace slam {
namespace {

constexpr int kKeyFrames = 1000;
constexpr int kMapPoints = 100000;
constexpr int kObservationsPerKeyFrame = 300;
constexpr int kDescriptorsPerPoint = 2;

// Bytes of the values the file holds, each field at its own size and
// without the counts and indices that tie them together: poses as seven
// doubles, observations with one key point.
constexpr double kRawMapPoint = 4 + 3 * 8;
constexpr double kRawDescriptor = 32 + 3 * 4 + 4;
constexpr double kRawKeyFrame = 4 + 8 + 2 * 7 * 8 + 1 + 4;
constexpr double kRawConstraint = 7 * 8 + 18 * 4;
constexpr double kRawObservation = 4 + 4 + 1 + (4 + 4 + 4);
constexpr double kRawCamera = 4 + 7 * 8 + 4 + 4 * 8;

std::unique_ptr<Map> bigMap() {
  auto map = Map::create();
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(-50, 50);
  const double pinhole[] = {450, 450, 320, 240};
  map->addCamera(1000000).model = Camera::Model::create(1, pinhole, 4);
  for (int id = 1; id <= kMapPoints; ++id) {
    map->addMapPoint(id).position =
        Eigen::Vector3d(coordinate(random), coordinate(random), coordinate(random));
    for (int d = 0; d < kDescriptorsPerPoint; ++d) {
      DescriptorObservationImpl<32> descriptor;
      for (auto &byte : descriptor.bytes) byte = static_cast<std::uint8_t>(random());
      descriptor.direction = {{0.0f, 0.6f, 0.8f}};
      descriptor.logDistance = 0.1f * d;
      map->addDescriptor(id, descriptor, 32);
    }
  }
  for (int k = 1; k <= kKeyFrames; ++k) {
    KeyFrame &keyFrame = map->addKeyFrame(k);
    keyFrame.time = 0.1 * k;
    keyFrame.mapPose.position = Eigen::Vector3d(0.1 * k, 0, 1);
    keyFrame.odometryPose = keyFrame.mapPose;
    keyFrame.vioPrior = true;
    if (k > 1) {
      map->setPreviousKeyFrame(k, k - 1);
      Uncertainty uncertainty;
      uncertainty.fill(0.01f);
      map->addVioConstraint(k - 1, k) = VioConstraint(util::SE3(), uncertainty);
    }
    // Consecutive blocks of points, overlapping so that each point is seen
    // by three key frames.
    for (int i = 0; i < kObservationsPerKeyFrame; ++i) {
      const int point = (k - 1) * (kMapPoints / kKeyFrames) + i;
      MapPointObservation &observation = map->addObservation(k, point % kMapPoints + 1);
      observation.depth = 2.0f;
      observation.useDepth = true;
      observation.keyPoints = {{1000000, 0.01f * i, -0.02f * i}};
    }
  }
  return map;
}

double rawBytes(const Map &map) {
  return map.mapPointCount() * kRawMapPoint +
         map.mapPointCount() * kDescriptorsPerPoint * kRawDescriptor +
         map.keyFrameCount() * (kRawKeyFrame + kObservationsPerKeyFrame * kRawObservation) +
         (map.keyFrameCount() - 1) * kRawConstraint + map.cameraCount() * kRawCamera;
}

struct BigMapFile {
  BigMapFile() : map(bigMap()), path(directory.file("map.bin")) {
    std::ofstream out(path, std::ios::binary);
    writeBinaryMap(*map, out, true);
  }
  testing_support::TemporaryDirectory directory;
  std::unique_ptr<Map> map;
  std::string path;
};

BigMapFile &bigMapFile() {
  static BigMapFile file;
  return file;
}

void BM_SaveMap(benchmark::State &state) {
  BigMapFile &file = bigMapFile();
  const std::string path = file.directory.file("saved.bin");
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary);
    if (!writeBinaryMap(*file.map, out, true)) state.SkipWithError("write failed");
  }
  const double fileBytes = static_cast<double>(util::readFile(path).size());
  const double raw = rawBytes(*file.map);
  state.counters["file_MB"] = fileBytes / 1e6;
  state.counters["raw_MB"] = raw / 1e6;
  state.counters["file_over_raw"] = fileBytes / raw;
}
BENCHMARK(BM_SaveMap)->Unit(benchmark::kMillisecond);

void BM_LoadMap(benchmark::State &state) {
  BigMapFile &file = bigMapFile();
  std::size_t keyFrames = 0;
  std::size_t mapPoints = 0;
  for (auto _ : state) {
    // Into a fresh map; making and freeing it are not timed.
    state.PauseTiming();
    auto map = Map::create();
    state.ResumeTiming();
    loadMap(*map, file.path);
    state.PauseTiming();
    keyFrames = map->keyFrameCount();
    mapPoints = map->mapPointCount();
    map.reset();
    state.ResumeTiming();
  }
  state.counters["key_frames"] = static_cast<double>(keyFrames);
  state.counters["map_points"] = static_cast<double>(mapPoints);
}
BENCHMARK(BM_LoadMap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace slam
