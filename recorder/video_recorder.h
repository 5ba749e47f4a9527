#ifndef ORVANDEL_RECORDER_VIDEO_RECORDER_H_
#define ORVANDEL_RECORDER_VIDEO_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvandel/types.h"

// Per-camera frame recorders: images go to numbered streams, one output file
// per stream, opened by the stream's first frame and written synchronously on
// the caller's thread. Frames reach a recorder from one thread at a time.
namespace recorder {

// The pixel layout of a stream: ffmpeg's name for the bytes as they are in
// memory, the bytes per pixel, and whether the stream is encoded losslessly.
struct StreamFormat {
  std::string pixelFormat;
  std::size_t bytesPerPixel = 0;
  bool lossless = false;
};

// The stream layout of a frame. Depth frames are GRAY or GRAY16; images are
// GRAY, RGB, RGBA, and for encoded (not raw) streams also BGR and BGRA. Other
// values throw std::invalid_argument "Unsupported recorder depth format %d" or
// "Unsupported recorder color format %d".
StreamFormat streamFormat(orvandel::ColorFormat colorFormat, bool isDepth, bool raw);

// folder + "/data" + (index + 1 unless index is 0) + "." + extension:
// data.mkv, data2.mkv, data3.mkv, ...
std::string streamFilePath(const std::string &folder, std::size_t streamIndex,
                           const std::string &extension);

// Every operation returns true when the frames it requires were written and
// false otherwise; the recorder then records a dropped frame. A frame whose
// size, format, depth flag or row layout differs from the first frame of its
// stream is refused (the stream keeps its layout, a warning is printed once per
// stream) and makes the operation return false. So does a frame that could not
// be stored. `frameRate` counts only when a stream is opened.
class VideoRecorder {
 public:
  virtual ~VideoRecorder();

  // The one operation that writes. False without effect for null `data`.
  // `rowStride` is the distance between row starts in bytes; 0 or less means
  // packed rows.
  virtual bool recordFrame(int width, int height, const std::uint8_t *data,
                           orvandel::ColorFormat colorFormat, bool isDepth, double frameRate,
                           std::size_t streamIndex, int rowStride) = 0;

  // Stream 0.
  virtual bool recordMono(int width, int height, const std::uint8_t *data,
                          orvandel::ColorFormat colorFormat, double frameRate) = 0;

  // Left to stream 0, right to stream 1; true when either was written.
  virtual bool recordStereo(int width, int height, const std::uint8_t *left,
                            const std::uint8_t *right, orvandel::ColorFormat colorFormat,
                            double frameRate) = 0;

  // Depth to stream 0 (depthWidth x depthHeight); with an image format, the
  // images to streams 1 and 2 (width x height). True when the depth frame was
  // written, and always with an image format.
  virtual bool recordDepthWithImages(int width, int height, int depthWidth, int depthHeight,
                                     const std::uint8_t *depth, orvandel::ColorFormat depthFormat,
                                     const std::uint8_t *image1, const std::uint8_t *image2,
                                     orvandel::ColorFormat imageFormat, double frameRate) = 0;

  // Needs both images: the depth image to stream 1, the colour image to
  // stream 0.
  virtual bool recordRgbd(int width, int height, int depthWidth, int depthHeight,
                          const std::uint8_t *image, const std::uint8_t *depth,
                          orvandel::ColorFormat imageFormat, orvandel::ColorFormat depthFormat,
                          double frameRate) = 0;

  virtual bool recordDepth(int width, int height, const std::uint8_t *data,
                           orvandel::ColorFormat depthFormat, int streamIndex,
                           double frameRate) = 0;

  // Two halves as recordDepthWithImages: streams 0, 1, 2 and 3, 4, 5. Without
  // an image format, true only when both depth frames were written.
  virtual bool recordStereoDepthWithImages(int width, int height, int depthWidth, int depthHeight,
                                           const std::uint8_t *depth1, const std::uint8_t *depth2,
                                           orvandel::ColorFormat depthFormat,
                                           const std::uint8_t *image1a, const std::uint8_t *image1b,
                                           const std::uint8_t *image2a, const std::uint8_t *image2b,
                                           orvandel::ColorFormat imageFormat, double frameRate) = 0;

  // Raw files ("bin" with side files) when `raw`, otherwise ffmpeg videos with
  // the extension and the encoder arguments for images (depth streams are
  // always lossless). Throws std::invalid_argument when an encoded recording
  // gets an extension that is not letters and digits or encoder arguments that
  // checkEncoderArguments refuses.
  // `onWriteFailure`, when given, is told once per stream that a frame of it
  // could not be stored, with a sentence naming the file.
  static std::unique_ptr<VideoRecorder> create(
      const std::string &folder, const std::string &encoderArguments,
      const std::string &videoExtension, bool raw,
      std::function<void(const std::string &)> onWriteFailure = nullptr);
};

}  // namespace recorder

#endif  // ORVANDEL_RECORDER_VIDEO_RECORDER_H_
