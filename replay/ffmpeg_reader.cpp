// Video files decoded by an ffmpeg child process that writes raw frames to
// its standard output; the size, pixel format and frame rate come from
// ffprobe beforehand. No shell is involved: every argument is one item of the
// child's argument vector.

#include <string.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "orvandel/types.h"
#include "replay/frame_reader.h"
#include "util/child_process.h"
#include "util/logging.h"
#include "util/process_utils.h"

namespace replay {
namespace {

using orvandel::ColorFormat;

// Whether the program runs, asked once per process: every probe and decoder
// would otherwise start one more child process just to check.
bool programFound(const char *program) {
  static std::mutex mutex;
  static std::set<std::string> found;
  std::lock_guard<std::mutex> lock(mutex);
  if (found.count(program)) return true;
  if (!util::commandExists(program)) return false;
  found.insert(program);
  return true;
}

// A program the video needs that cannot run is an error of the replay (the
// host goes on), naming the program and the video.
std::runtime_error missingProgram(const char *program, const std::string &video) {
  return std::runtime_error("The video " + video + " cannot be read: the program `" + program +
                            "` (part of ffmpeg) is not installed or not on PATH");
}

void requireProgram(const char *program, const std::string &video) {
  if (!programFound(program)) throw missingProgram(program, video);
}

// A program found once may be gone since (PATH changed, ffmpeg removed).
[[noreturn]] void notStarted(const char *program, const std::string &video,
                             const std::system_error &error) {
  if (error.code() == std::errc::no_such_file_or_directory) throw missingProgram(program, video);
  throw std::runtime_error("The video " + video + " cannot be read: `" + program +
                           "` could not be started (" + error.what() + ")");
}

// The probe's standard output; its error stream is discarded.
std::string runProbe(const std::vector<std::string> &arguments, const std::string &video) {
  requireProgram("ffprobe", video);
  util::ExitStatus status;
  try {
    return util::readChildOutput(arguments, &status, util::ChildStream::NUL);
  } catch (const std::system_error &error) {
    notStarted("ffprobe", video, error);
  }
}

// "exited with status 1", "was ended by signal 9 (Killed)".
std::string endingText(const util::ExitStatus &status) {
  if (status.exited) return "exited with status " + std::to_string(status.code);
  return "was ended by signal " + std::to_string(status.signal) + " (" +
         ::strsignal(status.signal) + ")";
}

std::string firstWord(const std::string &text) {
  std::istringstream words(text);
  std::string word;
  words >> word;
  return word;
}

class FFMpegReader : public Reader {
 public:
  FFMpegReader(const std::string &path, const std::string &filter) {
    std::string pixelFormat;
    if (!probeResolution(path, width, height) || !probePixelFormat(path, pixelFormat)) return;
    // The decoder's output format follows the source: 16-bit and 8-bit grey
    // stay one-channel, everything else becomes packed RGB.
    std::string outputFormat = "rgb24";
    matType = CV_8UC3;
    colorFormat = static_cast<int>(ColorFormat::RGB);
    if (pixelFormat == "gray16le") {
      outputFormat = "gray16le";
      matType = CV_16UC1;
      colorFormat = static_cast<int>(ColorFormat::GRAY16);
    } else if (pixelFormat == "gray") {
      outputFormat = "gray";
      matType = CV_8UC1;
      colorFormat = static_cast<int>(ColorFormat::GRAY);
    }
    requireProgram("ffmpeg", path);
    util::ChildProcessOptions options;
    options.input = util::ChildStream::NUL;  // ffmpeg would read commands from it
    options.output = util::ChildStream::PIPE;
    options.error = util::ChildStream::NUL;
    try {
      decoder =
          util::startChildProcess(ffmpegDecoderArguments(path, filter, outputFormat), options);
    } catch (const std::system_error &error) {
      notStarted("ffmpeg", path, error);
    }
    this->path = path;
  }

  // Closing the pipe ends a decoder that is still writing; the child is reaped.
  ~FFMpegReader() override = default;

  // The end of the decoder's output is the end of the video only when the
  // decoder finished it: one that was killed, or stopped on an error, would
  // otherwise pass for a video shorter than its recording.
  bool read(cv::Mat &out) override {
    if (!decoder) return false;
    out = cv::Mat(height, width, matType);
    const std::size_t bytes = out.total() * out.elemSize();
    if (decoder->readFully(out.data, bytes) == bytes) {
      ++framesRead;
      return true;
    }
    const util::ExitStatus status = decoder->wait();
    if (!status.success()) {
      throw std::runtime_error("The ffmpeg decoder of " + path + " " + endingText(status) +
                               " after " + std::to_string(framesRead) +
                               " frames; the rest of the video cannot be read.");
    }
    return false;
  }

  bool isOpen() const override { return decoder != nullptr; }

  void getResolution(int &w, int &h) const override {
    w = width;
    h = height;
  }

  bool getFps(double &fps) const override {
    fps = probeFps(path);
    return true;
  }

  bool getColorFormat(int &format) const override {
    format = colorFormat;
    return true;
  }

 private:
  std::string path;
  int width = 0;
  int height = 0;
  int matType = CV_8UC3;
  int colorFormat = 0;
  int framesRead = 0;
  std::unique_ptr<util::ChildProcess> decoder;
};

}  // namespace

std::vector<std::string> ffprobeArguments(const std::string &streams, const std::string &entries,
                                          const std::string &format, const std::string &path) {
  return {"ffprobe", "-v",  "error", "-select_streams", streams, "-show_entries",
          entries,   "-of", format,  "file:" + path};
}

std::vector<std::string> ffmpegDecoderArguments(const std::string &path, const std::string &filter,
                                                const std::string &pixelFormat) {
  std::vector<std::string> arguments = {"ffmpeg",  "-i",       "file:" + path, "-f", "rawvideo",
                                        "-vcodec", "rawvideo", "-vsync",       "vfr"};
  if (!filter.empty()) {
    arguments.push_back("-vf");
    arguments.push_back(filter);
  }
  for (const std::string &argument : {std::string("-pix_fmt"), pixelFormat, std::string("-")}) {
    arguments.push_back(argument);
  }
  return arguments;
}

bool parseResolution(const std::string &text, int &width, int &height) {
  return std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2 && width > 0 && height > 0;
}

double parseFrameRate(const std::string &text) {
  int numerator = 0, denominator = 0;
  if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) != 2 || denominator == 0) {
    util::warn("Failed to extract fps information from video. fpsText: %s\n", text.c_str());
    return 0.0;
  }
  return static_cast<double>(numerator) / denominator;
}

bool probeResolution(const std::string &path, int &width, int &height) {
  const std::string text =
      runProbe(ffprobeArguments("v:0", "stream=width,height", "csv=s=x:p=0", path), path);
  if (parseResolution(text, width, height)) return true;
  util::warn("Failed to extract resolution information from video. resolutionText: %s\n",
             text.c_str());
  return false;
}

bool probePixelFormat(const std::string &path, std::string &pixelFormat) {
  pixelFormat =
      firstWord(runProbe(ffprobeArguments("v:0", "stream=pix_fmt", "csv=s=x:p=0", path), path));
  if (!pixelFormat.empty()) return true;
  util::warn("Failed to extract pixel format information from video.\n");
  return false;
}

double probeFps(const std::string &path) {
  return parseFrameRate(runProbe(
      ffprobeArguments("v", "stream=avg_frame_rate", "default=noprint_wrappers=1:nokey=1", path),
      path));
}

std::unique_ptr<Reader> makeFfmpegReader(const std::string &path, const std::string &filter) {
  return std::make_unique<FFMpegReader>(path, filter);
}

}  // namespace replay
