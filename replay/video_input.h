#ifndef ORVANDEL_REPLAY_VIDEO_INPUT_H_
#define ORVANDEL_REPLAY_VIDEO_INPUT_H_

// One camera's recorded images as pooled bitmaps, converted to grey and
// resized as the replay asks.
//
// A recording folder holds, per camera index c, a video file "data" + (c + 1
// when c > 0) + ".mov", ".avi", ".mp4" or ".mkv" (tried in this order), or a
// PNG folder "frames" + (c + 1) starting with 00000000.png. Raw frame files
// (data.bin with data.bin.json) are a recording-only format and are not read.

#include <memory>
#include <string>

#include "replay/video_input_options.h"

namespace util {
class Bitmap;
}

namespace replay {

class VideoInput {
 public:
  virtual ~VideoInput() = default;
  // The source's size, before any resizing.
  virtual void getResolution(int &width, int &height) = 0;
  // False when the source has no frame rate.
  virtual bool getFps(double &fps) = 0;
  // The orvandel::ColorFormat value of the delivered frames (BGR and BGRA
  // reported as RGB); false when the source reported none.
  virtual bool getColorFormat(int &colorFormat) = 0;
  // A frame; an empty bitmap (0 x 0) marks the end of the stream. A queued
  // input hands out its frames in order whatever the index. Where a video's
  // decoder failed (see Reader::read), the end throws that error instead.
  virtual std::shared_ptr<util::Bitmap> read(int frameIndex) = 0;
  // Frames produced from now on are resized to this size; a width below 1
  // means none. Call before the first read (or before preload).
  virtual void setOutputSize(int width, int height) = 0;
  virtual void preload() = 0;
  // Starts again at the first frame.
  virtual void reset() = 0;
};

// The camera's video file or PNG folder in the recording folder, or empty.
std::string findVideoPath(const std::string &folder, int cameraIndex, bool &isImageFolder);

// The files findVideoPath looks for, for messages: "<folder>/data2.mov,
// .avi, .mp4 or .mkv, or <folder>/frames2/00000000.png" for camera 1.
std::string videoPathsText(const std::string &folder, int cameraIndex);

// A preloaded input when the options say so, else a queued one. The reader's
// refusals (frame_reader.h) are thrown.
std::unique_ptr<VideoInput> makeVideoInput(const VideoInputOptions &options);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_VIDEO_INPUT_H_
