// The host receives the Vio's outputs through the replay, with the camera
// images that produced them when it asks for the extended callback. Runs on
// the Vio's output delivery thread.

#include <Eigen/Core>
#include <chrono>

#include "odometry/pipeline/sample_sync.h"
#include "parameters/command_line_parameters.h"
#include "replay/internal_replay_impl.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/image.h"
#include "tracker/image/undistorter.h"

namespace replay {
namespace {

using orvandel::Frame;
using FrameList = std::vector<std::shared_ptr<const Frame>>;

Eigen::Matrix4d toEigen(const orvandel::Matrix4d &m) {
  Eigen::Matrix4d result;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) result(i, k) = m[i][k];
  }
  return result;
}

orvandel::Matrix4d fromEigen(const Eigen::Matrix4d &m) {
  orvandel::Matrix4d result;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) result[i][k] = m(i, k);
  }
  return result;
}

}  // namespace

void InternalReplayImpl::setOutputCallback(
    const std::function<void(std::shared_ptr<const orvandel::VioOutput>)> &callback) {
  auto held = callback ? std::make_shared<const OutputCallback>(callback) : nullptr;
  {
    std::lock_guard<std::mutex> lock(outputCallbackMutex);
    outputCallback.swap(held);
  }
  waitForRunningDelivery();
}

void InternalReplayImpl::setExtendedOutputCallback(
    const std::function<void(std::shared_ptr<const orvandel::VioOutput>, const FrameList &)>
        &callback) {
  auto held = callback ? std::make_shared<const ExtendedOutputCallback>(callback) : nullptr;
  {
    std::lock_guard<std::mutex> lock(outputCallbackMutex);
    extendedOutputCallback.swap(held);
    extendedOutputWanted.store(static_cast<bool>(extendedOutputCallback));
  }
  waitForRunningDelivery();
}

// Once a setter has returned, the callback it replaced is not running and
// is not called again. Inside a callback there is nothing to wait for.
void InternalReplayImpl::waitForRunningDelivery() {
  if (insideCallback()) return;
  std::lock_guard<std::mutex> lock(deliveryMutex);
}

// Registered once, when the Vio is built: the setters above only swap the
// callbacks the handler calls.
void InternalReplayImpl::connectOutputs() {
  engine.vio->setOutputCallback(
      [this](std::shared_ptr<const orvandel::VioOutput> output) { handleOutput(output); });
}

// The host's callbacks, its output callbacks and its mapper callback alike:
// the first exception one of them throws ends the replay as an error of a job
// does, and from then on none of them is called. False once one has thrown.
template <class Call>
bool InternalReplayImpl::callHost(const Call &call) {
  if (hostCallbackFailed.load()) return false;
  try {
    call();
    return true;
  } catch (...) {
    hostCallbackFailed.store(true);
    recordError(std::current_exception());
    return false;
  }
}

void InternalReplayImpl::callMapperCallback(const std::function<void()> &call) {
  CallbackScope scope(this);
  callHost(call);
}

// An error here (the host's callback included) ends the replay like an error
// of a job: the stepping thread rethrows it.
void InternalReplayImpl::handleOutput(const std::shared_ptr<const orvandel::VioOutput> &output) {
  if (hostCallbackFailed.load()) return;
  try {
    if (latencyTimer) measureLatency(output->tag);
    std::lock_guard<std::mutex> delivering(deliveryMutex);
    std::shared_ptr<const OutputCallback> plain;
    std::shared_ptr<const ExtendedOutputCallback> extended;
    {
      std::lock_guard<std::mutex> lock(outputCallbackMutex);
      plain = outputCallback;
      extended = extendedOutputCallback;
    }
    CallbackScope scope(this);
    if (plain && !callHost([&] { (*plain)(output); })) return;
    if (!extended) return;
    FrameList frames;
    if (rgbVideo && output->tag > 0) appendRgbFrame(*output, frames);
    if (output->tag >= 1) appendCameraFrames(*output, frames);
    callHost([&] { (*extended)(output, frames); });
  } catch (...) {
    recordError(std::current_exception());
  }
}

// Milliseconds from the gyroscope sample before a trigger to the trigger's
// output.
void InternalReplayImpl::measureLatency(int tag) {
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  double latency = -1.0;
  {
    std::lock_guard<std::mutex> lock(latencyMutex);
    while (!pendingTriggers.empty() && pendingTriggers.front().first < tag) {
      pendingTriggers.pop_front();
    }
    if (!pendingTriggers.empty() && pendingTriggers.front().first == tag) {
      latency = (now - pendingTriggers.front().second) * 1000.0;
      pendingTriggers.pop_front();
    }
  }
  if (latency > 0) latencyTimer->addTime("totalLatency", latency);
}

// Trigger tag t stands for RGB video frame t - 1.
void InternalReplayImpl::appendRgbFrame(const orvandel::VioOutput &output, FrameList &frames) {
  std::shared_ptr<util::Bitmap> kept;
  while (output.tag >= nextRgbFrame) {
    kept = rgbVideo->read(nextRgbFrame - 1);
    ++nextRgbFrame;
  }
  if (kept && kept->empty()) kept.reset();
  orvandel::CameraPose pose;
  pose.pose = {output.pose.time, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
  if (auxiliaryCamera) {
    const Eigen::Matrix4d cameraToWorld = toEigen(output.getCameraPose(0).getCameraToWorldMatrix());
    pose.pose =
        orvandel::Pose::fromMatrix(output.pose.time, fromEigen(cameraToWorld * rgbToPrimary));
    pose.camera = auxiliaryCamera;
  }
  const odometry::TrackerParameters &tracker = parameters->parameters.tracker;
  const bool distorted = auxiliaryModel && auxiliaryModel->getModelDefinition().model !=
                                               static_cast<int>(tracker::CameraModel::PINHOLE);
  if (kept && tracker.undistortImages && distorted) {
    if (!rgbUndistorter) {
      rgbUndistorter = tracker::Undistorter::build(
          kept->getWidth(), kept->getHeight(), float(auxiliaryModel->getFocalLength()), tracker);
      if (rgbUndistorter) {
        const tracker::CameraModelDefinition target =
            rgbUndistorter->getTargetCamera()->getModelDefinition();
        const orvandel::Matrix3d intrinsics = {{{target.focalLengthX, 0.0, target.principalPointX},
                                                {0.0, target.focalLengthY, target.principalPointY},
                                                {0.0, 0.0, 1.0}}};
        undistortedRgbCamera =
            orvandel::Camera::buildPinhole(intrinsics, kept->getWidth(), kept->getHeight());
      }
    }
    if (rgbUndistorter) {
      kept = rgbUndistorter->undistort(*kept, auxiliaryModel).bitmap;
      pose.camera = undistortedRgbCamera;
    }
  }
  frames.push_back(std::make_shared<const Frame>(Frame{2, pose, kept}));
}

// The images waiting for this output; those of older frame sets, whose
// outputs never came (before the odometry started, or dropped), go.
void InternalReplayImpl::appendCameraFrames(const orvandel::VioOutput &output, FrameList &frames) {
  WaitingImages waiting;
  {
    std::lock_guard<std::mutex> lock(frameSetMutex);
    while (!waitingImages.empty() && waitingImages.front().frameSetIndex < output.tag) {
      waitingImages.pop_front();
    }
    if (waitingImages.empty() || waitingImages.front().frameSetIndex != output.tag) return;
    waiting = std::move(waitingImages.front());
    waitingImages.pop_front();
  }
  for (WaitingImage &image : waiting.images) {
    frames.push_back(std::make_shared<const Frame>(
        Frame{image.index, output.getCameraPose(image.poseIndex), std::move(image.bitmap)}));
  }
}

// Connected once, when the Vio is built, so that a callback set during the
// replay does not replace the Vio's frame-set observer while frames arrive.
// The observer runs on the thread that feeds the Vio, before the odometry
// has the frame set.
void InternalReplayImpl::connectFrameSets() {
  // Outputs wait in the Vio's queue; frame sets wait in the odometry's frame
  // queue (with blockingReplay up to ten times its limit), one is processed
  // and one more is on its way in or out.
  const odometry::OdometryParameters &o = parameters->parameters.odometry;
  std::size_t frameQueue = o.maxQueuedFrames == 0 ? odometry::SampleSync::kUnboundedFrameCap
                                                  : std::size_t{o.maxQueuedFrames};
  if (o.blockingReplay && o.vioThread) frameQueue *= odometry::SampleSync::kBlockingFrameCapFactor;
  waitingCapacity = std::size_t{o.vioOutputQueueSize} + frameQueue + 2;
  engine.internals->setFrameSetCallback(
      [this](std::shared_ptr<const tracker::FrameSet> set) { storeFrameSet(*set); });
}

// A frame set numbered 0 has no output of its own (with an RGB video the
// outputs of triggers carry the tags).
void InternalReplayImpl::storeFrameSet(const tracker::FrameSet &set) {
  if (!extendedOutputWanted.load() || set.index <= 0) return;
  WaitingImages waiting;
  waiting.frameSetIndex = set.index;
  const auto keep = [&](int index, int poseIndex, const std::shared_ptr<util::Bitmap> &image) {
    waiting.images.push_back({index, poseIndex, image ? copyBitmap(*image) : nullptr});
  };
  if (!set.frames.empty() && set.frames[0]) {
    const tracker::Frame &first = *set.frames[0];
    if (first.depth) {
      if (!depthInFirstFrame.load()) keep(0, 0, first.image);
      keep(1, alignedDepth.load() ? 0 : 1, first.depth);
    } else {
      for (std::size_t i = 0; i < 2 && i < set.frames.size(); ++i) {
        if (set.frames[i] && set.frames[i]->image) keep(int(i), int(i), set.frames[i]->image);
      }
      // Frames made from host images keep their pixels in the set's tracker
      // images, not in the frames.
      const bool inFrames = !waiting.images.empty();
      for (std::size_t i = 0; !inFrames && i < set.images.size(); ++i) {
        const std::shared_ptr<tracker::Image> &image = set.images[i];
        if (!image) continue;
        std::shared_ptr<util::Bitmap> bitmap = image->getColorBitmap();
        if (!bitmap && image->hasBitmap()) bitmap = image->getSharedBitmap();
        if (bitmap) keep(int(i), int(i), bitmap);
      }
    }
  } else if (set.hasTrackingFrames()) {
    set.getTrackingFrames(trackingFrames);
    for (std::size_t i = 0; i < trackingFrames.size(); ++i) {
      keep(int(i), int(i), trackingFrames[i]->image);
    }
  }
  std::lock_guard<std::mutex> lock(frameSetMutex);
  while (waitingImages.size() >= waitingCapacity) waitingImages.pop_front();
  waitingImages.push_back(std::move(waiting));
}

// Pooled per colour format, so a host that keeps frames briefly causes no
// allocation once the pool has grown.
std::shared_ptr<util::Bitmap> InternalReplayImpl::copyBitmap(const util::Bitmap &source) {
  const orvandel::ColorFormat format = source.getColorFormat();
  std::unique_ptr<util::Allocator<util::Bitmap>> &pool = bitmapPools[static_cast<int>(format)];
  if (!pool) {
    const int width = source.getWidth(), height = source.getHeight();
    pool = std::make_unique<util::Allocator<util::Bitmap>>(
        [=] { return util::Bitmap::createFilled(width, height, format); },
        "Replay API copyBitmap()", 0);
  }
  // The host may keep its frames as long as it likes: once every pooled
  // copy is held, a copy is made of its own.
  std::shared_ptr<util::Bitmap> copy = pool->tryAcquire();
  if (!copy) return std::shared_ptr<util::Bitmap>(source.clone());
  source.getMat().copyTo(copy->getMat());
  return copy;
}

}  // namespace replay
