#include "reconstruction/reconstruction.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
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

 private:
  void run();
  // One build of the key frames; false when it failed.
  bool build(const std::vector<orvandel::mapping::KeyFrame> &keyFrames);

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
  std::thread worker;
  std::mutex mutex;
};

AsyncReconstruction::~AsyncReconstruction() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
  }
  worker.join();
  const std::string &path = parameters.meshSavePath;
  if (path.empty() || !latestMesh) return;
  try {
    latestMesh->saveObj(path);
  } catch (const std::exception &e) {
    util::warn("could not save the mesh to %s: %s\n", path.c_str(), e.what());
  }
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
    const bool built = build(keyFrames);
    std::lock_guard<std::mutex> lock(mutex);
    if (built) latestMesh = workMesh;
    if (updateCount == accepted) pendingKeyFrames.clear();
  }
}

}  // namespace

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::SlamParameters &parameters) {
  if (!parameters.useReconstruction) return nullptr;
  return std::make_unique<AsyncReconstruction>(parameters);
}

}  // namespace reconstruction
