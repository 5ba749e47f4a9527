/*
 * Implements the engine's bitmap over one OpenCV matrix: BitmapImpl wraps the cv::Mat and answers
 * size, format, type and pixel queries from it. colorFormatLayout turns a colour format into a
 * channel count and sample type, and openCvDepth turns a sample type into an OpenCV depth;
 * together they give the matrix type the factories build. Internal factories stop with a fatal
 * error on an unsupported format, while the host-facing orvandel::Bitmap::create throws instead.
 * asOpenCV goes the other way, wrapping any bitmap's pixels in a matrix and, when asked,
 * reordering RGB channels to OpenCV's BGR.
 */
#include "util/bitmap.h"

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "util/logging.h"

namespace util {
namespace {

class BitmapImpl : public Bitmap {
 public:
  explicit BitmapImpl(cv::Mat mat) : mat(std::move(mat)) {}

  int getWidth() const override { return mat.cols; }
  int getHeight() const override { return mat.rows; }

  // The matrix keeps no channel order, so 8-bit three- and four-channel bitmaps report RGB and
  // RGBA even when made as BGR or BGRA; a float matrix reports FLOAT32 whatever its channel count,
  // and every other combination is a fatal error.
  orvandel::ColorFormat getColorFormat() const override {
    const int channels = mat.channels();
    switch (mat.depth()) {
      case CV_8U:
        if (channels == 1) return orvandel::ColorFormat::GRAY;
        if (channels == 3) return orvandel::ColorFormat::RGB;
        if (channels == 4) return orvandel::ColorFormat::RGBA;
        break;
      case CV_16U:
        if (channels == 1) return orvandel::ColorFormat::GRAY16;
        break;
      case CV_32F:
        return orvandel::ColorFormat::FLOAT32;
    }
    fatal("unsupported image type");
  }

  // Points at the first row only; rows may be padded, so callers walking the pixels need the
  // matrix's step rather than width times pixel size.
  const std::uint8_t *getData() const override {
    ORVANDEL_CHECK(!empty());
    return mat.ptr<std::uint8_t>(0);
  }

  std::uint8_t *getData() override {
    ORVANDEL_CHECK(!empty());
    return mat.ptr<std::uint8_t>(0);
  }

  void clear() override { mat = cv::Mat(); }
  bool empty() const override { return mat.data == nullptr || mat.empty(); }
  std::unique_ptr<Bitmap> clone() const override {
    return std::make_unique<BitmapImpl>(mat.clone());
  }
  int getChannels() const override { return mat.channels(); }

  DataType getDataType() const override {
    switch (mat.depth()) {
      case CV_8U:
        return DataType::UINT8;
      case CV_8S:
        return DataType::INT8;
      case CV_16U:
        return DataType::UINT16;
      case CV_16S:
        return DataType::INT16;
      case CV_32S:
        return DataType::INT32;
      case CV_32F:
        return DataType::FLOAT32;
    }
    fatal("Unsupported datatype");
  }

  const cv::Mat &getMat() const override { return mat; }
  cv::Mat &getMat() override { return mat; }

  bool contains(int x, int y) const override {
    return x >= 0 && y >= 0 && x < mat.cols && y < mat.rows;
  }

  // Reading through memcpy makes no assumption that the row is aligned for uint16_t; the value
  // only has meaning for 16-bit samples.
  float getPixelU16(int x, int y, int outsideMode) const override {
    if (!contains(x, y)) {
      // Any outsideMode other than 1 makes an out-of-range read a fatal error.
      if (outsideMode == 1) return 0.0f;
      fatal("Out of bounds!");
    }
    // The matrix's own row stride; two bytes at column x whatever the type.
    const std::uint8_t *row = mat.data + static_cast<std::size_t>(y) * mat.step[0];
    std::uint16_t value;
    std::memcpy(&value, row + 2 * static_cast<std::size_t>(x), sizeof(value));
    return static_cast<float>(value);
  }

 private:
  cv::Mat mat;
};

// Combines depth and channel count, e.g. UINT8 with 3 channels gives CV_8UC3.
int matType(int channels, Bitmap::DataType dataType) {
  return CV_MAKETYPE(openCvDepth(dataType), channels);
}

}  // namespace

int bytesPerElement(Bitmap::DataType dataType) {
  switch (dataType) {
    case Bitmap::DataType::FLOAT32:
    case Bitmap::DataType::INT32:
      return 4;
    case Bitmap::DataType::UINT8:
    case Bitmap::DataType::INT8:
      return 1;
    case Bitmap::DataType::UINT16:
    case Bitmap::DataType::INT16:
      return 2;
  }
  // Reached only for a value that matches no enumerator.
  fatal("Invalid data type");
}

int openCvDepth(Bitmap::DataType dataType) {
  switch (dataType) {
    case Bitmap::DataType::FLOAT32:
      return CV_32F;
    case Bitmap::DataType::UINT8:
      return CV_8U;
    case Bitmap::DataType::INT8:
      return CV_8S;
    case Bitmap::DataType::UINT16:
      return CV_16U;
    case Bitmap::DataType::INT16:
      return CV_16S;
    case Bitmap::DataType::INT32:
      return CV_32S;
  }
  fatal("Unsupported datatype");
}

// dataType is set to UINT8 before the switch, so on a false return it holds UINT8 while channels
// is left as the caller passed it.
bool colorFormatLayout(orvandel::ColorFormat colorFormat, int &channels,
                       Bitmap::DataType &dataType) {
  dataType = Bitmap::DataType::UINT8;
  switch (colorFormat) {
    case orvandel::ColorFormat::GRAY:
      channels = 1;
      return true;
    case orvandel::ColorFormat::RGB:
    case orvandel::ColorFormat::BGR:
      channels = 3;
      return true;
    case orvandel::ColorFormat::RGBA:
    case orvandel::ColorFormat::BGRA:
      channels = 4;
      return true;
    case orvandel::ColorFormat::GRAY16:
      channels = 1;
      dataType = Bitmap::DataType::UINT16;
      return true;
    case orvandel::ColorFormat::FLOAT32:
      channels = 1;
      dataType = Bitmap::DataType::FLOAT32;
      return true;
    default:
      return false;
  }
}

namespace {

// Internal callers get a fatal error in place of a false result.
void internalLayout(orvandel::ColorFormat colorFormat, int &channels, Bitmap::DataType &dataType) {
  if (!colorFormatLayout(colorFormat, channels, dataType)) fatal("unsupported colorFormat");
}

}  // namespace

int Bitmap::getBytesPerElement() const { return bytesPerElement(getDataType()); }

std::unique_ptr<Bitmap> Bitmap::createWithType(int width, int height, int channels,
                                               DataType dataType) {
  return std::make_unique<BitmapImpl>(cv::Mat(height, width, matType(channels, dataType)));
}

std::unique_ptr<Bitmap> Bitmap::createFilledWithType(int width, int height, int channels,
                                                     DataType dataType) {
  return std::make_unique<BitmapImpl>(
      cv::Mat(height, width, matType(channels, dataType), cv::Scalar::all(0)));
}

std::unique_ptr<Bitmap> Bitmap::createFilled(int width, int height,
                                             orvandel::ColorFormat colorFormat) {
  int channels;
  DataType dataType;
  internalLayout(colorFormat, channels, dataType);
  return createFilledWithType(width, height, channels, dataType);
}

std::unique_ptr<Bitmap> Bitmap::createEmpty() { return std::make_unique<BitmapImpl>(cv::Mat()); }

std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat &mat) {
  // Allocates a new buffer of the same shape and type; the source pixels are not copied, so the
  // contents are undefined.
  return std::make_unique<BitmapImpl>(cv::Mat(mat.rows, mat.cols, mat.type()));
}

std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height, int channels,
                                                DataType dataType, void *data, int rowStride) {
  // AUTO_STEP makes OpenCV assume packed rows, e.g. 640 RGB pixels give a step of 1920 bytes; a
  // positive rowStride is used as given.
  std::size_t step = cv::Mat::AUTO_STEP;
  if (rowStride > 0) step = static_cast<std::size_t>(rowStride);
  return std::make_unique<BitmapImpl>(
      cv::Mat(height, width, matType(channels, dataType), data, step));
}

std::unique_ptr<Bitmap> Bitmap::createReferenceWithFormat(int width, int height,
                                                          orvandel::ColorFormat colorFormat,
                                                          void *data, int rowStride) {
  int channels;
  DataType dataType;
  internalLayout(colorFormat, channels, dataType);
  return createReference(width, height, channels, dataType, data, rowStride);
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &mat) {
  // Copying the header raises the buffer's reference count when it owns one.
  return std::make_unique<BitmapImpl>(mat);
}

}  // namespace util

namespace orvandel {

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
  int channels;
  util::Bitmap::DataType dataType;
  // The host's argument: refused by exception rather than by stopping the host.
  if (!util::colorFormatLayout(colorFormat, channels, dataType)) {
    throw std::invalid_argument("unsupported colorFormat");
  }
  return util::Bitmap::createWithType(width, height, channels, dataType);
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &mat) {
  return util::Bitmap::createReference(mat);
}

// With convert false, or for formats other than RGB and RGBA, the result is a header over the
// bitmap's own pixels that does not own them and is valid only while they are; with convert true,
// RGB and RGBA are copied into a new matrix in BGR or BGRA order.
cv::Mat Bitmap::asOpenCV(bool convert) {
  const ColorFormat format = getColorFormat();
  std::uint8_t *data = getData();
  // Our own bitmaps may have padded rows; a host implementation is assumed to
  // have packed ones, as nothing in the interface tells its stride.
  std::size_t step = cv::Mat::AUTO_STEP;
  if (const auto *own = dynamic_cast<const util::Bitmap *>(this)) step = own->getMat().step[0];
  // Float data is always viewed as one channel and is never converted.
  if (format == ColorFormat::FLOAT32) return cv::Mat(getHeight(), getWidth(), CV_32FC1, data, step);
  int channels;
  util::Bitmap::DataType dataType;
  if (!util::colorFormatLayout(format, channels, dataType)) util::fatal("unsupported colorFormat");
  // Only GRAY16 has 16-bit samples here; every other accepted format is 8-bit.
  const int depth = format == ColorFormat::GRAY16 ? CV_16U : CV_8U;
  cv::Mat view(getHeight(), getWidth(), CV_MAKETYPE(depth, channels), data, step);
  if (!convert) return view;
  cv::Mat converted;
  if (format == ColorFormat::RGB) {
    cv::cvtColor(view, converted, cv::COLOR_RGB2BGR);
    return converted;
  }
  if (format == ColorFormat::RGBA) {
    cv::cvtColor(view, converted, cv::COLOR_RGBA2BGRA);
    return converted;
  }
  // GRAY, BGR, BGRA and GRAY16 are returned as views even when convert is true.
  return view;
}

}  // namespace orvandel
