#include "reconstruction/reconstruction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>

#include "reconstruction/reconstruction_test_helpers.h"
#include "reconstruction/sync_reconstruction.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace reconstruction {
namespace {

using namespace std::chrono_literals;
using testing_helpers::KeyFrameMaker;

// Holds builds at their first point until the test opens it.
class Gate {
 public:
  void arrive() {
    std::unique_lock<std::mutex> lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait(lock, [this] { return opened; });
  }
  bool waitForArrival() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 30s, [this] { return arrived; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool opened = false;
};

// A copy of a point cloud (positions and colours) whose first point waits
// at a gate.
class GatedPointCloud : public testing_helpers::VectorPointCloud {
 public:
  GatedPointCloud(const orvandel::mapping::PointCloud &cloud, std::shared_ptr<Gate> gate)
      : gate(std::move(gate)) {
    for (std::size_t i = 0; i < cloud.size(); ++i) {
      positions.push_back(cloud.getPosition(i));
      if (cloud.hasColors()) colors.push_back(cloud.getRGB24(i));
    }
  }
  orvandel::Vector3f getPosition(std::uint64_t i) const override {
    if (i == 0) gate->arrive();
    return VectorPointCloud::getPosition(i);
  }

 private:
  std::shared_ptr<Gate> gate;
};

// A wall `depth` metres in front of two views.
std::vector<orvandel::mapping::KeyFrame> wallKeyFrames(double depth) {
  auto scene = std::make_shared<testing_support::Scene>();
  scene->addPlane(testing_support::makeTexturedRectangle(
      5, Eigen::Vector3d(-3.0, -2.0, depth), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(),
      6.0, 4.0, testing_support::TextureScale{40.0, 0.3, true}));
  const KeyFrameMaker maker(scene, 160, 120);
  std::vector<orvandel::mapping::KeyFrame> keyFrames;
  for (int i = 0; i < 2; ++i) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(0, 3) = 0.3 * i;
    keyFrames.push_back(maker.make(i + 1, pose, {}));
  }
  return keyFrames;
}

std::shared_ptr<orvandel::mapping::MapperOutput> outputOf(
    const std::vector<orvandel::mapping::KeyFrame> &keyFrames) {
  auto output = std::make_shared<orvandel::mapping::MapperOutput>();
  output->map = std::make_shared<orvandel::mapping::Map>();
  for (const auto &keyFrame : keyFrames) {
    output->map->keyFrames[keyFrame.id] = std::make_shared<orvandel::mapping::KeyFrame>(keyFrame);
  }
  return output;
}

// The key frames with their first cloud held at the gate.
std::vector<orvandel::mapping::KeyFrame> gated(std::vector<orvandel::mapping::KeyFrame> keyFrames,
                                               std::shared_ptr<Gate> gate) {
  keyFrames.front().pointCloud =
      std::make_shared<GatedPointCloud>(*keyFrames.front().pointCloud, gate);
  return keyFrames;
}

float meanZ(const Mesh &mesh) {
  double sum = 0.0;
  for (std::size_t v = 0; v < mesh.positions.size(); ++v) sum += mesh.mapPosition(v).z();
  return static_cast<float>(sum / static_cast<double>(mesh.positions.size()));
}

odometry::SlamParameters switchedOn() {
  odometry::SlamParameters parameters;
  parameters.useReconstruction = true;
  return parameters;
}

TEST(ReconstructionTest, NoServiceWhenSwitchedOff) {
  const odometry::SlamParameters parameters;
  EXPECT_EQ(Reconstruction::create(parameters), nullptr);
}

TEST(ReconstructionTest, BusyThroughABuildThatPublishesANewMesh) {
  const odometry::SlamParameters parameters = switchedOn();
  auto service = Reconstruction::create(parameters);
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(service->isBusy());
  EXPECT_EQ(service->getMesh(), nullptr);

  auto gate = std::make_shared<Gate>();
  const auto keyFrames = wallKeyFrames(3.0);
  service->update(outputOf(gated(keyFrames, gate)));
  EXPECT_TRUE(service->isBusy());
  ASSERT_TRUE(gate->waitForArrival());
  // Building: still busy, nothing published yet.
  EXPECT_TRUE(service->isBusy());
  EXPECT_EQ(service->getMesh(), nullptr);
  gate->open();
  service->waitUntilIdle();
  EXPECT_FALSE(service->isBusy());
  const std::shared_ptr<Mesh> first = service->getMesh();
  ASSERT_NE(first, nullptr);
  ASSERT_GT(first->faceVertices.size(), 100u);
  EXPECT_NEAR(meanZ(*first), 3.0f, 0.3f);

  // The next build goes into another mesh; the held one stays as it was.
  const std::size_t faces = first->faceVertices.size();
  service->update(outputOf(keyFrames));
  service->waitUntilIdle();
  const std::shared_ptr<Mesh> second = service->getMesh();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->faceVertices.size(), faces);
  EXPECT_EQ(second->faceVertices.size(), faces);
}

TEST(ReconstructionTest, UpdateWhileBuildingIsBuiltNext) {
  const odometry::SlamParameters parameters = switchedOn();
  auto service = Reconstruction::create(parameters);
  auto gate = std::make_shared<Gate>();
  service->update(outputOf(gated(wallKeyFrames(3.0), gate)));
  ASSERT_TRUE(gate->waitForArrival());
  service->update(outputOf(wallKeyFrames(2.0)));
  EXPECT_TRUE(service->isBusy());
  gate->open();
  service->waitUntilIdle();
  const std::shared_ptr<Mesh> mesh = service->getMesh();
  ASSERT_NE(mesh, nullptr);
  EXPECT_NEAR(meanZ(*mesh), 2.0f, 0.3f);
}

TEST(ReconstructionTest, MeshIsSavedOnlyAfterAFinishedBuild) {
  testing_support::TemporaryDirectory directory;
  odometry::SlamParameters parameters = switchedOn();
  parameters.meshSavePath = directory.file("out/mesh.obj");
  // Nothing built: nothing written.
  Reconstruction::create(parameters).reset();
  EXPECT_FALSE(util::fileExists(parameters.meshSavePath));

  // Destroyed while building: waits for the build and saves its mesh.
  auto service = Reconstruction::create(parameters);
  auto gate = std::make_shared<Gate>();
  service->update(outputOf(gated(wallKeyFrames(3.0), gate)));
  ASSERT_TRUE(gate->waitForArrival());
  auto destroyed = std::async(std::launch::async, [&service] { service.reset(); });
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(util::fileExists(parameters.meshSavePath));
  gate->open();
  destroyed.get();
  const std::string obj = util::readFile(parameters.meshSavePath);
  EXPECT_THAT(obj, ::testing::HasSubstr("\nf "));
}

TEST(ReconstructionTest, SaveFailureIsAWarning) {
  testing_support::TemporaryDirectory directory;
  std::ofstream(directory.file("file")) << "not a directory";
  odometry::SlamParameters parameters = switchedOn();
  parameters.meshSavePath = directory.file("file/mesh.obj");
  auto service = Reconstruction::create(parameters);
  service->update(outputOf(wallKeyFrames(3.0)));
  service->waitUntilIdle();
  ::testing::internal::CaptureStderr();
  service.reset();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("Orvandel WARN: could not save the mesh to"));
}

// The final map's key frames are built before the mesh is saved; without a
// mesh with faces nothing is written and finish says what the mesh lacked.
TEST(ReconstructionTest, FinishSavesTheFinalMeshOrSaysWhatItLacked) {
  const auto withoutClouds = [] {
    auto keyFrames = wallKeyFrames(3.0);
    for (auto &keyFrame : keyFrames) keyFrame.pointCloud.reset();
    return keyFrames;
  };
  const auto withoutColour = [] {
    auto keyFrames = wallKeyFrames(3.0);
    for (auto &keyFrame : keyFrames) keyFrame.frameSet->rgbFrame.reset();
    return keyFrames;
  };
  const struct {
    const char *name;
    std::function<std::vector<orvandel::mapping::KeyFrame>()> keyFrames;
    bool texturing;
    std::string lacking;  // empty: saved
  } cases[] = {
      {"a wall", [] { return wallKeyFrames(3.0); }, false, ""},
      {"no key frames", nullptr, false, "the map has no key frames"},
      {"no point clouds", withoutClouds, false,
       "none of the 2 key frames has a point cloud; the mesh is made from key-frame point "
       "clouds, which come from depth images, from stereo depth (computeStereoPointCloud with "
       "useRectification or undistortImages) or from lidar (useLidar)"},
      {"too far", [] { return wallKeyFrames(10.0); }, false,
       " make no surface; points are used "
       "between meshMinDepth and meshMaxDepth (0.5 and 4 m) from their camera"},
      {"no colour", withoutColour, true, "meshTexturing is on and no key frame has a colour image"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TemporaryDirectory directory;
    odometry::SlamParameters parameters = switchedOn();
    parameters.meshTexturing = c.texturing;
    parameters.meshSavePath = directory.file("mesh.obj");
    auto service = Reconstruction::create(parameters);
    if (c.keyFrames) service->update(outputOf(c.keyFrames()));
    if (c.lacking.empty()) {
      service->finish();
      EXPECT_THAT(util::readFile(parameters.meshSavePath), ::testing::HasSubstr("\nf "));
    } else {
      try {
        service->finish();
        ADD_FAILURE() << "finished without a mesh";
      } catch (const std::runtime_error &error) {
        const std::string prefix = "no mesh saved to " + parameters.meshSavePath + ": ";
        EXPECT_THAT(error.what(), ::testing::StartsWith(prefix));
        EXPECT_THAT(error.what(), ::testing::HasSubstr(c.lacking));
      }
      EXPECT_FALSE(util::fileExists(parameters.meshSavePath));
    }
    EXPECT_NO_THROW(service->finish());
    ::testing::internal::CaptureStderr();
    service.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// A key frame without point cloud whose colour frame is a small image of
// one grey value.
orvandel::mapping::KeyFrame colourKeyFrame(std::int64_t id, std::uint8_t value) {
  auto frameSet = std::make_shared<testing_helpers::RenderedFrameSet>();
  auto frame = std::make_shared<orvandel::mapping::Frame>();
  frame->cameraPose.pose = {0.0, {0.0, 0.0, static_cast<double>(id)}, {0.0, 0.0, 0.0, 1.0}};
  frame->image = testing_helpers::bitmapOf(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(value)));
  frameSet->primaryFrame = frame;
  frameSet->rgbFrame = frame;
  orvandel::mapping::KeyFrame keyFrame;
  keyFrame.id = id;
  keyFrame.frameSet = frameSet;
  return keyFrame;
}

std::uint8_t firstPixel(const orvandel::mapping::KeyFrame &keyFrame) {
  return keyFrame.frameSet->rgbFrame->image->asOpenCV(false).at<cv::Vec3b>(0, 0)[0];
}

TEST(ReconstructionTest, ColourFrameCopiesJoinTheirKeyFramesAtTheUpdate) {
  const odometry::SlamParameters parameters = switchedOn();
  auto service = Reconstruction::create(parameters);
  // Copies of 1, 2 and 5; a second copy of 2 is not taken; key frames
  // without a colour image are ignored.
  for (const int id : {1, 2}) service->addKeyFrame(colourKeyFrame(id, 100 + id));
  service->addKeyFrame(colourKeyFrame(2, 200));
  // The copy is the service's own: the source's pixels may change later.
  const orvandel::mapping::KeyFrame added = colourKeyFrame(5, 105);
  service->addKeyFrame(added);
  added.frameSet->rgbFrame->image->asOpenCV(false).setTo(cv::Scalar::all(0));
  orvandel::mapping::KeyFrame noImage = colourKeyFrame(4, 1);
  noImage.frameSet->rgbFrame->image.reset();
  service->addKeyFrame(noImage);
  orvandel::mapping::KeyFrame noColour = colourKeyFrame(4, 1);
  noColour.frameSet->rgbFrame.reset();
  service->addKeyFrame(noColour);
  service->addKeyFrame(orvandel::mapping::KeyFrame{});

  // A map of 2, 3, 4 (1 was dropped by SLAM): 2 gets its copy, 1's copy is
  // discarded, 5's waits.
  auto output = outputOf({colourKeyFrame(2, 10), colourKeyFrame(3, 10), colourKeyFrame(4, 10)});
  service->update(output);
  EXPECT_EQ(firstPixel(*output->map->keyFrames.at(2)), 102);
  EXPECT_EQ(output->map->keyFrames.at(2)->frameSet->rgbFrame->cameraPose.pose.position.z, 2.0);
  EXPECT_EQ(firstPixel(*output->map->keyFrames.at(3)), 10);
  service->waitUntilIdle();

  output = outputOf({colourKeyFrame(1, 10), colourKeyFrame(5, 10)});
  service->update(output);
  EXPECT_EQ(firstPixel(*output->map->keyFrames.at(1)), 10);
  EXPECT_EQ(firstPixel(*output->map->keyFrames.at(5)), 105);
  service->waitUntilIdle();
}

// Mapping hands over outputs whose frame sets are shared with earlier
// outputs; an update then writes colour-frame copies into frame sets that a
// running build reads. The build must see its key frames as they were when
// it started.
odometry::SlamParameters textured() {
  odometry::SlamParameters parameters = switchedOn();
  parameters.meshTexturing = true;
  parameters.maxTextureSize = 1024;
  return parameters;
}

// The wall's key frames, key frame 2 without its colour frame; and key frame
// 2 with a red colour frame of the same camera, as the mapper hands it over
// later.
std::vector<orvandel::mapping::KeyFrame> colourArrivesLater(orvandel::mapping::KeyFrame &red) {
  std::vector<orvandel::mapping::KeyFrame> keyFrames = wallKeyFrames(3.0);
  red = keyFrames[1];
  keyFrames[1].frameSet = std::make_shared<testing_helpers::RenderedFrameSet>();
  keyFrames[1].frameSet->primaryFrame = red.frameSet->primaryFrame;
  const auto colour = red.frameSet->rgbFrame;
  red.frameSet = std::make_shared<testing_helpers::RenderedFrameSet>();
  red.frameSet->rgbFrame = std::make_shared<orvandel::mapping::Frame>(*colour);
  red.frameSet->rgbFrame->image =
      testing_helpers::bitmapOf(cv::Mat(120, 160, CV_8UC3, cv::Scalar(255, 0, 0)));
  return keyFrames;
}

TEST(ReconstructionTest, ABuildSeesItsFrameSetsAsTheyWereWhenItStarted) {
  const odometry::SlamParameters parameters = textured();
  orvandel::mapping::KeyFrame red;
  const std::vector<orvandel::mapping::KeyFrame> keyFrames = colourArrivesLater(red);

  auto opened = std::make_shared<Gate>();
  opened->open();
  Mesh reference;
  SyncReconstruction::create(parameters)->buildMesh(gated(keyFrames, opened), reference);
  ASSERT_GT(reference.faceVertices.size(), 100u);
  ASSERT_EQ(reference.textures.size(), 2u);

  auto service = Reconstruction::create(parameters);
  auto first = std::make_shared<Gate>();
  auto second = std::make_shared<Gate>();
  service->update(outputOf(gated(keyFrames, first)));
  ASSERT_TRUE(first->waitForArrival());
  // Key frame 1 is being read; key frame 2's colour frame arrives, and the
  // next output, sharing the frame sets, carries it.
  service->addKeyFrame(red);
  const auto next = outputOf(gated(keyFrames, second));
  service->update(next);
  ASSERT_EQ(keyFrames[1].frameSet->rgbFrame->image->getWidth(), 160);
  first->open();
  // The second build waits at its gate: the first one's mesh is published.
  ASSERT_TRUE(second->waitForArrival());
  const std::shared_ptr<Mesh> built = service->getMesh();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->positions, reference.positions);
  EXPECT_EQ(built->faceVertices, reference.faceVertices);
  EXPECT_EQ(built->texCoords, reference.texCoords);
  ASSERT_EQ(built->textures.size(), 2u);
  EXPECT_EQ(cv::norm(built->textures[1], reference.textures[1], cv::NORM_INF), 0.0);
  second->open();
  service->waitUntilIdle();
}

// The same hand-over while the build runs on, so that nothing orders the
// update's write and the build's read: a ThreadSanitizer build reports a
// race here unless the build reads its own snapshot.
TEST(ReconstructionTest, AnUpdateDuringATexturedBuildDoesNotRaceWithIt) {
  const odometry::SlamParameters parameters = textured();
  orvandel::mapping::KeyFrame red;
  const std::vector<orvandel::mapping::KeyFrame> keyFrames = colourArrivesLater(red);
  auto service = Reconstruction::create(parameters);
  // Open from the start: it only tells when the build has begun.
  auto started = std::make_shared<Gate>();
  started->open();
  service->update(outputOf(gated(keyFrames, started)));
  ASSERT_TRUE(started->waitForArrival());
  service->addKeyFrame(red);
  service->update(outputOf(keyFrames));
  service->waitUntilIdle();
  const std::shared_ptr<Mesh> mesh = service->getMesh();
  ASSERT_NE(mesh, nullptr);
  EXPECT_GT(mesh->faceVertices.size(), 100u);
  EXPECT_EQ(mesh->textures.size(), 2u);
}

}  // namespace
}  // namespace reconstruction
