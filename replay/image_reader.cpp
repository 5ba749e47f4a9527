// Folders of numbered PNG files, decoded with LodePNG: 8-bit images of any
// colour type become one-channel grey, 16-bit grey images stay 16-bit.

#include <lodepng.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvandel/types.h"
#include "replay/frame_reader.h"
#include "util/file_utils.h"
#include "util/logging.h"

namespace replay {
namespace {

using orvandel::ColorFormat;

std::string framePath(const std::string &folder, std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof(name), "%08zu.png", index);
  return util::joinPath(folder, name);
}

class ImageReader : public Reader {
 public:
  explicit ImageReader(const std::string &folder) : folder(folder) {
    cv::Mat unused;
    open = loadImage(framePath(folder, 0), unused, true);
  }

  bool read(cv::Mat &out) override { return loadImage(framePath(folder, nextIndex++), out, false); }
  bool isOpen() const override { return open; }

  void getResolution(int &w, int &h) const override {
    w = static_cast<int>(width);
    h = static_cast<int>(height);
  }

  bool getFps(double &) const override { return false; }

  bool getColorFormat(int &format) const override {
    format = colorFormat;
    return open;
  }

 private:
  // Probe mode inspects the first file and fixes the size and the bit depth
  // of the folder; read mode decodes one file into `out`.
  bool loadImage(const std::string &path, cv::Mat &out, bool probeOnly) {
    if (!util::fileExists(path)) {
      if (probeOnly) throw std::runtime_error("No such file " + path);
      return false;
    }
    unsigned error = lodepng::load_file(fileData, path);
    if (error) return report(path, "load_file() error ", error);
    if (probeOnly) return probe(path);
    return decode(path, out);
  }

  bool probe(const std::string &path) {
    lodepng::State state;
    const unsigned error =
        lodepng_inspect(&width, &height, &state, fileData.data(), fileData.size());
    if (error) return report(path, "decode() error ", error);
    // 16-bit images are read as 16-bit grey; every other depth (including
    // 1, 2 and 4-bit palette and grey images) through 8-bit RGBA.
    bitDepth = state.info_png.color.bitdepth == 16 ? 16 : 8;
    colorType = bitDepth == 8 ? LCT_RGBA : LCT_GREY;
    colorFormat = static_cast<int>(bitDepth == 8 ? ColorFormat::GRAY : ColorFormat::GRAY16);
    return true;
  }

  bool decode(const std::string &path, cv::Mat &out) {
    unsigned w = 0, h = 0;
    pixels.clear();  // LodePNG appends to the vector it is given
    const unsigned error = lodepng::decode(pixels, w, h, fileData, colorType, bitDepth);
    if (error) return report(path, "decode() error ", error);
    if (w != width || h != height) {
      util::warn("%s is %ux%u, unlike the folder's first image (%ux%u); skipped.\n", path.c_str(),
                 w, h, width, height);
      return false;
    }
    const int rows = static_cast<int>(h), cols = static_cast<int>(w);
    if (bitDepth == 8) {
      if (pixels.size() != std::size_t(w) * h * 4) return false;
      const cv::Mat rgba(rows, cols, CV_8UC4, pixels.data());
      cv::cvtColor(rgba, out, cv::COLOR_RGBA2GRAY);
      return true;
    }
    if (pixels.size() != std::size_t(w) * h * 2) return false;
    // PNG stores the high byte of a 16-bit sample first.
    swapped.resize(pixels.size());
    for (std::size_t i = 0; i + 1 < pixels.size(); i += 2) {
      swapped[i] = pixels[i + 1];
      swapped[i + 1] = pixels[i];
    }
    cv::Mat(rows, cols, CV_16UC1, swapped.data()).copyTo(out);
    return true;
  }

  // A damaged file is a warning on standard error, like every other problem
  // of a recording; the frame is then discarded.
  static bool report(const std::string &path, const char *prefix, unsigned error) {
    util::warn("%s: %s%u: %s\n", path.c_str(), prefix, error, lodepng_error_text(error));
    return false;
  }

  const std::string folder;
  bool open = false;
  int colorFormat = 0;
  std::size_t nextIndex = 0;
  std::vector<unsigned char> fileData;
  std::vector<unsigned char> pixels;
  std::vector<unsigned char> swapped;
  unsigned width = 0;
  unsigned height = 0;
  unsigned bitDepth = 8;
  LodePNGColorType colorType = LCT_RGBA;
};

}  // namespace

std::unique_ptr<Reader> makeImageReader(const std::string &folder) {
  return std::make_unique<ImageReader>(folder);
}

}  // namespace replay
