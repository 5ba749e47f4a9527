#ifndef ORVANDEL_RECORDER_RECORDING_TEST_HELPERS_H_
#define ORVANDEL_RECORDER_RECORDING_TEST_HELPERS_H_

// Helpers shared by the recorder's tests: reading what a recording holds,
// decoding and probing its videos with the real ffmpeg, and a stand-in ffmpeg
// that shows what the recorder asks of the encoder.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temporary_directory.h"
#include "util/child_process.h"
#include "util/file_utils.h"

namespace recorder {
namespace test {

inline std::vector<std::string> readLines(const std::string &path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

// The lines after the version line.
inline std::vector<std::string> recordedLines(const std::string &folder) {
  std::vector<std::string> lines = readLines(folder + "/data.jsonl");
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

inline std::vector<std::uint8_t> readBytes(const std::string &path) {
  const std::string text = util::readFile(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Deterministic pixels with detail everywhere, so that no encoder gets away
// with a flat picture.
inline std::vector<std::uint8_t> patternPixels(std::size_t bytes, unsigned seed) {
  std::vector<std::uint8_t> pixels(bytes);
  std::uint32_t state = 2463534242u + seed * 7919u;
  for (std::size_t i = 0; i < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    pixels[i] = static_cast<std::uint8_t>((i / 7 + seed * 31) ^ (state & 0x0f));
  }
  return pixels;
}

// Every frame of the video as raw bytes in `pixelFormat`, by the real ffmpeg.
inline std::vector<std::uint8_t> decodeVideo(const std::string &path,
                                             const std::string &pixelFormat) {
  util::ExitStatus status;
  const std::string out = util::readChildOutput({"ffmpeg", "-v", "error", "-i", "file:" + path,
                                                 "-f", "rawvideo", "-pix_fmt", pixelFormat, "-"},
                                                &status);
  if (!status.success()) return {};
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// key=value pairs that ffprobe reports for the first video stream, with the
// frames counted.
inline std::map<std::string, std::string> probeVideo(const std::string &path) {
  util::ExitStatus status;
  const std::string out = util::readChildOutput(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,pix_fmt,color_range,width,height,nb_read_frames", "-of",
       "default=noprint_wrappers=1", "file:" + path},
      &status);
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Puts `dir` first in PATH while it lives.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string &dir, bool only = false) {
    const char *path = std::getenv("PATH");
    previous = path ? path : "";
    setenv("PATH", only ? dir.c_str() : (dir + ":" + previous).c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", previous.c_str(), 1); }

 private:
  std::string previous;
};

// A stand-in "ffmpeg" that answers the probe, writes its arguments (one per
// line) to args-NAME in its own folder, NAME being the file name of the output
// path it was given (its last argument, without "file:"), and stores its input
// unchanged at that output path. With `dies`, it exits at once without
// reading anything. Encoders run at the same time, so each has its own file.
class FakeFfmpeg {
 public:
  explicit FakeFfmpeg(bool dies = false) {
    const std::string script = dir.file("ffmpeg");
    std::ofstream file(script);
    file << "#!/bin/sh\n"
         << "[ \"$1\" = \"-version\" ] && exit 0\n"
         // The encoder list: a rule, then one line per encoder.
         << "[ \"$2\" = \"-encoders\" ] && printf ' ------\\n V..... libx264 H.264\\n"
            " V..... mpeg4 MPEG-4\\n A..... aac AAC\\n' && exit 0\n";
    if (dies) {
      file << "exit 1\n";
    } else {
      file << "for last; do :; done\n"
           << "out=\"${last#file:}\"\n"
           << "printf '%s\\n' \"$@\" > '" << dir.path() << "/args-'\"${out##*/}\"\n"
           << "exec cat > \"$out\"\n";
    }
    file.close();
    chmod(script.c_str(), 0755);
  }

  const std::string &path() const { return dir.path(); }

  // The arguments of the encoder that wrote the output file `name` (without
  // the program name); empty when no encoder wrote it.
  std::vector<std::string> arguments(const std::string &name) const {
    return readLines(dir.file("args-" + name));
  }

 private:
  testing_support::TemporaryDirectory dir;
};

}  // namespace test
}  // namespace recorder

#endif  // ORVANDEL_RECORDER_RECORDING_TEST_HELPERS_H_
