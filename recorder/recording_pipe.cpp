#include "recorder/recording_pipe.h"

#include <algorithm>
#include <cctype>
#include <locale>
#include <sstream>
#include <stdexcept>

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

// ffmpeg's own options that take no value (each also as "-no<name>"). Every
// other option, ffmpeg's or an encoder's, takes the next word as its value.
bool takesNoValue(const std::string &name) {
  static const char *const kFlags[] = {"y",
                                       "n",
                                       "an",
                                       "vn",
                                       "sn",
                                       "dn",
                                       "stats",
                                       "hide_banner",
                                       "stdin",
                                       "copyts",
                                       "start_at_zero",
                                       "shortest",
                                       "bitexact",
                                       "benchmark",
                                       "benchmark_all",
                                       "dump",
                                       "hex",
                                       "re",
                                       "accurate_seek",
                                       "ignore_unknown",
                                       "copy_unknown",
                                       "recast_media",
                                       "xerror",
                                       "debug_ts",
                                       "psnr",
                                       "qphist",
                                       "autorotate",
                                       "autoscale",
                                       "find_stream_info",
                                       "fix_sub_duration",
                                       "copyinkf",
                                       "auto_conversion_filters"};
  const auto isFlag = [](const std::string &word) {
    return std::find(std::begin(kFlags), std::end(kFlags), word) != std::end(kFlags);
  };
  return isFlag(name) || (name.compare(0, 2, "no") == 0 && isFlag(name.substr(2)));
}

// Options through which the arguments could choose the container, add
// inputs, outputs or filter graphs (whose sources read files), or make ffmpeg
// read or write files of its own.
bool refusedOption(const std::string &name) {
  static const char *const kRefused[] = {"f",
                                         "i",
                                         "map",
                                         "map_channel",
                                         "map_metadata",
                                         "map_chapters",
                                         "filter",
                                         "vf",
                                         "af",
                                         "filter_script",
                                         "filter_complex",
                                         "lavfi",
                                         "filter_complex_script",
                                         "attach",
                                         "dump_attachment",
                                         "fpre",
                                         "pre",
                                         "vpre",
                                         "apre",
                                         "spre",
                                         "pass",
                                         "passlogfile",
                                         "progress",
                                         "vstats",
                                         "vstats_file",
                                         "sdp_file",
                                         "report"};
  return std::find(std::begin(kRefused), std::end(kRefused), name) != std::end(kRefused);
}

[[noreturn]] void refuseArguments(const std::string &reason) {
  throw std::invalid_argument("videoEncoderArguments: " + reason);
}

}  // namespace

void checkEncoderArguments(const std::string &encoderArguments) {
  const std::vector<std::string> words = splitWords(encoderArguments);
  if (words.empty()) throw std::invalid_argument("videoEncoderArguments must name an encoder");
  if (words[0][0] == '-') {
    refuseArguments("the first word must name the encoder, not \"" + words[0] + "\".");
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string &word = words[i];
    if (word.size() < 2 || word[0] != '-') {
      refuseArguments("\"" + word +
                      "\" is neither an option nor the value of one; ffmpeg would write it as "
                      "another output file.");
    }
    // "-b:v" is the option "b" for the video streams.
    const std::string name = word.substr(1, word.find(':') - 1);
    if (refusedOption(name)) {
      refuseArguments("the option \"" + word +
                      "\" is not allowed: the recorder alone chooses the encoder's container, "
                      "inputs, outputs, filters and files.");
    }
    if (takesNoValue(name)) continue;
    if (i + 1 == words.size()) {
      refuseArguments("the option \"" + word +
                      "\" has no value; ffmpeg would take the recording's own file for it.");
    }
    ++i;  // its value, whatever it looks like ("-bf -1")
  }
}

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
