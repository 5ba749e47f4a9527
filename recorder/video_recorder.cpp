/*
 * Turns camera frames into one file per numbered stream. streamFormat maps a colour format and
 * depth flag to ffmpeg's pixel format name, the bytes per pixel and whether the stream is
 * lossless, and streamFilePath names each stream's file. Every public operation of StreamRecorder
 * ends in writeFrame, which validates a frame and opens the stream's pipe on its first frame
 * through the subclass's openPipe. After that, writeFrame refuses any frame whose layout differs
 * from that first one. BinaryRecorderImpl opens raw .bin pipes, FfmpegRecorderImpl opens encoder
 * pipes, and VideoRecorder::create chooses between them and validates the encoded options before
 * building either.
 */
#include "recorder/video_recorder.h"

#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>

#include "recorder/recording_pipe.h"
#include "util/logging.h"

namespace recorder {

using orvandel::ColorFormat;

// Destroying a recorder destroys its streams map and with it every pipe it opened; the tests read
// the files only after this has happened.
VideoRecorder::~VideoRecorder() = default;

// The depth flag is tested first, so GRAY as depth and GRAY as image share the name "gray" and
// differ only in lossless. The raw flag only renames RGBA and rules out BGR and BGRA. Example:
// (RGBA, false, raw=true) gives {"rgb32", 4, false}, and with raw=false it gives {"rgba", 4,
// false}.
StreamFormat streamFormat(ColorFormat colorFormat, bool isDepth, bool raw) {
  const int value = static_cast<int>(colorFormat);
  if (isDepth) {
    if (colorFormat == ColorFormat::GRAY) return {"gray", 1, true};
    // 16-bit samples as they lie in memory: this engine runs little-endian.
    if (colorFormat == ColorFormat::GRAY16) return {"gray16le", 2, true};
    // Any other depth format, RGB included, ends here with its integer value in the message.
    throw std::invalid_argument("Unsupported recorder depth format " + std::to_string(value));
  }
  switch (colorFormat) {
    case ColorFormat::GRAY:
      return {"gray", 1, false};
    case ColorFormat::RGB:
      return {"rgb24", 3, false};
    case ColorFormat::RGBA:
      // The raw side file keeps its historical name; ffmpeg gets the name of
      // the byte order (its "rgb32" is a native-endian word, BGRA in memory).
      return {raw ? "rgb32" : "rgba", 4, false};
    // With raw set, BGR and BGRA break out of the switch and reach the colour-format throw below.
    case ColorFormat::BGR:
      if (!raw) return {"bgr24", 3, false};
      break;
    case ColorFormat::BGRA:
      if (!raw) return {"bgra", 4, false};
      break;
    default:
      break;
  }
  throw std::invalid_argument("Unsupported recorder color format " + std::to_string(value));
}

// Index 0 gets no number and index 1 gets 2, so ("/rec", 2, "bin") gives /rec/data3.bin. The
// folder is joined as given, so a trailing slash ends up doubled.
std::string streamFilePath(const std::string &folder, std::size_t streamIndex,
                           const std::string &extension) {
  std::ostringstream path;
  path << folder << "/data";
  if (streamIndex != 0) path << streamIndex + 1;
  path << "." << extension;
  return path.str();
}

namespace {

// streamFormat names 16-bit samples gray16le while the pipes receive the caller's bytes as they
// lie, so this stops a build where memory order is big-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "16-bit streams are recorded as little-endian samples straight from memory");

// NOT_GIVEN means a null buffer, which counts as neither written nor refused; REFUSED covers bad
// sizes, layout changes and failed writes alike.
enum class FrameResult { WRITTEN, NOT_GIVEN, REFUSED };

// What fixes the bytes of one frame of a stream.
struct StreamLayout {
  int width;
  int height;
  ColorFormat colorFormat;
  bool isDepth;
  std::size_t rowBytes;  // distance between row starts in the caller's buffer

  // Every field takes part. An explicit stride equal to the packed row therefore matches a first
  // frame recorded with stride 0, because both store the packed row in rowBytes.
  bool operator==(const StreamLayout &o) const {
    return width == o.width && height == o.height && colorFormat == o.colorFormat &&
           isDepth == o.isDepth && rowBytes == o.rowBytes;
  }
};

// One open output: the layout fixed by its first frame, the pipe that takes the frames, and two
// flags that make the layout warning and the failure stop happen once.
struct Stream {
  StreamLayout layout;
  std::unique_ptr<RecordingPipe> pipe;
  // Set by refuse after the first layout warning, so later mismatches on this stream stay silent.
  bool warned = false;
  bool failed = false;  // a frame could not be stored
};

// Splits frames into streams and checks that each stream keeps the layout of
// its first frame; the two recorders differ only in the pipes they open.
class StreamRecorder : public VideoRecorder {
 public:
  StreamRecorder(std::string folder, bool raw,
                 std::function<void(const std::string &)> onWriteFailure)
      : folder(std::move(folder)), raw(raw), onWriteFailure(std::move(onWriteFailure)) {}

  // Only WRITTEN counts as success; a null buffer returns false without touching any stream.
  bool recordFrame(int width, int height, const std::uint8_t *data, ColorFormat colorFormat,
                   bool isDepth, double frameRate, std::size_t streamIndex,
                   int rowStride) override {
    return writeFrame(width, height, data, colorFormat, isDepth, frameRate, streamIndex,
                      rowStride) == FrameResult::WRITTEN;
  }

  bool recordMono(int width, int height, const std::uint8_t *data, ColorFormat colorFormat,
                  double frameRate) override {
    return recordFrame(width, height, data, colorFormat, false, frameRate, 0, 0);
  }

  // Both formats are checked before either frame is written, so an unsupported format throws with
  // no stream opened. One given eye is enough for true, but any refusal makes the result false:
  // (null, right) is true and (null, null) is false.
  bool recordStereo(int width, int height, const std::uint8_t *left, const std::uint8_t *right,
                    ColorFormat colorFormat, double frameRate) override {
    check(left, colorFormat, false);
    check(right, colorFormat, false);
    const FrameResult a = writeFrame(width, height, left, colorFormat, false, frameRate, 0, 0);
    const FrameResult b = writeFrame(width, height, right, colorFormat, false, frameRate, 1, 0);
    return (a == FrameResult::WRITTEN || b == FrameResult::WRITTEN) && noneRefused({a, b});
  }

  bool recordDepthWithImages(int width, int height, int depthWidth, int depthHeight,
                             const std::uint8_t *depth, ColorFormat depthFormat,
                             const std::uint8_t *image1, const std::uint8_t *image2,
                             ColorFormat imageFormat, double frameRate) override {
    // firstStream 0 sends the depth to stream 0 and the images to streams 1 and 2.
    Half half{depth, image1, image2, 0};
    checkHalf(half, depthFormat, imageFormat);
    return writeHalf(half, width, height, depthWidth, depthHeight, depthFormat, imageFormat,
                     frameRate);
  }

  // Both buffers are required, and the early return leaves every stream untouched. Depth is
  // written to stream 1 before colour to stream 0, and both must succeed.
  bool recordRgbd(int width, int height, int depthWidth, int depthHeight, const std::uint8_t *image,
                  const std::uint8_t *depth, ColorFormat imageFormat, ColorFormat depthFormat,
                  double frameRate) override {
    if (!image || !depth) return false;
    check(depth, depthFormat, true);
    check(image, imageFormat, false);
    const FrameResult d =
        writeFrame(depthWidth, depthHeight, depth, depthFormat, true, frameRate, 1, 0);
    const FrameResult c = writeFrame(width, height, image, imageFormat, false, frameRate, 0, 0);
    return d == FrameResult::WRITTEN && c == FrameResult::WRITTEN;
  }

  bool recordDepth(int width, int height, const std::uint8_t *data, ColorFormat depthFormat,
                   int streamIndex, double frameRate) override {
    // A negative index would wrap to a huge size_t in the cast below, so it is turned away here.
    if (streamIndex < 0) return false;
    return recordFrame(width, height, data, depthFormat, true, frameRate,
                       static_cast<std::size_t>(streamIndex), 0);
  }

  // Both halves are checked before either is written, so a bad format leaves all six streams as
  // they were. The second half starts at stream 3, giving streams 3, 4 and 5. The second writeHalf
  // runs even when the first one fails.
  bool recordStereoDepthWithImages(int width, int height, int depthWidth, int depthHeight,
                                   const std::uint8_t *depth1, const std::uint8_t *depth2,
                                   ColorFormat depthFormat, const std::uint8_t *image1a,
                                   const std::uint8_t *image1b, const std::uint8_t *image2a,
                                   const std::uint8_t *image2b, ColorFormat imageFormat,
                                   double frameRate) override {
    const Half first{depth1, image1a, image1b, 0};
    const Half second{depth2, image2a, image2b, 3};
    checkHalf(first, depthFormat, imageFormat);
    checkHalf(second, depthFormat, imageFormat);
    const bool a = writeHalf(first, width, height, depthWidth, depthHeight, depthFormat,
                             imageFormat, frameRate);
    const bool b = writeHalf(second, width, height, depthWidth, depthHeight, depthFormat,
                             imageFormat, frameRate);
    return a && b;
  }

 protected:
  virtual std::unique_ptr<RecordingPipe> openPipe(std::size_t streamIndex,
                                                  const StreamFormat &format, int width, int height,
                                                  int rowStride, double frameRate) = 0;

  const std::string folder;

 private:
  // A depth frame with up to two images, on three consecutive streams.
  struct Half {
    const std::uint8_t *depth;
    const std::uint8_t *image1;
    const std::uint8_t *image2;
    std::size_t firstStream;
  };

  static bool noneRefused(std::initializer_list<FrameResult> results) {
    for (FrameResult result : results) {
      if (result == FrameResult::REFUSED) return false;
    }
    return true;
  }

  // Format errors surface before any frame of an operation is written, so an
  // operation that throws leaves every stream as it was.
  void check(const std::uint8_t *data, ColorFormat colorFormat, bool isDepth) const {
    // Only given buffers are checked. A null frame with an unsupported format passes here and
    // later returns NOT_GIVEN before streamFormat is reached.
    if (data) streamFormat(colorFormat, isDepth, raw);
  }

  // With image format NONE the image buffers are skipped, matching writeHalf, which then writes no
  // images.
  void checkHalf(const Half &half, ColorFormat depthFormat, ColorFormat imageFormat) const {
    check(half.depth, depthFormat, true);
    if (imageFormat == ColorFormat::NONE) return;
    check(half.image1, imageFormat, false);
    check(half.image2, imageFormat, false);
  }

  // True when the depth frame was written, or always with an image format;
  // false whenever a given frame was refused.
  bool writeHalf(const Half &half, int width, int height, int depthWidth, int depthHeight,
                 ColorFormat depthFormat, ColorFormat imageFormat, double frameRate) {
    // Depth goes to firstStream at its own size; the images use width x height on the next two
    // streams.
    const FrameResult d = writeFrame(depthWidth, depthHeight, half.depth, depthFormat, true,
                                     frameRate, half.firstStream, 0);
    bool result = d == FrameResult::WRITTEN;
    // Without images the result is just whether the depth frame was written.
    if (imageFormat == ColorFormat::NONE) return result && noneRefused({d});
    const FrameResult i1 = writeFrame(width, height, half.image1, imageFormat, false, frameRate,
                                      half.firstStream + 1, 0);
    const FrameResult i2 = writeFrame(width, height, half.image2, imageFormat, false, frameRate,
                                      half.firstStream + 2, 0);
    // With images, missing frames are allowed and only a refusal gives false, so a half with all
    // three buffers null yields true.
    return noneRefused({d, i1, i2});
  }

  // Steps are ordered so that format errors throw first and size and stride are validated before
  // any stream lookup, so an invalid frame never opens a file. A stride of 0 or less falls back to
  // the packed row. Example: RGB at width 4 gives packedRow 12; a stride of 5 is shorter than that
  // and refused, and a stride of 0 becomes 12.
  FrameResult writeFrame(int width, int height, const std::uint8_t *data, ColorFormat colorFormat,
                         bool isDepth, double frameRate, std::size_t streamIndex, int rowStride) {
    if (!data) return FrameResult::NOT_GIVEN;
    const StreamFormat format = streamFormat(colorFormat, isDepth, raw);
    // Clamping the width at 0 keeps a negative width from wrapping in the size_t conversion before
    // the check below rejects it.
    const std::size_t packedRow =
        static_cast<std::size_t>(width > 0 ? width : 0) * format.bytesPerPixel;
    const StreamLayout layout{width, height, colorFormat, isDepth,
                              rowStride > 0 ? static_cast<std::size_t>(rowStride) : packedRow};
    const std::string path = streamFilePath(folder, streamIndex, extension());
    if (width <= 0 || height <= 0 || layout.rowBytes < packedRow) {
      util::warn("Frame of %dx%d with row stride %d not recorded to %s.\n", width, height,
                 rowStride, path.c_str());
      return FrameResult::REFUSED;
    }
    auto found = streams.find(static_cast<int>(streamIndex));
    if (found == streams.end()) {
      // The first frame fixes the layout and opens the pipe with this frame's rate and the stride
      // as the caller gave it; rates of later frames are ignored.
      Stream stream{layout, openPipe(streamIndex, format, width, height, rowStride, frameRate)};
      found = streams.emplace(static_cast<int>(streamIndex), std::move(stream)).first;
    } else if (!(found->second.layout == layout)) {
      refuse(found->second, layout, path);
      return FrameResult::REFUSED;
    }
    Stream &stream = found->second;
    // A stream that failed once stays stopped: its file ends at its last
    // whole frame.
    if (stream.failed) return FrameResult::REFUSED;
    // A failed write marks the stream as failed, so the callback and any further writes happen at
    // most once per stream.
    if (stream.pipe->write(data)) return FrameResult::WRITTEN;
    if (!stream.failed && onWriteFailure) {
      onWriteFailure("Recording: frames of " + path + " could not be written.");
    }
    stream.failed = true;
    return FrameResult::REFUSED;
  }

  // Prints at most one warning per stream, giving both the kept layout and the offered one.
  static void refuse(Stream &stream, const StreamLayout &layout, const std::string &path) {
    if (stream.warned) return;
    stream.warned = true;
    const StreamLayout &kept = stream.layout;
    util::warn(
        "Frames of %s must keep the layout of its first frame (%dx%d, format %d, depth %d, row "
        "%zu bytes); a frame of %dx%d, format %d, depth %d, row %zu bytes is dropped.\n",
        path.c_str(), kept.width, kept.height, static_cast<int>(kept.colorFormat),
        kept.isDepth ? 1 : 0, kept.rowBytes, layout.width, layout.height,
        static_cast<int>(layout.colorFormat), layout.isDepth ? 1 : 0, layout.rowBytes);
  }

  virtual std::string extension() const = 0;

  // Fixed by the subclass; passed to streamFormat to choose the raw names and refusals.
  const bool raw;
  const std::function<void(const std::string &)> onWriteFailure;
  // Ordered by stream index; destroying the recorder finishes every file.
  std::map<int, Stream> streams;
};

class BinaryRecorderImpl : public StreamRecorder {
 public:
  BinaryRecorderImpl(std::string folder, std::function<void(const std::string &)> onWriteFailure)
      : StreamRecorder(std::move(folder), true, std::move(onWriteFailure)) {}

 private:
  std::unique_ptr<RecordingPipe> openPipe(std::size_t streamIndex, const StreamFormat &format,
                                          int width, int height, int rowStride,
                                          double frameRate) override {
    // The frame rate is truncated to an int, so 29.97 reaches the raw pipe as 29, which the tests
    // see in the side file.
    return createBinaryRecordingPipe(streamFilePath(folder, streamIndex, extension()),
                                     format.pixelFormat, static_cast<std::size_t>(width),
                                     static_cast<std::size_t>(height), format.bytesPerPixel,
                                     static_cast<int>(frameRate), rowStride);
  }

  std::string extension() const override { return "bin"; }
};

class FfmpegRecorderImpl : public StreamRecorder {
 public:
  FfmpegRecorderImpl(std::string folder, std::string encoderArguments, std::string videoExtension,
                     std::function<void(const std::string &)> onWriteFailure)
      : StreamRecorder(std::move(folder), false, std::move(onWriteFailure)),
        encoderArguments(std::move(encoderArguments)),
        videoExtension(std::move(videoExtension)) {}

 private:
  std::unique_ptr<RecordingPipe> openPipe(std::size_t streamIndex, const StreamFormat &format,
                                          int width, int height, int rowStride,
                                          double frameRate) override {
    // Lossless formats, which are the depth ones, always get ffv1, whatever encoder arguments were
    // configured.
    return createFfmpegRecordingPipe(
        streamFilePath(folder, streamIndex, extension()), frameRate, format.pixelFormat, width,
        height, rowStride, format.lossless ? "ffv1" : encoderArguments, format.bytesPerPixel);
  }

  std::string extension() const override { return videoExtension; }

  const std::string encoderArguments;
  const std::string videoExtension;
};

// Empty text is refused. isalnum gets each char as unsigned char because a negative value is
// undefined behaviour for it.
bool isLettersAndDigits(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<VideoRecorder> VideoRecorder::create(
    const std::string &folder, const std::string &encoderArguments,
    const std::string &videoExtension, bool raw,
    std::function<void(const std::string &)> onWriteFailure) {
  // Raw recordings ignore the extension and encoder arguments, so neither is validated for them.
  if (raw) return std::make_unique<BinaryRecorderImpl>(folder, std::move(onWriteFailure));
  // The extension ends a file name that ffmpeg also reads its container from.
  if (!isLettersAndDigits(videoExtension)) {
    throw std::invalid_argument("videoFileExtension must be letters and digits, not \"" +
                                videoExtension + "\"");
  }
  // Both checks run before anything is built, so a bad option throws and no recorder exists; the
  // tests expect whitespace-only arguments to be refused here.
  checkEncoderArguments(encoderArguments);
  return std::make_unique<FfmpegRecorderImpl>(folder, encoderArguments, videoExtension,
                                              std::move(onWriteFailure));
}

}  // namespace recorder
