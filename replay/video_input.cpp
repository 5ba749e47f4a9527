/*
 * Turns one camera's recording into a stream of bitmaps for the replay. makeVideoInput chooses
 * between two inputs. QueuedVideoInput pulls frames in order from a Reader through a
 * BoundedInputQueue, turning BGR and BGRA into RGB and optionally grey and resizing them.
 * PreloadedVideoInput drains a grey QueuedVideoInput once in preload, keeps a clone of each frame
 * by index and then drops the decoder. A decoder error is caught on the producing side, stored,
 * and rethrown by read where the stream ends. findVideoPath and videoPathsText share one naming
 * scheme for the files in a recording folder.
 */
#include "replay/video_input.h"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "orvandel/types.h"
#include "replay/frame_reader.h"
#include "util/bitmap.h"
#include "util/bounded_input_queue.h"
#include "util/file_utils.h"
#include "util/logging.h"

namespace replay {
namespace {

using orvandel::ColorFormat;

// Integer values of orvandel::ColorFormat as the readers report them; 0 is used below as "not
// known".
constexpr int kFormatGray = static_cast<int>(ColorFormat::GRAY);
constexpr int kFormatRgb = static_cast<int>(ColorFormat::RGB);
constexpr int kFormatBgr = static_cast<int>(ColorFormat::BGR);
constexpr int kFormatBgra = static_cast<int>(ColorFormat::BGRA);
constexpr int kFormatGray16 = static_cast<int>(ColorFormat::GRAY16);

// Reads the frames in order through a frame reader into pooled bitmaps, on the
// "videoInput" thread up to four frames ahead when prefetching.
class QueuedVideoInput : public VideoInput {
 public:
  explicit QueuedVideoInput(const VideoInputOptions &options)
      : options(options), reader(makeReader(options)) {
    int readerFormat = 0;
    // When the probe fails both formats stay 0, so getColorFormat returns false and readInto
    // passes frames through without colour conversion.
    if (reader->getColorFormat(readerFormat)) {
      readerColorFormat = readerFormat;
      // 16-bit grey is delivered as it is, even when grey was asked for, and reported as GRAY16
      // rather than GRAY.
      if (readerFormat == kFormatGray16) {
        this->options.convertToGray = false;
        deliveredFormat = kFormatGray16;
      } else {
        deliveredFormat = this->options.convertToGray ? kFormatGray : readerFormat;
      }
    } else {
      util::warn("Failed to probe color format.\n");
    }
    // Built last because its producer calls readInto, which needs the reader and the formats set
    // above.
    resetQueue();
  }

  void getResolution(int &width, int &height) override { reader->getResolution(width, height); }
  bool getFps(double &fps) override { return reader->getFps(fps); }

  bool getColorFormat(int &colorFormat) override {
    colorFormat = deliveredFormat;
    // readInto converts BGR and BGRA frames to three-channel RGB, so those are reported as RGB.
    if (colorFormat == kFormatBgr || colorFormat == kFormatBgra) colorFormat = kFormatRgb;
    return deliveredFormat != 0;
  }

  std::shared_ptr<util::Bitmap> read(int) override {
    std::shared_ptr<util::Bitmap> frame = queue->next();
    // The 0 x 0 end marker becomes the stored decoder error when there is one; the error is not
    // cleared, so every later read throws again until reset.
    if (frame->getWidth() == 0 && frame->getHeight() == 0) {
      std::lock_guard<std::mutex> lock(readErrorMutex);
      if (readError) std::rethrow_exception(readError);
    }
    return frame;
  }

  // readInto reads these when it produces a frame, so frames already prefetched keep the old size.
  void setOutputSize(int width, int height) override {
    outputWidth = width;
    outputHeight = height;
  }

  void preload() override {}

  void reset() override {
    queue.reset();  // waits for the job that may be using the reader
    // A fresh reader decodes from the first frame again; the options, output size and probed
    // formats are kept.
    reader = makeReader(options);
    {
      std::lock_guard<std::mutex> lock(readErrorMutex);
      readError = nullptr;
    }
    resetQueue();
  }

 private:
  void resetQueue() {
    // Capacity 4 with prefetching and 0 without; readInto produces, the second lambda clears a
    // bitmap to the 0 x 0 end marker, and the third creates the empty bitmaps that get filled.
    queue = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
        options.prefetch ? 4 : 0, "videoInput",
        [this](util::Bitmap &bitmap) { return readInto(bitmap); },
        // An empty bitmap tells the consumer that the stream has ended.
        [](util::Bitmap &bitmap) { bitmap.clear(); }, [] { return util::Bitmap::createEmpty(); });
  }

  bool readInto(util::Bitmap &bitmap) {
    cv::Mat &target = bitmap.getMat();
    // Any width below 1, including the default -1, leaves frames at the source size.
    const bool resize = outputWidth >= 1;
    // The decoder writes to grayScratch when a grey conversion follows, to resizeScratch when only
    // a resize follows, and otherwise straight into the bitmap.
    cv::Mat &readTarget = options.convertToGray ? grayScratch : (resize ? resizeScratch : target);
    // A failed reader ends the stream; the consumer gets the error in place
    // of the end, after the frames read before it.
    try {
      if (!reader->read(readTarget)) return false;
    } catch (const std::exception &) {
      std::lock_guard<std::mutex> lock(readErrorMutex);
      // Only the first error is kept, so the message describes the original failure.
      if (!readError) readError = std::current_exception();
      return false;
    }
    // Without grey conversion readTarget and colorTarget are the same matrix, so the BGR
    // conversions below run in place.
    cv::Mat &colorTarget = resize ? resizeScratch : target;
    if (options.convertToGray) {
      toGray(readTarget, colorTarget);
    } else if (deliveredFormat == kFormatBgr) {
      cv::cvtColor(readTarget, colorTarget, cv::COLOR_BGR2RGB);
    } else if (deliveredFormat == kFormatBgra) {
      cv::cvtColor(readTarget, colorTarget, cv::COLOR_BGRA2RGB);
    }
    if (resize) {
      // Nearest neighbour keeps each 16-bit output sample equal to a source sample instead of
      // mixing neighbours; 16 x 12 to 8 x 6 picks every other sample.
      const int interpolation = colorTarget.depth() == CV_16U ? cv::INTER_NEAREST : cv::INTER_CUBIC;
      cv::resize(colorTarget, target, cv::Size(outputWidth, outputHeight), 0, 0, interpolation);
    }
    return true;
  }

  // Grey from the channel order the reader delivers (the video reader gives
  // RGB), so red and blue keep their own weights.
  void toGray(const cv::Mat &source, cv::Mat &destination) const {
    // Uses readerColorFormat because deliveredFormat is always GRAY when this runs.
    const bool bgrOrder = readerColorFormat == kFormatBgr || readerColorFormat == kFormatBgra;
    switch (source.channels()) {
      // One channel, 8- or 16-bit, is already grey and is only copied.
      case 1:
        source.copyTo(destination);
        break;
      case 3:
        cv::cvtColor(source, destination, bgrOrder ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY);
        break;
      case 4:
        cv::cvtColor(source, destination, bgrOrder ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY);
        break;
      default:
        util::fatal("invalid color format");
    }
  }

  VideoInputOptions options;
  std::unique_ptr<Reader> reader;
  cv::Mat resizeScratch;
  cv::Mat grayScratch;
  int outputWidth = -1;
  int outputHeight = -1;
  int readerColorFormat = 0;
  int deliveredFormat = 0;
  std::mutex readErrorMutex;
  std::exception_ptr readError;  // why the reader failed, set by the job that saw it
  // Last, so that its worker stops before the reader and the scratch
  // matrices that its jobs use go away.
  std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue;
};

// The whole video decoded into memory as grey frames, served by index.
class PreloadedVideoInput : public VideoInput {
 public:
  explicit PreloadedVideoInput(const VideoInputOptions &options) : limit(options.preloadLimit) {
    VideoInputOptions grey = options;
    grey.convertToGray = true;
    grey.prefetch = false;
    inner = std::make_unique<QueuedVideoInput>(grey);
    // Copied now because inner is released at the end of preload and these getters must keep
    // answering.
    inner->getResolution(width, height);
    hasFps = inner->getFps(fps);
    hasColorFormat = inner->getColorFormat(colorFormat);
  }

  void getResolution(int &w, int &h) override {
    w = width;
    h = height;
  }

  bool getFps(double &value) override {
    value = fps;
    return hasFps;
  }

  bool getColorFormat(int &value) override {
    value = colorFormat;
    return hasColorFormat;
  }

  std::shared_ptr<util::Bitmap> read(int frameIndex) override {
    const auto frame = frames.find(frameIndex);
    // Rejects negative indices and any index not stored, such as one beyond the limit or past the
    // video's end.
    if (frameIndex < 0 || frame == frames.end()) {
      char message[80];
      std::snprintf(message, sizeof(message), "Frame %d missing from preloaded video input",
                    frameIndex);
      throw std::runtime_error(message);
    }
    return frame->second;
  }

  // Has an effect only before preload; afterwards inner is gone.
  void setOutputSize(int w, int h) override {
    if (inner) inner->setOutputSize(w, h);
  }

  void preload() override {
    if (!inner) return;
    // The queued input ignores the index, so i counts frames; a limit of 9 keeps indices 0 to 9,
    // and a shorter video stops the loop at its 0 x 0 end.
    for (int i = 0; limit <= 0 || i <= limit; ++i) {
      const std::shared_ptr<util::Bitmap> frame = inner->read(i);
      if (frame->getWidth() == 0 && frame->getHeight() == 0) break;
      // A copy of its own: the pooled bitmap goes back to the decoder.
      if (!frames.count(i)) frames[i] = std::shared_ptr<util::Bitmap>(frame->clone());
    }
    // Frees the decoder and its queue; a second preload returns at once.
    inner.reset();
  }

  void reset() override {}

 private:
  std::unique_ptr<QueuedVideoInput> inner;
  std::map<int, std::shared_ptr<util::Bitmap>> frames;
  int width = 0;
  int height = 0;
  double fps = 0.0;
  bool hasFps = false;
  int colorFormat = 0;
  bool hasColorFormat = false;
  const int limit;
};

}  // namespace

// Camera 0 tries data.mov, .avi, .mp4 and .mkv, camera 1 data2.*; a PNG folder is frames1 for
// camera 0 and frames2 for camera 1, found only when its 00000000.png exists, and a video is found
// first.
std::string findVideoPath(const std::string &folder, int cameraIndex, bool &isImageFolder) {
  isImageFolder = false;
  std::string base = util::joinPath(folder, "data");
  if (cameraIndex > 0) base += std::to_string(cameraIndex + 1);
  for (const char *extension : {"mov", "avi", "mp4", "mkv"}) {
    const std::string candidate = base + "." + extension;
    if (util::fileExists(candidate)) return candidate;
  }
  const std::string imageFolder =
      util::joinPath(folder, "frames" + std::to_string(cameraIndex + 1));
  if (util::fileExists(util::joinPath(imageFolder, "00000000.png"))) {
    isImageFolder = true;
    return imageFolder;
  }
  return std::string();
}

// Must name the same files as findVideoPath, whose search it describes.
std::string videoPathsText(const std::string &folder, int cameraIndex) {
  std::string base = util::joinPath(folder, "data");
  if (cameraIndex > 0) base += std::to_string(cameraIndex + 1);
  return base + ".mov, .avi, .mp4 or .mkv, or " +
         util::joinPath(util::joinPath(folder, "frames" + std::to_string(cameraIndex + 1)),
                        "00000000.png");
}

std::unique_ptr<VideoInput> makeVideoInput(const VideoInputOptions &options) {
  // Both constructors create the reader, so an unreadable source throws here rather than at the
  // first read.
  if (options.preload) return std::make_unique<PreloadedVideoInput>(options);
  return std::make_unique<QueuedVideoInput>(options);
}

}  // namespace replay
