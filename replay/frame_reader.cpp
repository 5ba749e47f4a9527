/*
 * Picks one camera's image source, a PNG folder or an ffmpeg reader, and throws when ffmpeg is off
 * or the source does not open.
 */
#include "replay/frame_reader.h"

#include <stdexcept>

namespace replay {

std::unique_ptr<Reader> makeReader(const VideoInputOptions &options) {
  std::unique_ptr<Reader> reader;
  if (options.isImageFolder) {
    reader = makeImageReader(options.path);
  } else if (!options.useFfmpeg) {
    throw std::runtime_error("Only ImageReader is supported in this build.");
  } else {
    reader = makeFfmpegReader(options.path, options.ffmpegFilter);
  }
  if (!reader->isOpen()) throw std::runtime_error("Could not open video: " + options.path);
  return reader;
}

}  // namespace replay
