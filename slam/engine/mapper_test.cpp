/*
 * Tests the mapper's path from committed key frames to the outputs a host receives. Each test
 * commits key frames to a `Map`, hands each to the mapper with its frame set, then runs
 * `updateMap` followed by `triggerCallback`; the output processor hands every output to `Host` on
 * its delivery thread, and the test waits on `Host` for the n-th one. A final round is
 * `triggerCallback(true)` followed by `waitForFinalOutput`. The tests check which key frames an
 * output lists and marks as updated, where each camera sits, which outputs carry images, how long
 * those images live, output dropping, the optional hook, mesh retention and depth frames.
 */
#include "slam/engine/mapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "api/output/output_processor_impl.h"
#include "reconstruction/mesh.h"
#include "slam/engine/engine_test_helpers.h"
#include "slam/map/frame_set_access.h"
#include "slam/map/map.h"
#include "tracker/image/depth_frame.h"
#include "util/bitmap.h"
#include "util/point_cloud.h"

namespace slam {
namespace {

using engine_testing::filled;
using engine_testing::FrameSetMaker;
using engine_testing::pinhole;
using engine_testing::translation;
using orvandel::mapping::Frame;
using orvandel::mapping::MapperOutput;
using OutputPointer = std::shared_ptr<const MapperOutput>;

// The intrinsics the fixture passes (principal point 32, 24 or 31, 23) put the principal point at
// or next to the centre of these 64 x 48 images.
constexpr int kMapperWidth = 64, kMapperHeight = 48;

// The host: keeps every mapper output it is handed, on the delivery thread.
class Host {
 public:
  // Runs on the processor's delivery thread. The lock is released before `notify_all`, so a woken
  // waiter can take it at once. The push happens first, so the predicate in `output` sees the new
  // entry.
  void receive(const OutputPointer &output) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      outputs.push_back(output);
    }
    arrived.notify_all();
  }

  // The n-th output (from 0), once it has arrived.
  OutputPointer output(std::size_t n) {
    // Waits up to 10 seconds until more than n outputs have arrived. For example, `output(2)`
    // needs three. On timeout it returns nullptr, so a test fails its `ASSERT_NE` instead of
    // hanging.
    std::unique_lock<std::mutex> lock(mutex);
    const bool came =
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return outputs.size() > n; });
    return came ? outputs[n] : nullptr;
  }

  // Returns a copy taken under the lock, so the caller can iterate while deliveries continue.
  std::vector<OutputPointer> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return outputs;
  }

  // Drops the host's references to every output kept so far; the lifetime tests use this to watch
  // images expire.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    outputs.clear();
  }

 private:
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<OutputPointer> outputs;
};

// Key frame ids in the output map's iteration order.
std::vector<std::int64_t> ids(const MapperOutput &output) {
  std::vector<std::int64_t> result;
  for (const auto &entry : output.map->keyFrames) result.push_back(entry.first);
  return result;
}

// `at` throws if the output's map has no key frame with this id.
const Frame &primaryOf(const MapperOutput &output, std::int64_t id) {
  return *output.map->keyFrames.at(id)->frameSet->primaryFrame;
}

Eigen::Vector3d positionOf(const Frame &frame) {
  const orvandel::Vector3d p = frame.cameraPose.pose.position;
  return {p.x, p.y, p.z};
}

// A yaw of `yawDegrees` about z at position (x, 1, 0.5). `half` is half the angle in radians, as a
// unit quaternion about z needs. For example, 30 degrees gives half = pi/12, so the quaternion is
// (cos 15°, 0, 0, sin 15°).
util::SE3 poseAt(double x, double yawDegrees) {
  const double half = yawDegrees * M_PI / 360.0;
  return util::SE3(Eigen::Vector3d(x, 1.0, 0.5),
                   Eigen::Quaterniond(std::cos(half), 0.0, 0.0, std::sin(half)));
}

// `points` points spaced 0.1 along x at z = 1. Key frame ids are used as the count, so key frame 2
// carries 2 points.
std::shared_ptr<util::PointCloud> cloudOf(int points) {
  auto cloud = std::make_shared<util::PointCloud>();
  for (int i = 0; i < points; ++i) cloud->points.emplace_back(0.1f * i, 0.0f, 1.0f);
  return cloud;
}

// A stereo camera pair 10 cm apart along x; key frames from grey images of
// their id's brightness, with a colour copy of the first image.
class MapperTest : public ::testing::Test {
 protected:
  // The second camera's focal length (52) and principal point differ from the first, so tests can
  // tell the cameras apart through the intrinsic matrix. Its extrinsic is a 0.1 translation along
  // x.
  MapperTest()
      : maker({pinhole(50, 50, 32, 24, kMapperWidth, kMapperHeight),
               pinhole(52, 52, 31, 23, kMapperWidth, kMapperHeight)},
              {Eigen::Matrix4d::Identity(), translation(-0.1, 0.0, 0.0)}),
        map(Map::create()) {}

  // Creates a fresh output processor with the given queue size. With `withCallback` false no
  // mapper callback is set, so the test can install its own or none. The mapper is created from
  // the frame set of id 0.
  std::unique_ptr<Mapper> makeMapper(bool withCallback, Mapper::OutputHook hook = nullptr,
                                     int queueSize = 8) {
    processor = api::createOutputProcessor(8, queueSize, true, true);
    if (withCallback) {
      processor->setMapperOutputCallback([this](OutputPointer output) { host.receive(output); });
    }
    return Mapper::create(*processor, std::move(hook), *frameSet(0));
  }

  // Grey levels 10·id, 10·id + 1 and 10·id + 2 for the primary, secondary and colour images. For
  // example, id 2 gives 20, 21 and 22, which the tests read back to identify each image.
  std::shared_ptr<tracker::FrameSet> frameSet(int id) {
    const int value = 10 * id;
    return maker.stereo(filled(kMapperWidth, kMapperHeight, CV_8UC1, value),
                        filled(kMapperWidth, kMapperHeight, CV_8UC1, value + 1),
                        filled(kMapperWidth, kMapperHeight, CV_8UC3, value + 2));
  }

  // Commits a key frame to the map and hands it to the mapper.
  void add(Mapper &mapper, int id, const util::SE3 &pose) {
    KeyFrame &keyFrame = map->addKeyFrame(id);
    keyFrame.mapPose = pose;
    keyFrame.time = id;
    keyFrame.pointCloud = cloudOf(id);
    // The fixture holds a reference to each frame set it hands over. One test clears `frameSets`,
    // so that only outputs can still keep the images alive.
    frameSets.push_back(frameSet(id));
    mapper.addKeyFrame(keyFrame, *frameSets.back());
  }

  // One non-final mapping round: sync the mapper with the map, then ask for an output.
  void step(Mapper &mapper) {
    mapper.updateMap(*map);
    mapper.triggerCallback(false);
  }

  FrameSetMaker maker;
  std::unique_ptr<Map> map;
  Host host;
  std::unique_ptr<api::OutputDelivery> processor;
  std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
};

TEST_F(MapperTest, KeyFramesAreAddedMovedAndRemoved) {
  std::unique_ptr<Mapper> mapper = makeMapper(true);
  add(*mapper, 1, poseAt(0.0, 0.0));
  add(*mapper, 2, poseAt(1.0, 30.0));
  step(*mapper);
  const OutputPointer first = host.output(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ids(*first), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(first->updatedKeyFrames, (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(first->finalMap);
  EXPECT_EQ(first->mesh, nullptr);
  const orvandel::mapping::KeyFrame &two = *first->map->keyFrames.at(2);
  EXPECT_EQ(two.id, 2);
  ASSERT_NE(two.pointCloud, nullptr);
  EXPECT_EQ(two.pointCloud->size(), 2u);
  const orvandel::mapping::FrameSet &set = *two.frameSet;
  ASSERT_TRUE(set.primaryFrame && set.secondaryFrame && set.rgbFrame);
  EXPECT_EQ(set.depthFrame, nullptr);
  // A stereo set has no depth, and its primary frame reports a depth scale of -1.
  EXPECT_EQ(set.primaryFrame->image->getColorFormat(), orvandel::ColorFormat::GRAY);
  EXPECT_EQ(set.primaryFrame->image->getData()[0], 20);
  EXPECT_EQ(set.secondaryFrame->image->getData()[0], 21);
  EXPECT_EQ(set.rgbFrame->image->getColorFormat(), orvandel::ColorFormat::RGB);
  EXPECT_EQ(set.rgbFrame->image->getData()[0], 22);
  EXPECT_EQ(set.primaryFrame->depthScale, -1.0);
  // The primary camera is where the key frame is, the second camera 10 cm
  // along the key frame's x axis (turned 30 degrees about z).
  EXPECT_TRUE(positionOf(*set.primaryFrame).isApprox(Eigen::Vector3d(1.0, 1.0, 0.5)));
  // The colour frame shares the primary camera's position.
  EXPECT_EQ(set.rgbFrame->cameraPose.pose.position.x, set.primaryFrame->cameraPose.pose.position.x);
  const Eigen::Vector3d offset = positionOf(*set.secondaryFrame) - positionOf(*set.primaryFrame);
  // With a 30 degree yaw, the 0.1 m baseline along the key frame's x becomes (0.0866, 0.05, 0) in
  // the map.
  EXPECT_TRUE(offset.isApprox(0.1 * Eigen::Vector3d(std::cos(M_PI / 6), std::sin(M_PI / 6), 0)))
      << offset.transpose();
  EXPECT_EQ(set.primaryFrame->cameraPose.pose.time, 2.0);
  EXPECT_EQ(set.primaryFrame->cameraPose.camera->getIntrinsicMatrix()[0][0], 50.0);
  EXPECT_EQ(set.secondaryFrame->cameraPose.camera->getIntrinsicMatrix()[0][0], 52.0);

  // A new key frame: only it carries images now.
  add(*mapper, 3, poseAt(2.0, 0.0));
  step(*mapper);
  const OutputPointer second = host.output(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->updatedKeyFrames, (std::vector<std::int64_t>{3}));
  // Images of key frames already delivered are left out of later outputs, while the new key frame
  // 3 still carries its own.
  EXPECT_EQ(primaryOf(*second, 1).image, nullptr);
  EXPECT_EQ(second->map->keyFrames.at(2)->frameSet->rgbFrame->image, nullptr);
  EXPECT_NE(primaryOf(*second, 3).image, nullptr);
  // What the host kept of the first output is untouched.
  EXPECT_NE(primaryOf(*first, 1).image, nullptr);
  // Point clouds are shared, not copied.
  EXPECT_EQ(second->map->keyFrames.at(2)->pointCloud, two.pointCloud);

  // Key frame 2 moves by the least step a double can take, key frame 1 goes,
  // key frame 3 stays bit for bit.
  KeyFrame &moved = map->keyFrame(2, false);
  // `nextafter` moves x by one unit in the last place toward 2.0 (from 1.0 to 1 + 2^-52). Even
  // that smallest change has to mark key frame 2 as updated.
  moved.mapPose.position.x() = std::nextafter(moved.mapPose.position.x(), 2.0);
  map->removeKeyFrame(1, false);
  step(*mapper);
  const OutputPointer third = host.output(2);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(ids(*third), (std::vector<std::int64_t>{2, 3}));
  // Both the removed key frame 1 and the moved key frame 2 are listed as updated; the unchanged
  // key frame 3 is not.
  EXPECT_EQ(third->updatedKeyFrames, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(primaryOf(*third, 2).cameraPose.pose.position.x, moved.mapPose.position.x());
  // Earlier outputs keep the poses they were made with.
  EXPECT_EQ(primaryOf(*second, 2).cameraPose.pose.position.x, 1.0);

  // Nothing changed: an output with the whole map and no updates.
  step(*mapper);
  const OutputPointer fourth = host.output(3);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(ids(*fourth), (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(fourth->updatedKeyFrames.empty());

  // The final round yields exactly one output marked `finalMap`, and it is the last one delivered.
  mapper->updateMap(*map);
  mapper->triggerCallback(true);
  mapper->waitForFinalOutput();
  int finals = 0;
  for (const OutputPointer &output : host.all()) finals += output->finalMap ? 1 : 0;
  EXPECT_EQ(finals, 1);
  EXPECT_TRUE(host.all().back()->finalMap);
}

TEST_F(MapperTest, ImagesLiveAsLongAsTheOutputsThatCarryThem) {
  std::unique_ptr<Mapper> mapper = makeMapper(true);
  // The outputs carry copies: the odometry's pooled bitmaps are free again
  // as soon as the odometry lets go of them, however long the host keeps
  // its outputs.
  const std::shared_ptr<tracker::FrameSet> odometrySet = frameSet(1);
  // These are the odometry's own bitmaps. Their use counts are recorded before the mapper sees
  // them, to prove the outputs hold copies rather than extra references.
  const std::shared_ptr<util::Bitmap> pooled[] = {imageBitmap(*odometrySet, 0),
                                                  imageBitmap(*odometrySet, 1)};
  ASSERT_TRUE(pooled[0] && pooled[1]);
  const long references[] = {pooled[0].use_count(), pooled[1].use_count()};
  KeyFrame &keyFrame = map->addKeyFrame(1);
  keyFrame.mapPose = poseAt(0.0, 0.0);
  keyFrame.time = 1.0;
  mapper->addKeyFrame(keyFrame, *odometrySet);
  std::weak_ptr<orvandel::Bitmap> image;
  {
    step(*mapper);
    const OutputPointer first = host.output(0);
    ASSERT_NE(first, nullptr);
    const orvandel::mapping::FrameSet &set = *first->map->keyFrames.at(1)->frameSet;
    image = set.rgbFrame->image;
    EXPECT_NE(set.primaryFrame->image, pooled[0]);
    EXPECT_NE(set.secondaryFrame->image, pooled[1]);
    EXPECT_EQ(set.primaryFrame->image->getData()[0], 10);
    EXPECT_EQ(pooled[0].use_count(), references[0]);
    EXPECT_EQ(pooled[1].use_count(), references[1]);
  }
  step(*mapper);
  ASSERT_NE(host.output(1), nullptr);
  // The image is still alive after a second output because the host still holds the first output,
  // which carries it.
  EXPECT_FALSE(image.expired());
  host.clear();
  EXPECT_TRUE(image.expired());
}

TEST_F(MapperTest, OutputsDroppedForSlownessReleaseTheirImages) {
  // The callback blocks until `go` is set, and the queue holds one output. The four steps and the
  // final round therefore outrun delivery, and the processor has to drop outputs.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::unique_ptr<Mapper> mapper = makeMapper(false, nullptr, 1);
  processor->setMapperOutputCallback([&](OutputPointer output) {
    released.wait();
    host.receive(output);
  });
  std::vector<std::weak_ptr<orvandel::Bitmap>> images;
  for (int id = 1; id <= 4; ++id) {
    add(*mapper, id, poseAt(id, 0.0));
    images.push_back(frameSets.back()->images[0]->getColorBitmap());
    step(*mapper);
  }
  mapper->updateMap(*map);
  mapper->triggerCallback(true);
  // Releases the fixture's frame sets, so that only outputs still in flight or kept by the host
  // can hold the images.
  frameSets.clear();
  // The host reads at most the first output and the last; those in between
  // were dropped and their images are gone.
  go.set_value();
  mapper->waitForFinalOutput();
  {
    const std::vector<OutputPointer> delivered = host.all();
    ASSERT_GE(delivered.size(), 1u);
    EXPECT_LT(delivered.size(), 5u);
    EXPECT_TRUE(delivered.back()->finalMap);
    std::size_t kept = 0;
    for (const auto &image : images) kept += image.expired() ? 0 : 1;
    // No more images survive than outputs reached the host, so each dropped output released its
    // images.
    EXPECT_LE(kept, delivered.size());
  }
  host.clear();
  for (const auto &image : images) EXPECT_TRUE(image.expired());
}

TEST_F(MapperTest, FinalOutputIsAwaitedUntilTheHostReturns) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::unique_ptr<Mapper> mapper = makeMapper(false);
  // The host's callback blocks until released, so the final output cannot finish delivery before
  // then.
  processor->setMapperOutputCallback([&](OutputPointer) { released.wait(); });
  add(*mapper, 1, poseAt(0.0, 0.0));
  mapper->updateMap(*map);
  mapper->triggerCallback(true);
  std::future<void> waiting = std::async(std::launch::async, [&] { mapper->waitForFinalOutput(); });
  // While the callback is blocked, `waitForFinalOutput` must still be waiting after 100 ms. After
  // release it must return within 10 seconds.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  go.set_value();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(MapperTest, WithoutMapperCallbackTheHookAloneSeesOutputs) {
  std::vector<std::shared_ptr<MapperOutput>> hooked;
  std::unique_ptr<Mapper> mapper =
      makeMapper(false, [&](std::shared_ptr<MapperOutput> output) { hooked.push_back(output); });
  add(*mapper, 1, poseAt(0.0, 0.0));
  step(*mapper);
  step(*mapper);
  mapper->updateMap(*map);
  mapper->triggerCallback(true);
  mapper->waitForFinalOutput();  // returns at once
  // Three outputs reach the hook: two from the steps and one from the final round. Only the first
  // carries the key frame's images.
  ASSERT_EQ(hooked.size(), 3u);
  EXPECT_NE(primaryOf(*hooked[0], 1).image, nullptr);
  EXPECT_EQ(primaryOf(*hooked[1], 1).image, nullptr);
  EXPECT_TRUE(hooked[2]->finalMap);
  EXPECT_TRUE(host.all().empty());
}

TEST_F(MapperTest, MapKeyFramesNeverAddedAreNotReported) {
  std::unique_ptr<Mapper> mapper = makeMapper(true);
  add(*mapper, 1, poseAt(0.0, 0.0));
  add(*mapper, 3, poseAt(1.0, 0.0));
  add(*mapper, 5, poseAt(2.0, 0.0));
  // Key frames 2 and 4 exist only in the map and were never handed to the mapper.
  map->addKeyFrame(2).mapPose = poseAt(0.5, 0.0);
  map->addKeyFrame(4).mapPose = poseAt(1.5, 0.0);
  step(*mapper);
  ASSERT_NE(host.output(0), nullptr);
  map->removeKeyFrame(3, false);
  step(*mapper);
  const OutputPointer output = host.output(1);
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(ids(*output), (std::vector<std::int64_t>{1, 5}));
  // Only key frames handed to the mapper appear. Removing key frame 3 is reported, while key
  // frames 2 and 4 never show up, not even as updates.
  EXPECT_EQ(output->updatedKeyFrames, (std::vector<std::int64_t>{3}));
}

TEST_F(MapperTest, MeshIsKeptUntilAnotherArrives) {
  std::unique_ptr<Mapper> mapper = makeMapper(true);
  auto mesh = std::make_shared<reconstruction::Mesh>();
  mesh->positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  mesh->faceVertices = {{0, 1, 2}};
  // Sequence: null, mesh, null, mesh again, then a copy. Null leaves the previous mesh in place,
  // so outputs 2 and 3 share output 1's mesh. A different object replaces it even with equal
  // contents.
  mapper->setMesh(nullptr);
  step(*mapper);
  mapper->setMesh(mesh);
  step(*mapper);
  mapper->setMesh(nullptr);
  step(*mapper);
  mapper->setMesh(mesh);
  step(*mapper);
  mapper->setMesh(std::make_shared<reconstruction::Mesh>(*mesh));
  step(*mapper);
  ASSERT_NE(host.output(4), nullptr);
  const std::vector<OutputPointer> outputs = host.all();
  EXPECT_EQ(outputs[0]->mesh, nullptr);
  ASSERT_NE(outputs[1]->mesh, nullptr);
  EXPECT_EQ(outputs[1]->mesh->faceCount(), 1u);
  EXPECT_EQ(outputs[2]->mesh, outputs[1]->mesh);
  EXPECT_EQ(outputs[3]->mesh, outputs[1]->mesh);
  EXPECT_NE(outputs[4]->mesh, outputs[1]->mesh);
}

// RGB-D key frames: the depth frame is in the image camera's place when the
// depth is aligned, and 10 cm beside it with a depth camera of its own.
TEST_F(MapperTest, DepthFramesSitWhereTheirCameraIs) {
  // A 90 degree yaw turns the key frame's x axis onto the map's y axis, which is why the separate
  // depth camera's expected offset is (0, 0.1, 0).
  const util::SE3 pose = poseAt(1.0, 90.0);
  const cv::Mat image = filled(kMapperWidth, kMapperHeight, CV_8UC1, 100);
  const cv::Mat depth = filled(kMapperWidth, kMapperHeight, CV_16UC1, 1500);
  struct Case {
    const char *name;
    bool separate;
    Eigen::Vector3d depthOffset;
  };
  // Each case gets a fresh host, map and processor, so the first case's outputs cannot satisfy the
  // second case's `output(0)`.
  for (const Case &c : {Case{"aligned", false, Eigen::Vector3d::Zero()},
                        Case{"own depth camera", true, Eigen::Vector3d(0.0, 0.1, 0.0)}}) {
    SCOPED_TRACE(c.name);
    host.clear();
    map = Map::create();
    processor = api::createOutputProcessor(8, 8, true, true);
    processor->setMapperOutputCallback([this](OutputPointer output) { host.receive(output); });
    std::vector<std::shared_ptr<tracker::FrameSet>> sets = {
        maker.rgbd(image, depth, 0.001, c.separate), maker.rgbd(image, depth, 0.001, c.separate)};
    std::unique_ptr<Mapper> mapper = Mapper::create(*processor, nullptr, *sets[0]);
    for (int id = 1; id <= 2; ++id) {
      KeyFrame &keyFrame = map->addKeyFrame(id);
      keyFrame.mapPose = pose;
      mapper->addKeyFrame(keyFrame, *sets[id - 1]);
    }
    step(*mapper);
    const OutputPointer output = host.output(0);
    ASSERT_NE(output, nullptr);
    const orvandel::mapping::FrameSet &set = *output->map->keyFrames.at(1)->frameSet;
    ASSERT_NE(set.depthFrame, nullptr);
    EXPECT_EQ(set.secondaryFrame, nullptr);
    EXPECT_EQ(set.depthFrame->depthScale, 0.001);
    EXPECT_EQ(set.depthFrame->image->getColorFormat(), orvandel::ColorFormat::GRAY16);
    const Eigen::Vector3d offset = positionOf(*set.depthFrame) - positionOf(*set.primaryFrame);
    EXPECT_LT((offset - c.depthOffset).norm(), 1e-12) << offset.transpose();
    const auto &next = *output->map->keyFrames.at(2)->frameSet;
    // Consecutive key frames refer to the same depth camera object. That object is the primary
    // camera itself only when the depth is aligned.
    EXPECT_EQ(set.depthFrame->cameraPose.camera, next.depthFrame->cameraPose.camera);
    EXPECT_EQ(set.depthFrame->cameraPose.camera == set.primaryFrame->cameraPose.camera,
              !c.separate);
    // Asking for depth aligned to the primary frame yields the depth frame itself only in the
    // aligned case.
    const auto aligned = set.getAlignedDepthFrame(set.primaryFrame);
    EXPECT_EQ(aligned == set.depthFrame, !c.separate);
  }
}

// Stereo depth keeps signed disparities in its depth frame: no depth image
// for the host (and no colour format asked of it).
TEST_F(MapperTest, StereoDisparityIsNoDepthFrame) {
  const cv::Mat image = filled(kMapperWidth, kMapperHeight, CV_8UC1, 100);
  std::shared_ptr<tracker::FrameSet> set =
      maker.rgbd(image, filled(kMapperWidth, kMapperHeight, CV_16UC1, 1500), 0.001, false);
  // `frameDepth` swaps the set's depth for a signed 16-bit disparity image. `frames` is the buffer
  // that call is given.
  FrameBuffer frames;
  cv::Mat disparity = filled(kMapperWidth, kMapperHeight, CV_16SC1, 64);
  frameDepth(*set, frames)->setDepth(util::Bitmap::createReference(disparity), nullptr);
  std::unique_ptr<Mapper> mapper = makeMapper(true);
  KeyFrame &keyFrame = map->addKeyFrame(1);
  keyFrame.mapPose = poseAt(0.0, 0.0);
  mapper->addKeyFrame(keyFrame, *set);
  step(*mapper);
  const OutputPointer output = host.output(0);
  ASSERT_NE(output, nullptr);
  const orvandel::mapping::FrameSet &frameSet = *output->map->keyFrames.at(1)->frameSet;
  ASSERT_NE(frameSet.primaryFrame, nullptr);
  // With a disparity image in place, the output's frame set has no depth frame at all.
  EXPECT_EQ(frameSet.depthFrame, nullptr);
}

}  // namespace
}  // namespace slam
