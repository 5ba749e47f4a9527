#ifndef ORVANDEL_API_VISUALIZATION_VISUALIZATION_IMAGE_FILE_H_
#define ORVANDEL_API_VISUALIZATION_VISUALIZATION_IMAGE_FILE_H_

// Saves the current picture of a visualisation as an image file, for tools
// that run without a display (the trajectory of a finished replay).

#include <string>

namespace orvandel {
class Bitmap;
class Visualization;
}  // namespace orvandel

namespace api {

// Renders into a new render target and writes it; the format follows the
// file name's extension (".png"). Float pictures (covariance, statistics,
// values in [0, 1]) are written as 8-bit grey. The drawings' colours are
// stored in the blue, green, red order they are drawn in, which is the
// order the file writer expects. Throws std::runtime_error naming the path
// when the file cannot be written.
void writeVisualizationImage(orvandel::Visualization &visualization, const std::string &path);

// The same for a picture rendered earlier into a target made by the
// visualisation's createRenderTarget, e.g. while its Vio still existed.
void writeRenderedImage(const orvandel::Bitmap &target, const std::string &path);

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_VISUALIZATION_IMAGE_FILE_H_
