#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "recorder/recording_pipe.h"
#include "util/child_process.h"
#include "util/file_utils.h"
#include "util/logging.h"
#include "util/process_utils.h"

namespace recorder {
namespace {

// The first word of the encoder arguments.
std::string encoderName(const std::string &codec) {
  std::istringstream words(codec);
  std::string name;
  words >> name;
  return name;
}

// Whether `ffmpeg -encoders` lists a video encoder of this name. Its lines
// after the "------" rule read " V....D name  description".
bool hasVideoEncoder(const std::string &name) {
  util::ExitStatus status;
  std::string listing;
  try {
    listing = util::readChildOutput({"ffmpeg", "-hide_banner", "-encoders"}, &status,
                                    util::ChildStream::NUL);
  } catch (const std::system_error &) {
    return false;
  }
  std::istringstream lines(listing);
  std::string line;
  bool listed = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string flags, encoder;
    fields >> flags >> encoder;
    if (!listed) {
      listed = flags.compare(0, 6, "------") == 0;
      continue;
    }
    if (encoder == name && !flags.empty() && flags[0] == 'V') return true;
  }
  return false;
}

class FfmpegRecordingPipeImpl : public RecordingPipe {
 public:
  FfmpegRecordingPipeImpl(std::string path, double frameRate, std::string pixelFormat, int width,
                          int height, int rowStride, std::string codec, std::size_t bytesPerPixel)
      : path(std::move(path)),
        frameRate(frameRate),
        pixelFormat(std::move(pixelFormat)),
        width(width),
        height(height),
        rowStride(rowStride),
        codec(std::move(codec)),
        bytesPerPixel(bytesPerPixel) {
    const bool withAlpha = this->pixelFormat == "rgba" || this->pixelFormat == "bgra";
    if (withAlpha && rowStride > 0) {
      util::warn("Recording row stride not supported with alpha channel.\n");
    } else if (withAlpha) {
      // The encoded video keeps no alpha; dropping it here saves a quarter of
      // the bytes through the pipe.
      this->pixelFormat = this->pixelFormat == "rgba" ? "rgb24" : "bgr24";
      dropAlpha = true;
      this->bytesPerPixel = 3;
      packed.resize(pixelCount() * 3);
    }
  }

  ~FfmpegRecordingPipeImpl() override {
    if (!encoder) return;
    // End of input lets the encoder finish the file; waiting reaps it and
    // leaves a complete file behind.
    const util::ExitStatus status = encoder->wait();
    if (!status.success()) {
      util::warn("ffmpeg ended with %s %d while recording %s.\n",
                 status.exited ? "status" : "signal", status.exited ? status.code : status.signal,
                 path.c_str());
    }
  }

  bool write(const std::uint8_t *data) override {
    if (!encoder && !failed) start();
    if (failed) return false;
    const std::size_t rowBytes = bytesPerPixel * static_cast<std::size_t>(width);
    bool ok = true;
    if (dropAlpha) {
      for (std::size_t i = 0; i < pixelCount(); ++i) {
        packed[3 * i] = data[4 * i];
        packed[3 * i + 1] = data[4 * i + 1];
        packed[3 * i + 2] = data[4 * i + 2];
      }
      ok = encoder->write(packed.data(), packed.size());
    } else if (rowStride > 0) {
      for (int row = 0; row < height && ok; ++row) {
        ok = encoder->write(data + static_cast<std::size_t>(row) * rowStride, rowBytes);
      }
    } else {
      ok = encoder->write(data, rowBytes * static_cast<std::size_t>(height));
    }
    if (!ok) {
      failed = true;
      util::warn("The video encoder of %s stopped reading; its frames are lost.\n", path.c_str());
    }
    return ok;
  }

 private:
  std::size_t pixelCount() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }

  // Without ffmpeg the frame is refused with an error naming it, and so is
  // each later one until ffmpeg can be run: the encoder starts then.
  void start() {
    if (!util::commandExists("ffmpeg")) {
      throw std::runtime_error("Recording " + path +
                               " needs the program `ffmpeg`, which is not installed or not on "
                               "PATH: install ffmpeg, or set recordRawFrames: true to record raw "
                               "frames");
    }
    // An encoder ffmpeg does not have makes it exit at once, often before the
    // first frames have filled the pipe, so that they would seem written.
    const std::string name = encoderName(codec);
    if (codec != "ffv1" && !hasVideoEncoder(name)) {
      failed = true;
      util::warn(
          "ffmpeg has no video encoder \"%s\" (videoEncoderArguments); the frames of %s are not "
          "recorded.\n",
          name.c_str(), path.c_str());
      return;
    }
    // The encoder runs in the recording's folder, so that a file an encoder
    // option still names (the arguments are checked against a list, but
    // encoders are many) lands in the recording, never in the host's working
    // folder. The output path stays valid there as an absolute one.
    const std::filesystem::path output = std::filesystem::absolute(path);
    const std::string folder = output.parent_path().string();
    if (!util::isDirectory(folder)) {
      failed = true;
      util::warn("The folder of %s does not exist; its frames are not recorded.\n", path.c_str());
      return;
    }
    util::ChildProcessOptions options;
    options.input = util::ChildStream::PIPE;
    options.workingFolder = folder;
    // One frame of room keeps the recorder paced by the encoder.
    options.inputPipeBytes = bytesPerPixel * pixelCount();
    try {
      encoder = util::startChildProcess(
          ffmpegEncoderArguments(output.string(), frameRate, pixelFormat, width, height, codec),
          options);
    } catch (const std::system_error &error) {
      failed = true;
      util::warn("ffmpeg could not be started to record %s (%s); its frames are not recorded.\n",
                 path.c_str(), error.what());
    }
  }

  const std::string path;
  const double frameRate;
  std::string pixelFormat;
  const int width;
  const int height;
  const int rowStride;
  const std::string codec;
  std::size_t bytesPerPixel;
  bool dropAlpha = false;
  std::vector<std::uint8_t> packed;
  std::unique_ptr<util::ChildProcess> encoder;
  bool failed = false;
};

}  // namespace

std::unique_ptr<RecordingPipe> createFfmpegRecordingPipe(const std::string &path, double frameRate,
                                                         const std::string &pixelFormat, int width,
                                                         int height, int rowStride,
                                                         const std::string &codec,
                                                         std::size_t bytesPerPixel) {
  return std::make_unique<FfmpegRecordingPipeImpl>(path, frameRate, pixelFormat, width, height,
                                                   rowStride, codec, bytesPerPixel);
}

}  // namespace recorder
