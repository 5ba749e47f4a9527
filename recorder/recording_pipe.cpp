#include "recorder/recording_pipe.h"

#include <cctype>
#include <locale>
#include <sstream>

namespace recorder {

RecordingPipe::~RecordingPipe() = default;

namespace {

// Cuts at runs of white space; no part is empty.
std::vector<std::string> splitWords(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace

std::string frameRateText(double frameRate) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << frameRate;
  return text.str();
}

std::vector<std::string> ffmpegEncoderArguments(const std::string &path, double frameRate,
                                                const std::string &pixelFormat, int width,
                                                int height, const std::string &codec) {
  std::vector<std::string> arguments = {
      "ffmpeg",       "-y",
      "-f",           "rawvideo",
      "-hide_banner", "-loglevel",
      "warning",      "-stats",
      "-pix_fmt",     pixelFormat,
      "-s",           std::to_string(width) + "x" + std::to_string(height),
      "-r",           frameRateText(frameRate),
      "-i",           "-"};
  if (codec == "ffv1") {
    // Lossless, every frame a key frame, with per-slice checksums.
    for (const char *argument :
         {"-level", "3", "-context", "1", "-g", "1", "-coder", "1", "-slices", "24", "-slicecrc",
          "1", "-threads", "1", "-an", "-vcodec", "ffv1"}) {
      arguments.push_back(argument);
    }
  } else {
    for (const char *argument : {"-pix_fmt", "yuv420p", "-an", "-c:v"}) {
      arguments.push_back(argument);
    }
    for (std::string &word : splitWords(codec)) arguments.push_back(std::move(word));
  }
  arguments.push_back("file:" + path);
  return arguments;
}

}  // namespace recorder
