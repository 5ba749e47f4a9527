// Rendering cost of the synthetic room: a 640x480 frame through a pinhole and
// a fisheye camera, plain and 2x2 supersampled, with the ray tables already
// made (as for every frame after a sequence's first).

#include <benchmark/benchmark.h>

#include <memory>

#include "testing/camera_rig.h"
#include "testing/renderer.h"

namespace testing_support {
namespace {

const Renderer &roomRenderer() {
  static const Renderer renderer(std::make_shared<const Scene>(makeRoomScene()));
  return renderer;
}

void renderRoom(benchmark::State &state, const tracker::CameraModelDefinition &definition) {
  const auto camera = tracker::Camera::build(definition, 640, 480);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() =
      imuToWorldLookingAlong(Eigen::Matrix4d::Identity(), Eigen::Vector3d(1.0, 0.3, 0.0));
  pose(2, 3) = 1.5;
  RenderOptions options;
  options.supersampling = static_cast<int>(state.range(0));
  options.colour = state.range(1) != 0;
  roomRenderer().render(*camera, pose, options);  // ray table
  for (auto _ : state) {
    benchmark::DoNotOptimize(roomRenderer().render(*camera, pose, options).image.data);
  }
}

void BM_RenderPinhole(benchmark::State &state) { renderRoom(state, pinholeDefinition(640, 480)); }
void BM_RenderFisheye(benchmark::State &state) { renderRoom(state, fisheyeDefinition(640, 480)); }
BENCHMARK(BM_RenderPinhole)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderFisheye)->Args({1, 0})->Args({2, 0})->Unit(benchmark::kMillisecond);

void BM_MakeRoom(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(makeRoomScene().planes().size());
}
BENCHMARK(BM_MakeRoom)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace testing_support
