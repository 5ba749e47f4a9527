/*
 * Turns one tracker frame set into the mapper's public frame set, and serves its undistortion and
 * depth-alignment requests. The constructor gives each present image its own copy inside a Frame
 * record. copyFrames makes new records per output that still share those bitmaps and the caches.
 * releaseImages drops images through the records. Both image operations fetch a per-camera
 * Undistorter or Aligner from the shared FrameCaches, whose maps are guarded by one mutex. They
 * return either a new Frame record with a new image, or the input record itself when no work is
 * needed.
 */
#include "slam/engine/frame_set_wrapper.h"

#include <Eigen/Dense>
#include <stdexcept>
#include <utility>

#include "api/values/conversions.h"
#include "slam/engine/depth_aligner.h"
#include "slam/engine/undistorter.h"
#include "tracker/image/depth_frame.h"
#include "util/bitmap.h"

namespace slam {
namespace {

using orvandel::mapping::Frame;

// Poses are left at their defaults. A depthScale of -1 marks frames that carry no depth.
std::shared_ptr<Frame> makeFrame(std::shared_ptr<const orvandel::Camera> camera,
                                 std::shared_ptr<util::Bitmap> image, double depthScale) {
  auto frame = std::make_shared<Frame>();
  frame->cameraPose.camera = std::move(camera);
  frame->image = std::move(image);
  frame->depthScale = depthScale;
  return frame;
}

// A shallow copy: the new record holds the same image bitmap pointer, so only resetting a record's
// pointer, not the image itself, is independent between copies. A null record stays null.
std::shared_ptr<Frame> copyOf(const std::shared_ptr<Frame> &frame) {
  return frame ? std::make_shared<Frame>(*frame) : nullptr;
}

// The mapper's own copy of an image of the odometry. The odometry's bitmaps
// come from pools of bounded size (or lie over the caller's memory): a host
// that keeps its mapper outputs would otherwise hold pool elements until the
// pool gives out and the process stops, or read memory the caller has
// reused. One copy per image of a key frame, at the key-frame rate.
std::shared_ptr<util::Bitmap> ownCopy(const std::shared_ptr<util::Bitmap> &bitmap) {
  // A null input stays null, so optional images need no separate check by callers.
  return bitmap ? std::shared_ptr<util::Bitmap>(bitmap->clone()) : nullptr;
}

// Only a depth image (one unsigned 16-bit channel) can be aligned; the
// signed disparity image of a stereo depth frame is not one, and has no
// public colour format to ask for.
bool isDepthImage(const std::shared_ptr<util::Bitmap> &bitmap) {
  // Also refuses an empty bitmap, so no depth frame is made from one.
  return bitmap && !bitmap->empty() && bitmap->getChannels() == 1 &&
         bitmap->getDataType() == util::Bitmap::DataType::UINT16;
}

}  // namespace

// The map compares the shared pointers by address, so two equal but distinct camera objects get
// separate undistorters.
std::shared_ptr<const Undistorter> FrameCaches::undistorter(const CameraPointer &camera, int width,
                                                            int height) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = undistorters.find(camera);
  // `width` and `height` are used only on this first build. A later call with another size
  // receives the first size's undistorter.
  if (found == undistorters.end()) {
    // Built while the lock is held, so concurrent first uses of one camera build a single
    // undistorter.
    found =
        undistorters.emplace(camera, std::make_shared<Undistorter>(camera, width, height)).first;
  }
  return found->second;
}

std::shared_ptr<const Aligner> FrameCaches::aligner(
    const CameraPointer &target, const std::function<std::shared_ptr<Aligner>()> &build) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = aligners.find(target);
  // `build` runs under the lock and only on a miss. It must not call back into these caches,
  // because the mutex is not recursive.
  if (found == aligners.end()) found = aligners.emplace(target, build()).first;
  return found->second;
}

std::size_t FrameCaches::undistorterCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return undistorters.size();
}

std::size_t FrameCaches::alignerCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return aligners.size();
}

FrameSetWrapper::FrameSetWrapper(const tracker::FrameSet &frameSet, const Cameras &cameras,
                                 bool depthSharesPrimaryCamera, std::shared_ptr<FrameCaches> caches,
                                 FrameBuffer &frames)
    : depthSharesPrimary(depthSharesPrimaryCamera), caches(std::move(caches)) {
  // The first tracker image's bitmap is also kept here to recognise a second image that shares it
  // (see below).
  const std::shared_ptr<util::Bitmap> first = imageBitmap(frameSet, 0);
  primaryFrame = makeFrame(cameras.primary, ownCopy(first), -1.0);
  if (std::shared_ptr<util::Bitmap> colour = frameSharedImage(frameSet, 0, frames)) {
    rgbFrame = makeFrame(cameras.primary, ownCopy(colour), -1.0);
  }
  if (const std::shared_ptr<tracker::DepthFrame> depth = frameDepth(frameSet, frames)) {
    std::shared_ptr<util::Bitmap> bitmap = depth->getSharedDepthBitmap();
    // A stereo depth frame's disparity bitmap fails this test, so such a frame set gets no depth
    // frame.
    if (isDepthImage(bitmap)) {
      depthFrame = makeFrame(cameras.depth, ownCopy(bitmap), depth->getDepthScale());
    }
  }
  const std::shared_ptr<util::Bitmap> second = imageBitmap(frameSet, 1);
  // Compares bitmap objects, so a second image wrapping the same bitmap as the first yields no
  // secondary frame.
  if (second && second != first) {
    secondaryFrame = makeFrame(cameras.secondary, ownCopy(second), -1.0);
  }
}

// The base is default-constructed, and each of the four records is then replaced by its own
// shallow copy. Resetting images in either object therefore leaves the other's records untouched.
FrameSetWrapper::FrameSetWrapper(const FrameSetWrapper &other)
    : orvandel::mapping::FrameSet(),
      depthSharesPrimary(other.depthSharesPrimary),
      caches(other.caches) {
  primaryFrame = copyOf(other.primaryFrame);
  secondaryFrame = copyOf(other.secondaryFrame);
  rgbFrame = copyOf(other.rgbFrame);
  depthFrame = copyOf(other.depthFrame);
}

std::shared_ptr<FrameSetWrapper> FrameSetWrapper::copyFrames() const {
  return std::shared_ptr<FrameSetWrapper>(new FrameSetWrapper(*this));
}

void FrameSetWrapper::releaseImages() {
  // The list holds copies of the shared pointers, but they point at this set's own records, so the
  // resets below reach them.
  for (const std::shared_ptr<Frame> &frame : {primaryFrame, secondaryFrame, rgbFrame, depthFrame}) {
    if (frame) frame->image.reset();
  }
}

std::shared_ptr<Frame> FrameSetWrapper::getUndistortedFrame(
    const std::shared_ptr<const Frame> &frame) const {
  // A record whose image was released fails here too, with the same message as a null record.
  if (!frame || !frame->image) {
    throw std::invalid_argument("getUndistortedFrame called with null distortedFrame");
  }
  const std::shared_ptr<const orvandel::Camera> &camera = frame->cameraPose.camera;
  if (!camera)
    throw std::invalid_argument("getUndistortedFrame called with a frame without camera");
  const orvandel::Bitmap &image = *frame->image;
  // Cached by camera, so the first image size seen for this camera decides the remap for all later
  // frames of it.
  const std::shared_ptr<const Undistorter> undistorter =
      caches->undistorter(camera, image.getWidth(), image.getHeight());
  // Without remapping, the caller gets the very record it passed in, cast back to non-const, not a
  // copy.
  if (!undistorter->needsRemap()) return std::const_pointer_cast<Frame>(frame);

  // Only the camera and image change; the pose and depth scale carry over, so the result is placed
  // like the input.
  auto result = std::make_shared<Frame>();
  result->cameraPose.pose = frame->cameraPose.pose;
  result->cameraPose.camera = undistorter->targetCamera();
  result->image = undistorter->undistort(image);
  result->depthScale = frame->depthScale;
  return result;
}

std::shared_ptr<Frame> FrameSetWrapper::getAlignedDepthFrame(
    const std::shared_ptr<const Frame> &target) const {
  if (!target || !target->image) {
    throw std::invalid_argument("getAlignedDepthFrame called with null target");
  }
  if (!depthFrame || !depthFrame->image) {
    throw std::invalid_argument("getAlignedDepthFrame called with null depth frame");
  }
  const std::shared_ptr<const orvandel::Camera> &targetCamera = target->cameraPose.camera;
  const std::shared_ptr<const orvandel::Camera> &depthCamera = depthFrame->cameraPose.camera;
  if (!targetCamera || !depthCamera) {
    throw std::invalid_argument("getAlignedDepthFrame called with a frame without camera");
  }
  // Depth already in the primary camera's pixels: this set's own depth record is returned, not a
  // copy, and no aligner is built. The match is by camera object, not by equal intrinsics.
  if (depthSharesPrimary && primaryFrame && targetCamera == primaryFrame->cameraPose.camera) {
    return depthFrame;
  }

  const orvandel::Bitmap &depthImage = *depthFrame->image;
  const orvandel::Bitmap &targetImage = *target->image;
  // Runs only the first time this target camera is seen. Later calls reuse that transform and
  // those sizes even if the target's pose or this set's depth frame differ.
  const std::shared_ptr<const Aligner> aligner = caches->aligner(targetCamera, [&] {
    // Both poses are camera to world: depth camera -> world -> target camera.
    const Eigen::Matrix4d targetToWorld = api::matrix4FromArray(target->cameraPose.pose.asMatrix());
    const Eigen::Matrix4d depthToWorld =
        api::matrix4FromArray(depthFrame->cameraPose.pose.asMatrix());
    // Example: a target 0.1 m to the right of the depth camera in world, with no rotation, gives a
    // transform that shifts depth points 0.1 m to the left.
    return std::make_shared<Aligner>(depthCamera, targetToWorld.inverse() * depthToWorld,
                                     targetImage.getWidth(), targetImage.getHeight(),
                                     depthImage.getWidth(), depthImage.getHeight());
  });

  // The result shares the target's camera and pose, and keeps the depth frame's scale, so its
  // values read in the same units.
  auto result = std::make_shared<Frame>();
  result->cameraPose = target->cameraPose;
  result->image = aligner->align(depthImage, depthFrame->depthScale, *targetCamera);
  result->depthScale = depthFrame->depthScale;
  return result;
}

}  // namespace slam
