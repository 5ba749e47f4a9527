#ifndef ORVANDEL_REPLAY_VIDEO_INPUT_OPTIONS_H_
#define ORVANDEL_REPLAY_VIDEO_INPUT_OPTIONS_H_

#include <string>

namespace replay {

// How one camera's images are read back; the replay fills one per camera.
struct VideoInputOptions {
  std::string path;  // the video file or the PNG folder
  // Deliver 8-bit colour video as one-channel grey (16-bit grey stays 16-bit).
  bool convertToGray = false;
  // Decode four frames ahead on the "videoInput" thread instead of on the
  // caller's thread.
  bool prefetch = false;
  // Video files are decoded by the ffmpeg program; without it only PNG
  // folders can be read.
  bool useFfmpeg = true;
  // ffmpeg video filter text (its -vf value); empty for none.
  std::string ffmpegFilter;
  bool isImageFolder = false;
  // Decode the whole video into memory at once (always grey).
  bool preload = false;
  // The highest frame index preloaded; 0 or less for all.
  int preloadLimit = 0;
};

}  // namespace replay

#endif  // ORVANDEL_REPLAY_VIDEO_INPUT_OPTIONS_H_
