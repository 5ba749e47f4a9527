/*
 * Writes raw frames back to back into one headerless file and, when the pipe is destroyed, a JSON
 * side file beside it naming the fps, width, height and pixel format a reader needs to cut the
 * stream into frames. The file is opened on the first write, truncating any earlier file of that
 * path, so a pipe that never receives a frame creates neither file. Each write copies height rows
 * of width × bytesPerPixel bytes and flushes. The first failure warns once; later failures only
 * return false.
 */
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "recorder/recording_pipe.h"
#include "util/logging.h"

namespace recorder {

namespace {

class BinaryRecordingPipeImpl : public RecordingPipe {
 public:
  BinaryRecordingPipeImpl(std::string path, std::string pixelFormat, std::size_t width,
                          std::size_t height, std::size_t bytesPerPixel, int fps, int rowStride)
      : path(std::move(path)),
        pixelFormat(std::move(pixelFormat)),
        width(width),
        height(height),
        bytesPerPixel(bytesPerPixel),
        fps(fps),
        rowStride(rowStride) {}

  ~BinaryRecordingPipeImpl() override {
    if (!file) return;
    file->close();
    // The `warned` flag keeps a write failure that was already reported from being reported again
    // as a close failure.
    if (!*file && !warned) util::warn("Could not finish the recording file %s.\n", path.c_str());
    writeSideFile();
  }

  bool write(const std::uint8_t *data) override {
    if (!file) file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
    // Example: width 640 and 3 bytes per pixel give rows of 1920 bytes; with rowStride 2048 each
    // source row's last 128 bytes of padding are skipped.
    const std::size_t rowBytes = width * bytesPerPixel;
    if (rowStride > 0) {
      for (std::size_t row = 0; row < height; ++row) {
        file->write(
            reinterpret_cast<const char *>(data + row * static_cast<std::size_t>(rowStride)),
            static_cast<std::streamsize>(rowBytes));
      }
    } else {
      // A rowStride of 0 or below means the rows are tightly packed, so the whole frame goes out
      // in one write.
      file->write(reinterpret_cast<const char *>(data),
                  static_cast<std::streamsize>(rowBytes * height));
    }
    // Flushed per frame, so that a full disk shows at the frame it hits.
    file->flush();
    if (file->good()) return true;
    if (!warned)
      util::warn("Could not write the recording file %s; frames are lost.\n", path.c_str());
    // Set after the first failure, so each later failed frame returns false without another
    // warning.
    warned = true;
    return false;
  }

 private:
  // Tells a reader how to cut the raw file into frames.
  void writeSideFile() const {
    nlohmann::json side = nlohmann::json::object();
    side["fps"] = fps;
    side["height"] = height;
    side["pixelFormat"] = pixelFormat;
    side["width"] = width;
    // The side file is the recording path plus ".json", e.g. "a.raw" gives "a.raw.json".
    const std::string sidePath = path + ".json";
    std::ofstream out(sidePath, std::ios::trunc);
    out << side.dump() << '\n';
    out.close();
    if (!out) util::warn("Could not write the recording file %s.\n", sidePath.c_str());
  }

  const std::string path;
  const std::string pixelFormat;
  const std::size_t width;
  const std::size_t height;
  const std::size_t bytesPerPixel;
  const int fps;
  const int rowStride;
  std::unique_ptr<std::ofstream> file;
  bool warned = false;
};

}  // namespace

std::unique_ptr<RecordingPipe> createBinaryRecordingPipe(const std::string &path,
                                                         const std::string &pixelFormat,
                                                         std::size_t width, std::size_t height,
                                                         std::size_t bytesPerPixel, int fps,
                                                         int rowStride) {
  return std::make_unique<BinaryRecordingPipeImpl>(path, pixelFormat, width, height, bytesPerPixel,
                                                   fps, rowStride);
}

}  // namespace recorder
