/*
 * Decodes recorded FREAK key-point files into the descriptor features of camera frames during
 * replay. Each of the two filters wraps an inner filter and pulls one sample from it per call.
 * Only samples that carry both frames and images are touched: for each camera the filter reads a
 * binary file of fixed-size records and decodes the 64-byte descriptor and float fields into key
 * points. The parser chooses the record layout from the folder's info.json or falls back to
 * counter-numbered files, while the detector always reads 84-byte records. Both name numbered
 * files by a counter of imaged samples, so samples must arrive in recording order.
 */
#include "replay/descriptor_filters.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "replay/recording_paths.h"
#include "util/file_utils.h"
#include "util/logging.h"

namespace replay {
namespace {

using odometry::InputSample;
using KeyPoint = InputSample::DescriptorKeyPoint;

// Record layouts by name: 0 is the 96-byte layout of other recording tools,
// 1 the recorder's own 78-byte layout.
const std::map<std::string, int> kFreakLayouts = {{"64Bfffffii", 0}, {"64BfffBB", 1}};
// Indexed by the layout number from kFreakLayouts. Both layouts hold the descriptor in bytes 0-63
// and floats x, y and attribute1 at offsets 64, 68 and 72; they differ only in where attribute2
// sits.
constexpr std::size_t kLayoutSizes[] = {96, 78};
// Layout for files named by a frame's descriptorPath when no info.json entry has chosen one.
constexpr int kRecorderLayout = 1;

template <class T>
T recordField(const char *record, std::size_t offset) {
  // Copying with memcpy reads fields at any offset, including unaligned ones such as 78-byte
  // record starts, in host byte order.
  T value;
  std::memcpy(&value, record + offset, sizeof(T));
  return value;
}

std::string numberedFile(const std::string &folder, const char *directory, std::size_t camera,
                         std::size_t counter) {
  char name[64];
  // For example, directory "freak", camera 1 and counter 5 give "freak1/00000005.bin".
  std::snprintf(name, sizeof(name), "%s%zu/%08zu.bin", directory, camera, counter);
  return util::joinPath(folder, name);
}

// Records of `size` bytes; an incomplete last record is dropped.
template <class Decode>
void forEachRecord(const std::string &bytes, std::size_t size, Decode decode) {
  // For example, 3 records of 96 bytes plus 5 stray bytes (293 bytes) decode at offsets 0, 96 and
  // 192, then stop because 288 + 96 > 293.
  for (std::size_t offset = 0; offset + size <= bytes.size(); offset += size) {
    decode(bytes.data() + offset);
  }
}

std::vector<KeyPoint> parseRecords(const std::string &bytes, int layout) {
  std::vector<KeyPoint> points;
  forEachRecord(bytes, kLayoutSizes[layout], [&](const char *record) {
    KeyPoint point;
    std::memcpy(point.descriptor.data(), record, 64);
    point.x = recordField<float>(record, 64);
    point.y = recordField<float>(record, 68);
    // The return leaves only this record's lambda call, so later records are still decoded.
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
      util::warn("Non-finite point coordinates: [%f, %f].\n", point.x, point.y);
      return;
    }
    point.attribute1 = recordField<float>(record, 72);
    point.attribute2 =
        layout == 0 ? recordField<float>(record, 76) : recordField<std::uint8_t>(record, 77);
    // Neither layout carries a third attribute; only the detector fills it, from offset 80.
    point.attribute3 = -1.0f;
    points.push_back(point);
  });
  return points;
}

class FilterFreakParser : public odometry::InputFilter {
 public:
  // Without info.json, or without a "freak1/" entry, the filter stays in counter mode with layout
  // 0. A parse error, a missing layout name or an unknown layout name throws from here.
  FilterFreakParser(InputFilterPtr inner, const std::string &folder)
      : inner(std::move(inner)), folder(folder) {
    const std::string infoPath = util::joinPath(folder, "info.json");
    if (!util::fileExists(infoPath)) return;
    const nlohmann::json info = nlohmann::json::parse(util::readFile(infoPath));
    if (!info.is_object() || !info.contains("data")) return;
    for (const nlohmann::json &entry : info.at("data")) {
      if (!entry.is_object() || entry.value("name", nlohmann::json()) != "freak1/") continue;
      const nlohmann::json layoutName = entry.value("binary layout", nlohmann::json());
      if (!layoutName.is_string()) {
        throw std::runtime_error(infoPath + ": the \"freak1/\" entry names no \"binary layout\"");
      }
      // at() throws for a name absent from kFreakLayouts, such as "64B".
      layout = kFreakLayouts.at(layoutName.get<std::string>());
      counterMode = false;
      return;
    }
  }

  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    if (!sample.frames || !sample.images) return true;
    for (std::size_t i = 0; i < sample.frames->size(); ++i) {
      InputSample::CameraFrame &frame = (*sample.frames)[i];
      // Clearing first means a frame whose file is missing, escaping or skipped ends with no key
      // points rather than leftover ones.
      frame.descriptorFeatures.clear();
      int fileLayout = layout;
      std::string path;
      if (!frame.descriptorPath.empty()) {
        // The recorder names its files on the entries; without info.json
        // they are in its own layout.
        if (counterMode) fileLayout = kRecorderLayout;
        path = pathInsideFolder(folder, frame.descriptorPath);
        // An empty result marks a path that was rejected as outside the folder.
        if (path.empty()) {
          warnEscapingPath(frame.descriptorPath);
          continue;
        }
      } else if (counterMode) {
        // Camera directories count from 1, so frame 0 reads freak1.
        path = numberedFile(folder, "freak", i + 1, counter);
      } else {
        continue;
      }
      std::string bytes;
      const FileRead read = readRecordingFile(path, bytes);
      // A missing file leaves the frame empty without a warning, and a non-regular file is warned
      // about once per filter.
      if (read == FileRead::READ) {
        frame.descriptorFeatures = parseRecords(bytes, fileLayout);
      } else if (read == FileRead::NOT_REGULAR && !warnedKind) {
        util::warn("Descriptor file %s is not a regular file; not read.\n", path.c_str());
        warnedKind = true;
      }
    }
    // Only imaged samples reach this point, so the counter numbers imaged samples alone.
    ++counter;
    return true;
  }

 private:
  void warnEscapingPath(const std::string &path) {
    // Only the first escaping path is reported; later ones are dropped silently.
    if (warnedPath) return;
    util::warn(
        "Descriptor path `%s` is not a relative path inside the recording folder; "
        "ignored.\n",
        path.c_str());
    warnedPath = true;
  }

  InputFilterPtr inner;
  const std::string folder;
  std::size_t counter = 0;
  bool counterMode = true;
  int layout = 0;
  bool warnedPath = false;
  bool warnedKind = false;
};

class FilterFreakDetector : public odometry::InputFilter {
 public:
  FilterFreakDetector(InputFilterPtr inner, const std::string &folder)
      : inner(std::move(inner)), folder(folder) {}

  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    if (!sample.frames || !sample.images) return true;
    for (std::size_t i = 0; i < sample.frames->size(); ++i) {
      // Frames without an image are skipped before the clear, so they keep whatever features they
      // already had.
      if (!sample.images->count(static_cast<int>(i))) continue;
      InputSample::CameraFrame &frame = (*sample.frames)[i];
      frame.descriptorFeatures.clear();
      std::string bytes;
      const std::string path = numberedFile(folder, "freak-bin", i + 1, counter);
      switch (readRecordingFile(path, bytes)) {
        case FileRead::READ:
          break;
        // There is no fallback detector, so any imaged camera without a precomputed file stops the
        // replay.
        case FileRead::MISSING:
          throw std::runtime_error("Built without FREAK detector support.");
        case FileRead::NOT_REGULAR:
          throw std::runtime_error(path + " is not a regular file.");
      }
      // The x, y and attribute1 fields share the parser's offsets, bytes 76-79 are not read, and
      // attribute3 comes from offset 80. Coordinates are not checked for finiteness.
      forEachRecord(bytes, 84, [&](const char *record) {
        KeyPoint point;
        std::memcpy(point.descriptor.data(), record, 64);
        point.x = recordField<float>(record, 64);
        point.y = recordField<float>(record, 68);
        point.attribute1 = recordField<float>(record, 72);
        point.attribute2 = -1.0f;
        point.attribute3 = recordField<float>(record, 80);
        frame.descriptorFeatures.push_back(point);
      });
    }
    ++counter;
    return true;
  }

 private:
  InputFilterPtr inner;
  const std::string folder;
  std::size_t counter = 0;
};

}  // namespace

InputFilterPtr createFilterFreakParser(InputFilterPtr inner, const std::string &folder) {
  return std::make_shared<FilterFreakParser>(std::move(inner), folder);
}

InputFilterPtr createFilterFreakDetector(InputFilterPtr inner, const std::string &folder) {
  return std::make_shared<FilterFreakDetector>(std::move(inner), folder);
}

}  // namespace replay
