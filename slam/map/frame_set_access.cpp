/*
 * Every accessor first tests whether the primary image slot is set, then reads either the tracker
 * image slots or the frames to track. Any call that needs the frame list refills the caller's
 * buffer through getFramesToTrack, so the buffer always holds the result of the most recent such
 * call. A bad index stops the process through a check, while an empty slot or a missing bitmap
 * gives null. The camera is the exception: it is always read from the frames.
 */
#include "slam/map/frame_set_access.h"

#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace slam {
namespace {

// The secondary slot is not consulted: a set primary alone makes the frame set count as with
// images.
bool hasImages(const tracker::FrameSet &frameSet) { return frameSet.images[0] != nullptr; }

// The image of slot `index` (0 or 1), possibly null.
const tracker::Image *imageSlot(const tracker::FrameSet &frameSet, std::size_t index) {
  // The slot path allows only 0 and 1, whatever the length of the frame list.
  ORVANDEL_CHECK(index <= 1);
  return frameSet.images[index].get();
}

// Frame `index` of the frames to track, which must exist.
tracker::Frame &frameToTrack(const tracker::FrameSet &frameSet, std::size_t index,
                             FrameBuffer &frames) {
  // Refills the buffer on every call, then stops the process for an index at or past the frame
  // count.
  frameSet.getFramesToTrack(frames);
  ORVANDEL_CHECK(index < frames.size());
  return *frames[index];
}

}  // namespace

const util::Bitmap *frameImage(const tracker::FrameSet &frameSet, std::size_t index,
                               FrameBuffer &frames) {
  if (hasImages(frameSet)) {
    const tracker::Image *image = imageSlot(frameSet, index);
    return image != nullptr && image->hasBitmap() ? &image->getBitmap() : nullptr;
  }
  // Without images the frame's own shared bitmap is returned, which may be null.
  return frameToTrack(frameSet, index, frames).image.get();
}

const cv::Mat *frameGrayImage(const tracker::FrameSet &frameSet, std::size_t index,
                              FrameBuffer &frames) {
  // Checked before either form, so index 2 stops the process even for a frame set without images
  // that holds three frames.
  ORVANDEL_CHECK(index <= 1);
  const tracker::Image *image = frameSet.images[index].get();
  // A set slot decides even when it has no bitmap. Only an empty slot falls through to the frame
  // list, which with images means an empty secondary slot.
  if (image != nullptr) return image->hasBitmap() ? &image->getBitmap().getMat() : nullptr;
  const util::Bitmap *bitmap = frameToTrack(frameSet, index, frames).image.get();
  return bitmap != nullptr ? &bitmap->getMat() : nullptr;
}

std::size_t frameCount(const tracker::FrameSet &frameSet, FrameBuffer &frames) {
  // With images the frame list is not read and the buffer is left as it was.
  if (hasImages(frameSet)) return frameSet.images[1] != nullptr ? 2 : 1;
  frameSet.getFramesToTrack(frames);
  return frames.size();
}

std::shared_ptr<const tracker::Camera> frameCamera(const tracker::FrameSet &frameSet,
                                                   std::size_t index, FrameBuffer &frames) {
  // There is no slot path, so index 2 works even when only two image slots exist.
  return frameToTrack(frameSet, index, frames).camera;
}

std::shared_ptr<util::Bitmap> imageBitmap(const tracker::FrameSet &frameSet, std::size_t index) {
  if (!hasImages(frameSet)) return nullptr;
  const tracker::Image *image = imageSlot(frameSet, index);
  return image != nullptr && image->hasBitmap() ? image->getSharedBitmap() : nullptr;
}

std::shared_ptr<util::Bitmap> frameSharedImage(const tracker::FrameSet &frameSet, std::size_t index,
                                               FrameBuffer &frames) {
  if (hasImages(frameSet)) {
    const tracker::Image *image = imageSlot(frameSet, index);
    // Asks for the colour bitmap, not the grey one, so an image that keeps only grey pixels yields
    // null here.
    return image != nullptr ? image->getColorBitmap() : nullptr;
  }
  return frameToTrack(frameSet, index, frames).image;
}

bool frameHasDepth(const tracker::FrameSet &frameSet, FrameBuffer &frames) {
  // Slot 0 is dereferenced directly because hasImages has just shown it is set.
  if (hasImages(frameSet)) return frameSet.images[0]->hasDepth();
  const std::shared_ptr<tracker::DepthFrame> &depth = frameToTrack(frameSet, 0, frames).derivedData;
  return depth != nullptr && depth->hasDepth();
}

std::shared_ptr<tracker::DepthFrame> frameDepth(const tracker::FrameSet &frameSet,
                                                FrameBuffer &frames) {
  if (hasImages(frameSet)) {
    const tracker::Image &primary = *frameSet.images[0];
    return primary.hasDepth() ? primary.getDepthFrame() : nullptr;
  }
  // Unlike frameHasDepth, this returns the depth frame even when it holds no data.
  return frameToTrack(frameSet, 0, frames).derivedData;
}

}  // namespace slam
