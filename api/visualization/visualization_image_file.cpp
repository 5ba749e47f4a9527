/*
 * Renders a visualisation into a new target from its own createRenderTarget and writes that bitmap
 * to disk with OpenCV's imwrite, turning float pictures into 8-bit ones first. An empty picture,
 * an OpenCV exception or a false return from imwrite each becomes a std::runtime_error naming the
 * path.
 */
#include "api/visualization/visualization_image_file.h"

#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "orvandel/visualization.h"
#include "util/bitmap.h"

namespace api {

void writeVisualizationImage(orvandel::Visualization &visualization, const std::string &path) {
  std::unique_ptr<orvandel::Bitmap> target = visualization.createRenderTarget();
  visualization.render(*target);
  writeRenderedImage(*target, path);
}

void writeRenderedImage(const orvandel::Bitmap &target, const std::string &path) {
  // Every bitmap the engine makes is a util::Bitmap.
  const cv::Mat &picture = dynamic_cast<const util::Bitmap &>(target).getMat();
  if (picture.empty()) throw std::runtime_error("Nothing to write to " + path + ": empty picture.");
  cv::Mat bytes = picture;
  // Float values in [0, 1] are scaled to 0..255, so 0.2 becomes 51 and 1.0 becomes 255. Any other
  // depth is written as it is.
  if (picture.depth() == CV_32F) picture.convertTo(bytes, CV_8U, 255.0);
  bool written = false;
  try {
    written = cv::imwrite(path, bytes);
  } catch (const cv::Exception &e) {
    throw std::runtime_error("Could not write " + path + ": " + e.what());
  }
  if (!written) throw std::runtime_error("Could not write " + path + ".");
}

}  // namespace api
