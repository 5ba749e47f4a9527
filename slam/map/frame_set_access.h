#ifndef ORVANDEL_SLAM_MAP_FRAME_SET_ACCESS_H_
#define ORVANDEL_SLAM_MAP_FRAME_SET_ACCESS_H_

// Reading a frame set's pixels, cameras and depth without caring how it
// arrived: with tracker images in its two image slots (primary and secondary,
// index 0 and 1), or as a list of tracked frames that carry their own camera,
// bitmap and depth frame. A frame set is "with images" when its primary slot
// is set.
//
// Functions that may read the frame list take a caller-owned buffer that they
// fill with the frame set's frames to track, so repeated calls reuse it. An
// index beyond what the form allows (above 1 with images; at or beyond the
// number of frames to track without) stops the process (index check).

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace tracker {
class Camera;
class DepthFrame;
class Frame;
class FrameSet;
}  // namespace tracker
namespace util {
class Bitmap;
}

namespace slam {

using FrameBuffer = std::vector<tracker::Frame *>;

// With images: the bitmap of tracker image `index` (null when that slot is
// empty or its image keeps no bitmap). Without: the bitmap of frame `index`.
const util::Bitmap *frameImage(const tracker::FrameSet &frameSet, std::size_t index,
                               FrameBuffer &frames);

// The grey pixel matrix of tracker image `index` when that slot is set;
// otherwise (also with images) that of frame `index`'s bitmap, or null when
// the frame has no bitmap. `index` must be 0 or 1 in both forms.
const cv::Mat *frameGrayImage(const tracker::FrameSet &frameSet, std::size_t index,
                              FrameBuffer &frames);

// With images: 2 when the secondary slot holds a second camera's image, else
// 1. Without: the number of frames to track.
std::size_t frameCount(const tracker::FrameSet &frameSet, FrameBuffer &frames);

// The camera of frame `index` of the frames to track, in both forms.
std::shared_ptr<const tracker::Camera> frameCamera(const tracker::FrameSet &frameSet,
                                                   std::size_t index, FrameBuffer &frames);

// With images: the bitmap of tracker image `index` as tracked (empty for an
// empty slot or an image without bitmap). Without: empty.
std::shared_ptr<util::Bitmap> imageBitmap(const tracker::FrameSet &frameSet, std::size_t index);

// With images: the colour bitmap of tracker image `index` (empty when the
// image keeps none or the slot is empty). Without: the bitmap of frame `index`.
std::shared_ptr<util::Bitmap> frameSharedImage(const tracker::FrameSet &frameSet, std::size_t index,
                                               FrameBuffer &frames);

// With images: whether the primary image has depth. Without: frame 0 has a
// depth frame that holds data.
bool frameHasDepth(const tracker::FrameSet &frameSet, FrameBuffer &frames);

// With images: the primary image's depth frame (null without depth).
// Without: frame 0's depth frame.
std::shared_ptr<tracker::DepthFrame> frameDepth(const tracker::FrameSet &frameSet,
                                                FrameBuffer &frames);

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_FRAME_SET_ACCESS_H_
