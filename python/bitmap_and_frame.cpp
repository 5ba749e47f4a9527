// Bitmaps with their conversion to numpy arrays, and the camera frames of
// the extended output callback.

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <vector>

#include "orvandel/bitmap.h"
#include "orvandel/replay.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace python {

namespace {

[[noreturn]] void throwUnsupported(orvandel::ColorFormat format) {
  char text[256];
  std::snprintf(text, sizeof(text), "Unsupported color format: %d", static_cast<int>(format));
  throw std::runtime_error(std::string("Orvandel SDK:  error: ") + text);
}

// How one colour format's pixels look as an array.
struct PixelLayout {
  int channels;  // 0: a two-dimensional array
  bool sixteenBit;
};

PixelLayout layoutOf(orvandel::ColorFormat format) {
  switch (format) {
    case orvandel::ColorFormat::RGB:
      return {3, false};
    case orvandel::ColorFormat::RGBA:
      return {4, false};
    case orvandel::ColorFormat::GRAY:
      return {0, false};
    case orvandel::ColorFormat::GRAY16:
      return {0, true};
    default:
      throwUnsupported(format);
  }
}

// A new array that owns a copy of the pixels: rows one after another, each
// pixel's channels in order, 16-bit samples in native byte order. Writing it
// leaves the bitmap alone, and later changes of the bitmap do not show in it.
// The engine's own bitmaps may have padded rows (a host frame with a row
// stride), so rows are copied one by one through the bitmap's OpenCV view,
// which knows the stride.
py::array toArray(orvandel::Bitmap &bitmap) {
  const PixelLayout layout = layoutOf(bitmap.getColorFormat());
  std::vector<py::ssize_t> shape{bitmap.getHeight(), bitmap.getWidth()};
  if (layout.channels > 0) shape.push_back(layout.channels);
  py::array array(
      layout.sixteenBit ? py::dtype::of<std::uint16_t>() : py::dtype::of<std::uint8_t>(), shape);
  // A bitmap without pixels has no data to ask for; its array is empty.
  if (array.size() == 0) return array;
  const cv::Mat view = bitmap.asOpenCV(false);
  const std::size_t rowBytes = static_cast<std::size_t>(array.nbytes()) / shape[0];
  auto *out = static_cast<std::uint8_t *>(array.mutable_data());
  for (int row = 0; row < view.rows; ++row) {
    std::memcpy(out + row * rowBytes, view.ptr(row), rowBytes);
  }
  return array;
}

}  // namespace

void bindBitmapAndFrame(py::module_ &module) {
  py::class_<orvandel::Bitmap, std::shared_ptr<orvandel::Bitmap>>(
      module, "Bitmap", "Represents a grayscale or RGB bitmap")
      .def("toArray", &toArray, "Returns array representation of the bitmap")
      .def("getWidth", &orvandel::Bitmap::getWidth, "``int`` bitmap width")
      .def("getHeight", &orvandel::Bitmap::getHeight, "``int`` bitmap height")
      .def("getColorFormat", &orvandel::Bitmap::getColorFormat, ":class:`.ColorFormat`");

  py::class_<orvandel::Frame, std::shared_ptr<orvandel::Frame>>(module, "Frame",
                                                                "A camera frame with a pose")
      .def_readonly("index", &orvandel::Frame::index, "Camera index")
      .def_readonly("cameraPose", &orvandel::Frame::cameraPose,
                    ":class:`.CameraPose` corresponding this camera")
      .def_readonly("image", &orvandel::Frame::image,
                    ":class:`.Bitmap` that will contain bitmap image if it's available");
}

}  // namespace python
