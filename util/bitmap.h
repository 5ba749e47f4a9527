#ifndef ORVANDEL_UTIL_BITMAP_H_
#define ORVANDEL_UTIL_BITMAP_H_

// The engine's internal view of a bitmap: the public orvandel::Bitmap plus the
// sample type, the OpenCV matrix that holds the pixels, and factories that
// allocate, zero-fill or refer to caller memory.
//
// The single implementation holds one cv::Mat. A bitmap either owns its pixels
// (reference-counted by OpenCV, so bitmaps made from one matrix share one
// buffer) or refers to memory it does not own, which the caller keeps alive.
// Rows may be padded (made over caller memory with a stride, or from a
// sub-matrix).

#include <memory>
#include <opencv2/core.hpp>

#include "orvandel/bitmap.h"

namespace util {

class Bitmap : public orvandel::Bitmap {
 public:
  // Sample types; the values are stored in recordings and must not change.
  enum class DataType : int {
    FLOAT32 = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    INT32 = 6,
  };

  // Replaces the matrix by an empty one, releasing the buffer or reference.
  virtual void clear() = 0;
  // True when there is no data or no element.
  virtual bool empty() const = 0;
  // A deep copy with packed rows.
  virtual std::unique_ptr<Bitmap> clone() const = 0;
  virtual int getChannels() const = 0;
  virtual DataType getDataType() const = 0;
  // The matrix itself, so that OpenCV operations work on the bitmap in place.
  virtual const cv::Mat &getMat() const = 0;
  virtual cv::Mat &getMat() = 0;
  // 0 <= x < width and 0 <= y < height.
  virtual bool contains(int x, int y) const = 0;
  // The unsigned 16-bit sample at column x, row y, as float (meant for GRAY16
  // depth images). Outside the bitmap: 0 when outsideMode is 1, otherwise a
  // fatal error.
  virtual float getPixelU16(int x, int y, int outsideMode) const = 0;

  // Bytes per sample of getDataType().
  int getBytesPerElement() const;

  // Newly allocated, contents undefined.
  static std::unique_ptr<Bitmap> createWithType(int width, int height, int channels,
                                                DataType dataType);
  // Newly allocated, every sample 0.
  static std::unique_ptr<Bitmap> createFilledWithType(int width, int height, int channels,
                                                      DataType dataType);
  static std::unique_ptr<Bitmap> createFilled(int width, int height,
                                              orvandel::ColorFormat colorFormat);
  // Width and height 0.
  static std::unique_ptr<Bitmap> createEmpty();
  // The matrix's size, channel count and sample type; nothing copied.
  static std::unique_ptr<Bitmap> createLike(const cv::Mat &mat);
  // Over the caller's memory, no copy. A row stride of 0 or less means packed rows.
  static std::unique_ptr<Bitmap> createReference(int width, int height, int channels,
                                                 DataType dataType, void *data, int rowStride);
  static std::unique_ptr<Bitmap> createReferenceWithFormat(int width, int height,
                                                           orvandel::ColorFormat colorFormat,
                                                           void *data, int rowStride);
  // Shares the matrix's pixels (see orvandel::Bitmap::createReference).
  static std::unique_ptr<Bitmap> createReference(cv::Mat &mat);
};

// Bytes per sample: 4 for FLOAT32 and INT32, 1 for UINT8 and INT8, 2 for
// UINT16 and INT16; anything else is the fatal error "Invalid data type".
int bytesPerElement(Bitmap::DataType dataType);

// The OpenCV depth of a sample type; codes outside 1..6 are the fatal error
// "Unsupported datatype".
int openCvDepth(Bitmap::DataType dataType);

// Channel count and sample type of a colour format: GRAY 1, RGB and BGR 3,
// RGBA and BGRA 4 channels of UINT8, GRAY16 one UINT16, FLOAT32 one FLOAT32.
// Returns false for NONE, RGBA_ALT and unknown values.
bool colorFormatLayout(orvandel::ColorFormat colorFormat, int &channels,
                       Bitmap::DataType &dataType);

}  // namespace util

#endif  // ORVANDEL_UTIL_BITMAP_H_
