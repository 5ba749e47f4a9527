// Costs of the mapper outputs: one output of a map of N key frames (the
// per-step price of handing the host the whole map), undistorting one
// fisheye image with a warm cache, building the undistorter once, and
// aligning one depth image to a camera of twice its resolution.

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "api/output/output_processor_impl.h"
#include "api/values/camera_impl.h"
#include "slam/engine/depth_aligner.h"
#include "slam/engine/engine_test_helpers.h"
#include "slam/engine/frame_set_wrapper.h"
#include "slam/engine/mapper.h"
#include "slam/engine/undistorter.h"
#include "slam/map/map.h"
#include "tracker/camera/camera.h"
#include "util/point_cloud.h"

namespace slam {
namespace {

using engine_testing::filled;
using engine_testing::FrameSetMaker;
using engine_testing::pinhole;
using engine_testing::translation;

constexpr int kWidth = 752, kHeight = 480;

std::shared_ptr<const orvandel::Camera> fisheye() {
  tracker::CameraModelDefinition definition;
  definition.focalLengthX = 458.6;
  definition.focalLengthY = 457.3;
  definition.principalPointX = 367.2;
  definition.principalPointY = 248.4;
  definition.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
  definition.distortionCoefficients = {-0.013, 0.021, -0.011, 0.0023};
  return std::make_shared<api::CameraImpl>(tracker::Camera::build(definition, kWidth, kHeight));
}

std::shared_ptr<orvandel::Bitmap> noise(int width, int height, orvandel::ColorFormat format,
                                        int type) {
  std::shared_ptr<orvandel::Bitmap> bitmap = orvandel::Bitmap::create(width, height, format);
  cv::Mat pixels = bitmap->asOpenCV(false);
  cv::randu(pixels, cv::Scalar::all(1), cv::Scalar::all(type == CV_16UC1 ? 4000 : 255));
  return bitmap;
}

void BM_UndistorterBuild(benchmark::State &state) {
  const auto camera = fisheye();
  for (auto _ : state) {
    Undistorter undistorter(camera, kWidth, kHeight);
    benchmark::DoNotOptimize(undistorter.focalScale());
  }
}
BENCHMARK(BM_UndistorterBuild)->Unit(benchmark::kMillisecond);

void BM_UndistortGray(benchmark::State &state) {
  const Undistorter undistorter(fisheye(), kWidth, kHeight);
  const auto image = noise(kWidth, kHeight, orvandel::ColorFormat::GRAY, CV_8UC1);
  for (auto _ : state) benchmark::DoNotOptimize(undistorter.undistort(*image));
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_UndistortGray)->Unit(benchmark::kMillisecond);

void BM_AlignDepth(benchmark::State &state) {
  const int depthWidth = 640, depthHeight = 400;
  const auto depthCamera =
      std::make_shared<api::CameraImpl>(pinhole(400, 400, 320, 200, depthWidth, depthHeight));
  const api::CameraImpl target(pinhole(800, 800, 640, 400, 2 * depthWidth, 2 * depthHeight));
  Eigen::Matrix4d depthToTarget = Eigen::Matrix4d::Identity();
  depthToTarget(0, 3) = -0.0375;
  const Aligner aligner(depthCamera, depthToTarget, 2 * depthWidth, 2 * depthHeight, depthWidth,
                        depthHeight);
  const auto depth = noise(depthWidth, depthHeight, orvandel::ColorFormat::GRAY16, CV_16UC1);
  for (auto _ : state) benchmark::DoNotOptimize(aligner.align(*depth, 0.001, target));
  state.SetItemsProcessed(state.iterations() * depthWidth * depthHeight);
}
BENCHMARK(BM_AlignDepth)->Unit(benchmark::kMillisecond);

// One output of a map of N key frames that no longer carry images, none
// moved: the whole map copied into the output's own records.
void BM_MapperOutput(benchmark::State &state) {
  const int keyFrames = static_cast<int>(state.range(0));
  FrameSetMaker maker(
      {pinhole(400, 400, 376, 240, kWidth, kHeight), pinhole(400, 400, 376, 240, kWidth, kHeight)},
      {Eigen::Matrix4d::Identity(), translation(-0.1, 0, 0)});
  const auto frameSet =
      maker.stereo(filled(kWidth, kHeight, CV_8UC1, 50), filled(kWidth, kHeight, CV_8UC1, 60));
  // Only the hook sees the outputs: the price of making them, not of a
  // delivery thread.
  const std::unique_ptr<api::OutputDelivery> processor =
      api::createOutputProcessor(8, 8, true, true);
  const std::unique_ptr<Mapper> mapper = Mapper::create(
      *processor,
      [](std::shared_ptr<orvandel::mapping::MapperOutput> output) {
        benchmark::DoNotOptimize(output.get());
      },
      *frameSet);
  const std::unique_ptr<Map> map = Map::create();
  auto cloud = std::make_shared<util::PointCloud>();
  cloud->points.assign(1000, Eigen::Vector3f(0.1f, 0.2f, 2.0f));
  for (int id = 0; id < keyFrames; ++id) {
    KeyFrame &keyFrame = map->addKeyFrame(id);
    keyFrame.mapPose.position = Eigen::Vector3d(0.1 * id, 0.0, 0.0);
    keyFrame.pointCloud = cloud;
    mapper->addKeyFrame(keyFrame, *frameSet);
  }
  mapper->updateMap(*map);
  mapper->triggerCallback(false);
  for (auto _ : state) {
    mapper->updateMap(*map);
    mapper->triggerCallback(false);
  }
  state.SetItemsProcessed(state.iterations() * keyFrames);
}
BENCHMARK(BM_MapperOutput)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace slam
