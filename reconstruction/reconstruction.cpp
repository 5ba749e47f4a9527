#include "reconstruction/reconstruction.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reconstruction/sync_reconstruction.h"
#include "util/allocator.h"
#include "util/logging.h"
#include "util/process_utils.h"

namespace reconstruction {
namespace {

constexpr std::chrono::milliseconds kIdleSleep(20);

// A private copy of a colour frame: same pose, camera and depth scale, and
// its own pixels.
std::shared_ptr<orvandel::mapping::Frame> copyFrame(const orvandel::mapping::Frame &frame) {
  orvandel::Bitmap &source = *frame.image;
  std::shared_ptr<orvandel::Bitmap> image =
      orvandel::Bitmap::create(source.getWidth(), source.getHeight(), source.getColorFormat());
  cv::Mat target = image->asOpenCV(false);
  source.asOpenCV(false).copyTo(target);
  auto copy = std::make_shared<orvandel::mapping::Frame>();
  copy->cameraPose = frame.cameraPose;
  copy->image = std::move(image);
  copy->depthScale = frame.depthScale;
  return copy;
}

// A frame set's frames as they were when a build took its key frames. The
// frame sets of mapper outputs may be shared between outputs, and `update`
// gives them colour-frame copies while a build runs; the build reads only
// the snapshot. The two operations are the original's (the build calls
// neither).
class FrameSetSnapshot : public orvandel::mapping::FrameSet {
 public:
  explicit FrameSetSnapshot(std::shared_ptr<orvandel::mapping::FrameSet> from)
      : original(std::move(from)) {
    primaryFrame = original->primaryFrame;
    secondaryFrame = original->secondaryFrame;
    rgbFrame = original->rgbFrame;
    depthFrame = original->depthFrame;
  }
  std::shared_ptr<orvandel::mapping::Frame> getAlignedDepthFrame(
      const std::shared_ptr<const orvandel::mapping::Frame> &target) const override {
    return original->getAlignedDepthFrame(target);
  }
  std::shared_ptr<orvandel::mapping::Frame> getUndistortedFrame(
      const std::shared_ptr<const orvandel::mapping::Frame> &frame) const override {
    return original->getUndistortedFrame(frame);
  }

 private:
  std::shared_ptr<orvandel::mapping::FrameSet> original;
};

// The key frames of a build, each with a snapshot of its frame set. Called
// under the service's mutex, the only one under which `update` writes.
void snapshotKeyFrames(const std::vector<orvandel::mapping::KeyFrame> &pending,
                       std::vector<orvandel::mapping::KeyFrame> &keyFrames) {
  keyFrames = pending;
  for (orvandel::mapping::KeyFrame &keyFrame : keyFrames) {
    if (keyFrame.frameSet)
      keyFrame.frameSet = std::make_shared<FrameSetSnapshot>(keyFrame.frameSet);
  }
}

class AsyncReconstruction : public Reconstruction {
 public:
  explicit AsyncReconstruction(const odometry::SlamParameters &parameters)
      : parameters(parameters),
        builder(SyncReconstruction::create(parameters)),
        meshPool(std::make_unique<util::Allocator<Mesh>>("Mesh allocator")) {
    // Last, once every member is ready.
    worker = std::thread([this] { run(); });
  }

  ~AsyncReconstruction() override;

  void update(std::shared_ptr<orvandel::mapping::MapperOutput> output) override;
  void addKeyFrame(const orvandel::mapping::KeyFrame &keyFrame) override;
  std::shared_ptr<Mesh> getMesh() override {
    std::lock_guard<std::mutex> lock(mutex);
    return latestMesh;
  }
  bool isBusy() override {
    std::lock_guard<std::mutex> lock(mutex);
    return !pendingKeyFrames.empty();
  }
  void waitUntilIdle() override {
    while (isBusy()) std::this_thread::sleep_for(kIdleSleep);
  }
  void finish() override;

 private:
  // What the key frames of a build gave the mesh to work with.
  struct BuildInput {
    std::size_t keyFrames = 0;
    std::size_t pointClouds = 0;  // with at least one point
    std::size_t points = 0;
    std::size_t colourImages = 0;
  };

  void run();
  // One build of the key frames; false when it failed.
  bool build(const std::vector<orvandel::mapping::KeyFrame> &keyFrames);
  // Why there is no mesh with faces to save; empty when there is one. Called
  // once the worker has stopped.
  std::string whatTheMeshLacks() const;

  const odometry::SlamParameters &parameters;
  bool stopRequested = false;
  std::vector<orvandel::mapping::KeyFrame> pendingKeyFrames;
  // Counts accepted updates, so that the worker clears the pending key
  // frames only when no update came during its build.
  std::uint64_t updateCount = 0;
  std::map<std::int64_t, std::shared_ptr<orvandel::mapping::Frame>> rgbFrames;
  std::unique_ptr<SyncReconstruction> builder;
  std::unique_ptr<util::Allocator<Mesh>> meshPool;
  std::shared_ptr<Mesh> workMesh;
  std::shared_ptr<Mesh> latestMesh;
  // Of the build that made latestMesh, and of all builds so far.
  BuildInput latestInput;
  std::uint64_t builds = 0;
  bool everColour = false;
  bool finished = false;
  std::thread worker;
  std::mutex mutex;
};

AsyncReconstruction::~AsyncReconstruction() {
  try {
    finish();
  } catch (const std::exception &e) {
    util::warn("%s\n", e.what());
  }
}

void AsyncReconstruction::finish() {
  if (finished) return;
  finished = true;
  const std::string &path = parameters.meshSavePath;
  // The mesh to save is that of the final map, whose key frames may still
  // wait for their build.
  if (!path.empty()) waitUntilIdle();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
  }
  worker.join();
  if (path.empty()) return;
  const std::string lacking = whatTheMeshLacks();
  if (!lacking.empty()) throw std::runtime_error("no mesh saved to " + path + ": " + lacking);
  try {
    latestMesh->saveObj(path, true);
  } catch (const std::exception &e) {
    throw std::runtime_error("could not save the mesh to " + path + ": " + e.what());
  }
}

std::string AsyncReconstruction::whatTheMeshLacks() const {
  if (builds == 0) return "the map has no key frames";
  if (!latestMesh) return "the reconstruction failed (see the warnings above)";
  if (!latestMesh->faceVertices.empty()) return "";
  const BuildInput &in = latestInput;
  if (parameters.meshTexturing && !everColour) {
    return "meshTexturing is on and no key frame has a colour image";
  }
  const std::string keyFrames =
      std::to_string(in.keyFrames) + " key frame" + (in.keyFrames == 1 ? "" : "s");
  if (in.pointClouds == 0) {
    return "none of the " + keyFrames +
           " has a point cloud; the mesh is made from key-frame point clouds, which come from "
           "depth images, from stereo depth (computeStereoPointCloud with useRectification or "
           "undistortImages) or from lidar (useLidar)";
  }
  char range[120];
  std::snprintf(range, sizeof(range), "between meshMinDepth and meshMaxDepth (%g and %g m)",
                parameters.meshMinDepth, parameters.meshMaxDepth);
  return "the " + std::to_string(in.points) + " points of the point clouds of the " + keyFrames +
         " make no surface; points are used " + range + " from their camera";
}

void AsyncReconstruction::update(std::shared_ptr<orvandel::mapping::MapperOutput> output) {
  if (!output || !output->map) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (stopRequested) return;
  pendingKeyFrames.clear();
  std::int64_t newest = 0;
  for (const auto &[id, keyFrame] : output->map->keyFrames) {
    if (!keyFrame) continue;
    const auto stored = rgbFrames.find(id);
    if (stored != rgbFrames.end()) {
      // The frame set belongs to the output, so the host sees the copy too.
      if (keyFrame->frameSet) keyFrame->frameSet->rgbFrame = stored->second;
      rgbFrames.erase(stored);
    }
    newest = std::max(newest, id);
    pendingKeyFrames.push_back(*keyFrame);
  }
  // Key frames that SLAM dropped before an update carried them lose their
  // copies; newer ones wait for a later update.
  rgbFrames.erase(rgbFrames.begin(), rgbFrames.upper_bound(newest));
  ++updateCount;
}

void AsyncReconstruction::addKeyFrame(const orvandel::mapping::KeyFrame &keyFrame) {
  // Without a colour frame (no colour camera) there is nothing to keep.
  if (!keyFrame.frameSet || !keyFrame.frameSet->rgbFrame) return;
  const orvandel::mapping::Frame &frame = *keyFrame.frameSet->rgbFrame;
  if (!frame.image || frame.image->getWidth() <= 0 || frame.image->getHeight() <= 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (stopRequested || rgbFrames.count(keyFrame.id) > 0) return;
  try {
    rgbFrames[keyFrame.id] = copyFrame(frame);
  } catch (const std::invalid_argument &e) {
    util::warn("key frame %lld: colour frame not kept: %s\n", static_cast<long long>(keyFrame.id),
               e.what());
  }
}

bool AsyncReconstruction::build(const std::vector<orvandel::mapping::KeyFrame> &keyFrames) {
  // A pool mesh that nobody else holds; the previous one lives on as the
  // latest mesh for its readers.
  workMesh = meshPool->acquire();
  workMesh->clear();
  try {
    builder->buildMesh(keyFrames, *workMesh);
    return true;
  } catch (const std::exception &e) {
    util::warn("dense reconstruction failed: %s\n", e.what());
    workMesh->clear();
    return false;
  }
}

void AsyncReconstruction::run() {
  util::setThreadName("dense reconstruction");
  std::vector<orvandel::mapping::KeyFrame> keyFrames;
  while (true) {
    std::uint64_t accepted;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Checked only here: a running build always completes and is published.
      if (stopRequested) return;
      snapshotKeyFrames(pendingKeyFrames, keyFrames);
      accepted = updateCount;
    }
    if (keyFrames.empty()) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    BuildInput input;
    input.keyFrames = keyFrames.size();
    for (const orvandel::mapping::KeyFrame &keyFrame : keyFrames) {
      const std::size_t points = keyFrame.pointCloud ? keyFrame.pointCloud->size() : 0;
      input.points += points;
      if (points > 0) ++input.pointClouds;
      const auto &frameSet = keyFrame.frameSet;
      if (frameSet && frameSet->rgbFrame && frameSet->rgbFrame->image) ++input.colourImages;
    }
    const bool built = build(keyFrames);
    std::lock_guard<std::mutex> lock(mutex);
    ++builds;
    everColour = everColour || input.colourImages > 0;
    if (built) {
      latestMesh = workMesh;
      latestInput = input;
    }
    if (updateCount == accepted) pendingKeyFrames.clear();
  }
}

}  // namespace

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::SlamParameters &parameters) {
  if (!parameters.useReconstruction) return nullptr;
  return std::make_unique<AsyncReconstruction>(parameters);
}

}  // namespace reconstruction
