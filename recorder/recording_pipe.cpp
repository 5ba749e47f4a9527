#include "recorder/recording_pipe.h"

#include <algorithm>
#include <cctype>
#include <cstring>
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

// The encoder arguments are checked against a list of the options they may
// hold, each with the shape of its value, rather than against a list of
// options to refuse. ffmpeg decides by its own option table which options
// take a value; an option missing from a refuse-list that in fact takes none
// ("-force_fps", "-seek_timestamp") would let the next word through as its
// "value", and ffmpeg would open that word as another output file. Here every
// option is one whose arity is known, and every value has a shape that no
// file name or URL has: no '\', a '/' only between the digits of a ratio
// (30000/1001), a '.' only in a number or a key=value list, a ':' only
// between the pairs of such a list (it never follows a protocol name).
enum class ValueKind {
  kNone,          // a switch, no value
  kInteger,       // -1, 16
  kNumber,        // 15, 17.5
  kBitRate,       // 2500k, 1.5M
  kFrameRate,     // 30, 29.97, 30000/1001
  kName,          // veryfast, yuv420p10le, auto
  kNumberOrName,  // 4.1 or high
  kFlags,         // +faststart, +cgop-ilme
  kParameters     // keyint=60:min-keyint=60:aq-strength=0.8
};

struct KnownOption {
  const char *name;
  ValueKind value;
};

// Encoder options: those ffmpeg's encoders share and the common ones of the
// encoders a recording is likely to use (x264, x265, VP9, AV1, ffv1).
constexpr KnownOption kKnownOptions[] = {
    {"an", ValueKind::kNone},
    {"sn", ValueKind::kNone},
    {"dn", ValueKind::kNone},
    {"stats", ValueKind::kNone},
    {"nostats", ValueKind::kNone},
    {"b", ValueKind::kBitRate},
    {"maxrate", ValueKind::kBitRate},
    {"minrate", ValueKind::kBitRate},
    {"bufsize", ValueKind::kBitRate},
    {"crf", ValueKind::kNumber},
    {"cq", ValueKind::kNumber},
    {"q", ValueKind::kNumber},
    {"qscale", ValueKind::kNumber},
    {"global_quality", ValueKind::kNumber},
    {"qp", ValueKind::kInteger},
    {"qmin", ValueKind::kInteger},
    {"qmax", ValueKind::kInteger},
    {"g", ValueKind::kInteger},
    {"keyint_min", ValueKind::kInteger},
    {"bf", ValueKind::kInteger},
    {"refs", ValueKind::kInteger},
    {"sc_threshold", ValueKind::kInteger},
    {"trellis", ValueKind::kInteger},
    {"cpu-used", ValueKind::kInteger},
    {"row-mt", ValueKind::kInteger},
    {"tile-columns", ValueKind::kInteger},
    {"lossless", ValueKind::kInteger},
    {"context", ValueKind::kInteger},
    {"slices", ValueKind::kInteger},
    {"slicecrc", ValueKind::kInteger},
    {"threads", ValueKind::kName},
    {"preset", ValueKind::kName},
    {"tune", ValueKind::kName},
    {"profile", ValueKind::kName},
    {"pix_fmt", ValueKind::kName},
    {"tag", ValueKind::kName},
    {"deadline", ValueKind::kName},
    {"rc", ValueKind::kName},
    {"coder", ValueKind::kName},
    {"level", ValueKind::kNumberOrName},
    {"r", ValueKind::kFrameRate},
    {"flags", ValueKind::kFlags},
    {"movflags", ValueKind::kFlags},
    {"x264-params", ValueKind::kParameters},
    {"x264opts", ValueKind::kParameters},
    {"x265-params", ValueKind::kParameters},
    {"svtav1-params", ValueKind::kParameters},
    {"aom-params", ValueKind::kParameters},
};

// The keys that the key=value options pass to an encoder library. Encoder
// libraries take file names through some of their keys (x264's dump-yuv and
// stats, x265's csv and analysis-save, ...) and write there from the host's
// working folder, so only keys known to name no file pass: rate control, the
// group of pictures, analysis effort, threads and the stream's signalling.
// None of them starts with "no", which x264 and x265 strip (with a '-' after
// it) to invert the rest of the key: such a key passes exactly when the rest
// does. None names a file after '_' is read as '-', as both libraries do.
constexpr const char kX264Keys[] =
    "keyint min-keyint keyint-min scenecut intra-refresh bframes b-adapt b-bias b-pyramid "
    "open-gop ref deblock cabac constrained-intra slices slice-max-size slice-max-mbs threads "
    "lookahead-threads sliced-threads sync-lookahead deterministic level crf crf-max qp qpmin "
    "qpmax qpstep bitrate vbv-maxrate vbv-bufsize vbv-init ratetol ipratio pbratio "
    "chroma-qp-offset aq-mode aq-strength mbtree rc-lookahead qcomp qblur cplxblur partitions "
    "direct weightb weightp me merange mvrange subme psy psy-rd mixed-refs 8x8dct trellis "
    "fast-pskip dct-decimate nr deadzone-inter deadzone-intra force-cfr fps sar overscan "
    "videoformat fullrange colorprim transfer colormatrix chromaloc nal-hrd filler aud annexb "
    "psnr ssim log";
constexpr const char kX265Keys[] =
    "keyint min-keyint scenecut intra-refresh bframes b-adapt bframe-bias b-pyramid open-gop "
    "ref limit-refs rc-lookahead lookahead-slices lookahead-threads crf crf-max crf-min qp "
    "qpmin qpmax qpstep bitrate vbv-maxrate vbv-bufsize vbv-init ipratio pbratio cbqpoffs "
    "crqpoffs aq-mode aq-strength qg-size cutree qcomp qblur cplxblur psy-rd psy-rdoq rd "
    "rdoq-level me merange subme max-merge temporal-mvp weightp weightb ctu min-cu-size "
    "max-tu-size tu-intra-depth tu-inter-depth limit-tu rect amp limit-modes early-skip rskip "
    "fast-intra b-intra cu-lossless tskip tskip-fast sao deblock strong-intra-smoothing "
    "constrained-intra signhide lossless pools frame-threads wpp pmode pme slices level-idc "
    "high-tier repeat-headers aud hrd info hash log-level psnr ssim colorprim transfer "
    "colormatrix range overscan videoformat chromaloc annexb nr-intra nr-inter radl hdr10";
constexpr const char kSvtAv1Keys[] =
    "preset crf qp rc tbr mbr keyint irefresh-type lookahead scd enable-overlays tune "
    "film-grain film-grain-denoise enable-tf enable-qm qm-min qm-max aq-mode enable-cdef "
    "enable-restoration enable-dlf fast-decode tile-rows tile-columns hierarchical-levels "
    "pred-struct lp pin min-qp max-qp bias-pct minsection-pct maxsection-pct undershoot-pct "
    "overshoot-pct buf-sz buf-initial-sz buf-optimal-sz recode-loop color-primaries "
    "transfer-characteristics matrix-coefficients color-range";
constexpr const char kAomKeys[] =
    "cpu-used auto-alt-ref sharpness static-thresh row-mt tile-columns tile-rows "
    "enable-tpl-model enable-keyframe-filtering arnr-maxframes arnr-strength tune cq-level "
    "max-intra-rate max-inter-rate lossless enable-cdef enable-restoration aq-mode "
    "deltaq-mode noise-sensitivity tune-content color-primaries transfer-characteristics "
    "matrix-coefficients min-gf-interval max-gf-interval denoise-noise-level "
    "denoise-block-size max-reference-frames enable-qm qm-min qm-max coeff-cost-upd-freq "
    "mode-cost-upd-freq mv-cost-upd-freq frame-parallel error-resilient enable-chroma-deltaq";

// The codec flags ("-flags") other than pass1 and pass2, which make the
// encoder write its two-pass statistics to a file. A number or an expression
// could set those bits too, so only names pass.
constexpr const char kCodecFlags[] =
    "unaligned mv4 qpel loop qscale gray psnr drop_changed ildct low_delay global_header "
    "bitexact aic ilme cgop output_corrupt";

// Whether `name` is one of the words of `list`.
bool listed(const char *list, const std::string &name) {
  std::istringstream words(list);
  std::string word;
  while (words >> word) {
    if (word == name) return true;
  }
  return false;
}

// The words of `list` joined by ", ".
std::string listText(const char *list) {
  std::istringstream words(list);
  std::string text, word;
  while (words >> word) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// The keys of a key=value option, by its name.
const char *parameterKeys(const std::string &option) {
  if (option == "x264-params" || option == "x264opts") return kX264Keys;
  if (option == "x265-params") return kX265Keys;
  if (option == "svtav1-params") return kSvtAv1Keys;
  return kAomKeys;
}

// Whether the option's library takes `key` (with '_' read as '-'): a listed
// key, or for x264 and x265 a listed key after "no" or "no-", which those two
// read as that key inverted (the others take no such keys).
bool allowedKey(const std::string &option, const std::string &key) {
  const char *const keys = parameterKeys(option);
  if (listed(keys, key)) return true;
  const bool inverts = option == "x264-params" || option == "x264opts" || option == "x265-params";
  if (!inverts || key.compare(0, 2, "no") != 0) return false;
  return listed(keys, key.substr(key.compare(0, 3, "no-") == 0 ? 3 : 2));
}

const KnownOption *findOption(const std::string &name) {
  for (const KnownOption &option : kKnownOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

std::string knownOptionsText() {
  std::string text;
  for (const KnownOption &option : kKnownOptions) {
    if (!text.empty()) text += ", ";
    text += std::string("-") + option.name;
  }
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool allOf(const std::string &text, bool (*test)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

// Digits with at most one '.', optionally signed: "15", "-1", "17.5".
bool isNumber(const std::string &text) {
  std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  bool digit = false, point = false;
  for (; i < text.size(); ++i) {
    if (isDigit(text[i])) {
      digit = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

bool isInteger(const std::string &text) {
  const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return allOf(text.substr(sign), isDigit);
}

// A name starts with a letter or a digit: "-x" is an option, not a name.
bool isName(const std::string &text) {
  return !text.empty() && std::isalnum(static_cast<unsigned char>(text[0])) &&
         allOf(text, isNameCharacter);
}

bool isFlags(const std::string &text) {
  return allOf(text, [](char c) { return isNameCharacter(c) || c == '+'; });
}

bool isParameterValue(char c) { return isNameCharacter(c) || c == '.' || c == '+' || c == ','; }

// Digits, '/', digits: "30000/1001", "1/1".
bool isRatio(const std::string &text) {
  const std::size_t slash = text.find('/');
  return slash != std::string::npos && allOf(text.substr(0, slash), isDigit) &&
         allOf(text.substr(slash + 1), isDigit);
}

// key=value pairs joined by ':'; a value is a ratio or made of name
// characters, '.', '+' and ','.
bool isParameters(const std::string &text) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = std::min(text.find(':', begin), text.size());
    const std::string pair = text.substr(begin, end - begin);
    const std::size_t equals = pair.find('=');
    const std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
    if (equals == std::string::npos || !isName(pair.substr(0, equals)) ||
        !(allOf(value, isParameterValue) || isRatio(value))) {
      return false;
    }
    if (end == text.size()) return true;
    begin = end + 1;
  }
}

bool hasShape(const std::string &value, ValueKind kind) {
  switch (kind) {
    case ValueKind::kNone:
      return false;
    case ValueKind::kInteger:
      return isInteger(value);
    case ValueKind::kNumber:
      return isNumber(value);
    case ValueKind::kBitRate: {
      const bool suffix = !value.empty() && std::strchr("kKMG", value.back()) != nullptr;
      return isNumber(suffix ? value.substr(0, value.size() - 1) : value);
    }
    case ValueKind::kFrameRate:
      return isNumber(value) || isRatio(value);
    case ValueKind::kName:
      return isName(value);
    case ValueKind::kNumberOrName:
      return isNumber(value) || isName(value);
    case ValueKind::kFlags:
      return isFlags(value);
    case ValueKind::kParameters:
      return isParameters(value);
  }
  return false;
}

const char *shapeText(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNone:
      return "nothing";
    case ValueKind::kInteger:
      return "a whole number";
    case ValueKind::kNumber:
      return "a number";
    case ValueKind::kBitRate:
      return "a bit rate such as 2500k or 1.5M";
    case ValueKind::kFrameRate:
      return "a frame rate such as 30, 29.97 or 30000/1001";
    case ValueKind::kName:
      return "a name of letters, digits, '_' and '-'";
    case ValueKind::kNumberOrName:
      return "a number or a name of letters, digits, '_' and '-'";
    case ValueKind::kFlags:
      return "flags such as +faststart";
    case ValueKind::kParameters:
      return "key=value pairs joined by ':', with a '/' only in a ratio such as 30000/1001";
  }
  return "";
}

[[noreturn]] void refuseArguments(const std::string &reason) {
  throw std::invalid_argument("videoEncoderArguments: " + reason);
}

// Every key of `pairs` (key=value joined by ':', of the shape checked
// already) is one the option's encoder library takes without a file name.
void checkParameterKeys(const std::string &option, const std::string &name,
                        const std::string &pairs) {
  const char *const keys = parameterKeys(name);
  std::size_t begin = 0;
  while (begin < pairs.size()) {
    const std::size_t end = std::min(pairs.find(':', begin), pairs.size());
    std::string key = pairs.substr(begin, pairs.find('=', begin) - begin);
    std::replace(key.begin(), key.end(), '_', '-');
    if (!allowedKey(name, key)) {
      refuseArguments("the key \"" + pairs.substr(begin, key.size()) + "\" of the option \"" +
                      option +
                      "\" is not allowed: the recorder passes only keys that name no file "
                      "(a switch as key=0 or key=1), these: " +
                      listText(keys) + ".");
    }
    begin = end + 1;
  }
}

// Flags as "+a-b", "a+b": names each set or cleared, each one of kCodecFlags.
void checkCodecFlags(const std::string &option, const std::string &flags) {
  std::size_t begin = !flags.empty() && (flags[0] == '+' || flags[0] == '-') ? 1 : 0;
  while (true) {
    const std::size_t end = std::min(flags.find_first_of("+-", begin), flags.size());
    const std::string flag = flags.substr(begin, end - begin);
    if (!listed(kCodecFlags, flag)) {
      refuseArguments("the flag \"" + flag + "\" of the option \"" + option +
                      "\" is not allowed: the recorder passes only named flags that make the "
                      "encoder write no file (pass1 and pass2 write its statistics), these: " +
                      listText(kCodecFlags) + ".");
    }
    if (end == flags.size()) return;
    begin = end + 1;
  }
}

}  // namespace

void checkEncoderArguments(const std::string &encoderArguments) {
  const std::vector<std::string> words = splitWords(encoderArguments);
  if (words.empty()) throw std::invalid_argument("videoEncoderArguments must name an encoder");
  if (!isName(words[0])) {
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
    const std::size_t colon = word.find(':');
    const std::string name = word.substr(1, colon - 1);
    const KnownOption *option = findOption(name);
    const bool goodSpecifier =
        colon == std::string::npos || allOf(word.substr(colon + 1), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ':';
        });
    if (!option || !goodSpecifier) {
      refuseArguments("the option \"" + word +
                      "\" is not allowed: the recorder passes ffmpeg only these encoder options "
                      "(each also with a stream specifier such as -b:v), so that no option can "
                      "choose the container, inputs, outputs, filters or files: " +
                      knownOptionsText() + ".");
    }
    if (option->value == ValueKind::kNone) continue;
    if (i + 1 == words.size()) {
      refuseArguments("the option \"" + word +
                      "\" has no value; ffmpeg would take the recording's own file for it.");
    }
    const std::string &value = words[++i];
    if (!hasShape(value, option->value)) {
      refuseArguments("the value \"" + value + "\" of the option \"" + word + "\" is not " +
                      shapeText(option->value) + ".");
    }
    if (option->value == ValueKind::kParameters) checkParameterKeys(word, name, value);
    if (name == "flags") checkCodecFlags(word, value);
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
      "warning",      "-nostats",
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
