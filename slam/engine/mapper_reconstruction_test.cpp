// The mapper feeding the dense reconstruction through its output hook, as
// the mapping step sets it up.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/output/output_processor_impl.h"
#include "parameters/parameters.h"
#include "reconstruction/reconstruction.h"
#include "slam/engine/engine_test_helpers.h"
#include "slam/engine/mapper.h"
#include "slam/map/map.h"
#include "testing/temporary_directory.h"
#include "util/point_cloud.h"

namespace slam {
namespace {

using engine_testing::filled;
using engine_testing::FrameSetMaker;
using engine_testing::pinhole;
using orvandel::mapping::MapperOutput;

constexpr int kImageWidth = 64, kImageHeight = 48;

// A wall two metres in front of the camera, facing it.
std::shared_ptr<util::PointCloud> wall() {
  auto cloud = std::make_shared<util::PointCloud>();
  for (float y = -0.75f; y <= 0.75f; y += 0.025f) {
    for (float x = -1.0f; x <= 1.0f; x += 0.025f) {
      cloud->points.emplace_back(x, y, 2.0f);
      cloud->normals.emplace_back(0.0f, 0.0f, -1.0f);
      cloud->colors.addRgb(120, 130, 140);
    }
  }
  return cloud;
}

class MapperReconstructionTest : public ::testing::Test {
 protected:
  MapperReconstructionTest()
      : maker({pinhole(50, 50, 32, 24, kImageWidth, kImageHeight),
               pinhole(50, 50, 32, 24, kImageWidth, kImageHeight)},
              {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}),
        map(Map::create()),
        processor(api::createOutputProcessor(8, 8, true, true)) {}

  std::shared_ptr<tracker::FrameSet> frameSet() {
    sets.push_back(maker.stereo(filled(kImageWidth, kImageHeight, CV_8UC1, 90),
                                filled(kImageWidth, kImageHeight, CV_8UC1, 91),
                                filled(kImageWidth, kImageHeight, CV_8UC3, 92)));
    return sets.back();
  }

  void add(Mapper &mapper, int id) {
    KeyFrame &keyFrame = map->addKeyFrame(id);
    keyFrame.mapPose.position.x() = 0.2 * id;
    keyFrame.time = id;
    keyFrame.pointCloud = wall();
    mapper.addKeyFrame(keyFrame, *frameSet());
  }

  FrameSetMaker maker;
  std::unique_ptr<Map> map;
  std::unique_ptr<api::OutputDelivery> processor;
  std::vector<std::shared_ptr<tracker::FrameSet>> sets;
  odometry::SlamParameters parameters;
};

// The real reconstruction meshes the key frames' clouds; its mesh reaches
// the outputs and is saved when it shuts down.
TEST_F(MapperReconstructionTest, MeshArrivesInOutputsAndIsSavedAtShutdown) {
  ::testing_support::TemporaryDirectory folder;
  parameters.useReconstruction = true;
  parameters.meshSavePath = folder.file("map.obj");
  std::unique_ptr<reconstruction::Reconstruction> reconstruction =
      reconstruction::Reconstruction::create(parameters);
  ASSERT_NE(reconstruction, nullptr);
  std::vector<std::shared_ptr<const MapperOutput>> outputs;
  std::mutex mutex;
  processor->setMapperOutputCallback([&](std::shared_ptr<const MapperOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    outputs.push_back(output);
  });
  // Outputs reach the reconstruction while it is idle; the final one waits
  // for it, so that the saved mesh covers the final map.
  std::unique_ptr<Mapper> mapper = Mapper::create(
      *processor,
      [&](std::shared_ptr<MapperOutput> output) {
        if (reconstruction->isBusy()) {
          if (!output->finalMap) return;
          reconstruction->waitUntilIdle();
        }
        reconstruction->update(output);
      },
      *frameSet());
  for (int id = 1; id <= 3; ++id) add(*mapper, id);
  // Mapping steps go on until the reconstruction has published a mesh.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::shared_ptr<reconstruction::Mesh> mesh;
  while (!mesh && std::chrono::steady_clock::now() < deadline) {
    mapper->updateMap(*map);
    mapper->setMesh(reconstruction->getMesh());
    mapper->triggerCallback(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mesh = reconstruction->getMesh();
  }
  ASSERT_NE(mesh, nullptr);
  mapper->setMesh(mesh);
  mapper->updateMap(*map);
  mapper->triggerCallback(true);
  mapper->waitForFinalOutput();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(outputs.empty());
    const auto &last = outputs.back();
    EXPECT_TRUE(last->finalMap);
    ASSERT_NE(last->mesh, nullptr);
    EXPECT_GT(last->mesh->faceCount(), 100u);
    // The wall is two metres in front of cameras looking along z.
    const float *positions = last->mesh->getPositionData();
    EXPECT_NEAR(positions[2], 2.0f, 0.1f);
  }
  mapper.reset();
  reconstruction.reset();
  std::ifstream saved(folder.file("map.obj"));
  ASSERT_TRUE(saved.good());
  std::string line;
  int faces = 0;
  while (std::getline(saved, line)) faces += line.rfind("f ", 0) == 0 ? 1 : 0;
  EXPECT_GT(faces, 100);
}

}  // namespace
}  // namespace slam
