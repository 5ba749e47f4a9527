/*
 * Checks util::Bitmap against per-format and per-type expectation tables, its throwing and fatal
 * refusals of unsupported input, and how it shares or copies pixel memory. Bitmaps come either
 * from the orvandel factory, which throws on a bad format, or from util's own factories, which end
 * the process with an "Orvandel ERROR: " message instead. Reference bitmaps over caller memory and
 * over OpenCV sub-matrices are checked for stride handling, so that reads and asOpenCV views land
 * on the right rows.
 */
#include "util/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace util {
namespace {

using orvandel::ColorFormat;
using DataType = Bitmap::DataType;

struct FormatRow {
  ColorFormat format;
  int channels;
  DataType dataType;
  int bytesPerElement;
  ColorFormat reported;  // channel order is not stored
};

// The BGR and BGRA rows expect RGB and RGBA back from getColorFormat.
const FormatRow kFormats[] = {
    {ColorFormat::GRAY, 1, DataType::UINT8, 1, ColorFormat::GRAY},
    {ColorFormat::RGB, 3, DataType::UINT8, 1, ColorFormat::RGB},
    {ColorFormat::RGBA, 4, DataType::UINT8, 1, ColorFormat::RGBA},
    {ColorFormat::BGR, 3, DataType::UINT8, 1, ColorFormat::RGB},
    {ColorFormat::BGRA, 4, DataType::UINT8, 1, ColorFormat::RGBA},
    {ColorFormat::GRAY16, 1, DataType::UINT16, 2, ColorFormat::GRAY16},
    {ColorFormat::FLOAT32, 1, DataType::FLOAT32, 4, ColorFormat::FLOAT32},
};

// The public factory must hand back a util::Bitmap, as the asserted non-null cast shows.
// createFilled must zero every element, counted after reshape(1) because countNonZero takes only
// single-channel matrices.
TEST(Bitmap, ColorFormatTable) {
  for (const FormatRow &row : kFormats) {
    SCOPED_TRACE(static_cast<int>(row.format));
    auto created = orvandel::Bitmap::create(640, 480, row.format);
    auto *bitmap = dynamic_cast<Bitmap *>(created.get());
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->getWidth(), 640);
    EXPECT_EQ(bitmap->getHeight(), 480);
    EXPECT_EQ(bitmap->getChannels(), row.channels);
    EXPECT_EQ(bitmap->getDataType(), row.dataType);
    EXPECT_EQ(bitmap->getBytesPerElement(), row.bytesPerElement);
    EXPECT_EQ(bitmap->getColorFormat(), row.reported);

    auto filled = Bitmap::createFilled(5, 3, row.format);
    EXPECT_EQ(filled->getChannels(), row.channels);
    EXPECT_EQ(filled->getDataType(), row.dataType);
    EXPECT_EQ(cv::countNonZero(filled->getMat().reshape(1)), 0);
  }
}

// Pins each DataType to its numeric code, its OpenCV depth and its element size. A 3x2 bitmap with
// 3 channels holds 6 pixels of 3 elements each, hence the 18 checked below.
TEST(Bitmap, DataTypeTable) {
  const struct {
    DataType type;
    int code;
    int depth;
    int bytes;
  } rows[] = {{DataType::FLOAT32, 1, CV_32F, 4}, {DataType::UINT8, 2, CV_8U, 1},
              {DataType::INT8, 3, CV_8S, 1},     {DataType::UINT16, 4, CV_16U, 2},
              {DataType::INT16, 5, CV_16S, 2},   {DataType::INT32, 6, CV_32S, 4}};
  for (const auto &row : rows) {
    EXPECT_EQ(static_cast<int>(row.type), row.code);
    auto bitmap = Bitmap::createFilledWithType(3, 2, 3, row.type);
    EXPECT_EQ(bitmap->getMat().depth(), row.depth);
    EXPECT_EQ(bitmap->getDataType(), row.type);
    EXPECT_EQ(bitmap->getBytesPerElement(), row.bytes);
    EXPECT_EQ(bitmap->getMat().total() * bitmap->getChannels(), 18u);
    EXPECT_EQ(cv::countNonZero(bitmap->getMat().reshape(1)), 0);
    auto like = Bitmap::createLike(bitmap->getMat());
    EXPECT_EQ(like->getMat().type(), bitmap->getMat().type());
    EXPECT_EQ(like->getWidth(), 3);
    EXPECT_EQ(like->getHeight(), 2);
  }
}

// util factories die with "Orvandel ERROR: " followed by the reason, while the public create
// throws std::invalid_argument with the bare reason.
TEST(BitmapDeathTest, RefusesUnsupportedFormatsAndTypes) {
  EXPECT_THROW(orvandel::Bitmap::create(4, 4, ColorFormat::NONE), std::invalid_argument);
  try {
    orvandel::Bitmap::create(4, 4, ColorFormat::RGBA_ALT);
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "unsupported colorFormat");
  }
  EXPECT_DEATH(Bitmap::createFilled(4, 4, ColorFormat::NONE),
               "Orvandel ERROR: unsupported colorFormat\n");
  EXPECT_DEATH(Bitmap::createFilled(4, 4, ColorFormat::RGBA_ALT), "unsupported colorFormat");
  // 7 lies above the highest code in the DataType table (6), and 0 lies below the lowest (1).
  EXPECT_DEATH(Bitmap::createWithType(4, 4, 1, static_cast<DataType>(7)), "Unsupported datatype");
  EXPECT_DEATH(bytesPerElement(static_cast<DataType>(0)), "Invalid data type");
  // No DataType maps to CV_64F, yet wrapping such a matrix as a reference succeeds; only the type
  // and format queries die.
  cv::Mat doubles(2, 2, CV_64F);
  auto reference = Bitmap::createReference(doubles);
  EXPECT_DEATH(reference->getDataType(), "Unsupported datatype");
  EXPECT_DEATH(reference->getColorFormat(), "unsupported image type");
  // Two channels match no color format, so getColorFormat dies even though the element type is
  // supported.
  auto twoChannels = Bitmap::createWithType(2, 2, 2, DataType::UINT8);
  EXPECT_DEATH(twoChannels->getColorFormat(), "unsupported image type");
  auto empty = Bitmap::createEmpty();
  EXPECT_DEATH(empty->getData(), "x:[0-9]+");
}

// Empty bitmaps report 0x0. clone copies the pixels, so writing 9 into the copy leaves the
// original at 0, and clearing the original leaves the copy's 9 intact.
TEST(Bitmap, EmptyClearAndClone) {
  auto empty = Bitmap::createEmpty();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->getWidth(), 0);
  EXPECT_EQ(empty->getHeight(), 0);

  auto bitmap = Bitmap::createFilled(4, 3, ColorFormat::GRAY);
  EXPECT_FALSE(bitmap->empty());
  auto copy = bitmap->clone();
  copy->getData()[0] = 9;
  EXPECT_EQ(bitmap->getData()[0], 0);  // deep copy
  bitmap->clear();
  EXPECT_TRUE(bitmap->empty());
  EXPECT_EQ(copy->getData()[0], 9);
}

// Caller memory with packed rows and with eight bytes of padding per row.
TEST(Bitmap, ReferenceOverCallerMemoryWithAndWithoutStride) {
  constexpr int width = 5, height = 3;
  for (const int padding : {0, 8}) {
    SCOPED_TRACE(padding);
    // GRAY16 takes two bytes per pixel, so rows are 10 bytes when packed and 18 with padding.
    const int stride = width * 2 + padding;
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(stride) * height, 0xEE);
    // memcpy stores the value at byte offset y*stride + 2x in host byte order, with no unaligned
    // 16-bit store.
    const auto put = [&](int x, int y, std::uint16_t value) {
      std::memcpy(&memory[y * stride + 2 * x], &value, 2);
    };
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) put(x, y, static_cast<std::uint16_t>(1000 * y + x));
    // Without padding a stride of 0 is passed; the step check below shows that the bitmap then
    // uses packed rows of width*2 bytes.
    auto bitmap = Bitmap::createReferenceWithFormat(width, height, ColorFormat::GRAY16,
                                                    memory.data(), padding == 0 ? 0 : stride);
    EXPECT_EQ(bitmap->getData(), memory.data());  // no copy
    EXPECT_EQ(bitmap->getMat().step[0], static_cast<std::size_t>(stride));
    EXPECT_EQ(bitmap->getPixelU16(4, 2, 0), 2004.0f);
    EXPECT_EQ(bitmap->getMat().at<std::uint16_t>(2, 4), 2004);
    put(3, 1, 65535);  // later changes by the caller show through
    EXPECT_EQ(bitmap->getPixelU16(3, 1, 0), 65535.0f);
    EXPECT_EQ(bitmap->getMat().at<std::uint16_t>(1, 3), 65535);
    // With 1 as the third argument, a read outside the image yields 0 instead of dying; with 0 or
    // 2 the same kind of read is fatal, as OutsideReadIsFatalUnlessAsked shows.
    EXPECT_EQ(bitmap->getPixelU16(-1, 0, 1), 0.0f);
    EXPECT_EQ(bitmap->getPixelU16(width, 0, 1), 0.0f);
    EXPECT_TRUE(bitmap->contains(width - 1, height - 1));
    EXPECT_FALSE(bitmap->contains(width, 0));
    EXPECT_FALSE(bitmap->contains(0, -1));

    // The view of the public interface follows the same stride.
    cv::Mat view = bitmap->asOpenCV(false);
    EXPECT_EQ(view.type(), CV_16UC1);
    EXPECT_EQ(view.data, memory.data());
    EXPECT_EQ(view.at<std::uint16_t>(2, 4), 2004);

    // A clone of a padded reference is repacked: the step shrinks from 18 to 10 bytes while every
    // value keeps its position.
    auto clone = bitmap->clone();
    EXPECT_TRUE(clone->getMat().isContinuous());
    EXPECT_EQ(clone->getMat().step[0], static_cast<std::size_t>(width * 2));
    EXPECT_EQ(clone->getPixelU16(4, 2, 0), 2004.0f);
  }
}

TEST(BitmapDeathTest, OutsideReadIsFatalUnlessAsked) {
  auto bitmap = Bitmap::createFilled(4, 4, ColorFormat::GRAY16);
  EXPECT_DEATH(bitmap->getPixelU16(4, 0, 0), "Orvandel ERROR: Out of bounds!\n");
  EXPECT_DEATH(bitmap->getPixelU16(0, -1, 2), "Out of bounds!");
}

// asOpenCV(false) wraps the bitmap's own pixels; asOpenCV(true) on RGB and RGBA returns a separate
// BGR or BGRA copy.
TEST(Bitmap, AsOpenCvWithAndWithoutConversion) {
  auto created = orvandel::Bitmap::create(3, 2, ColorFormat::RGB);
  std::uint8_t *data = created->getData();
  for (int i = 0; i < 18; ++i) data[i] = static_cast<std::uint8_t>(i + 1);

  cv::Mat shared = created->asOpenCV(false);
  EXPECT_EQ(shared.type(), CV_8UC3);
  EXPECT_EQ(shared.data, data);
  shared.at<cv::Vec3b>(0, 0)[0] = 99;
  EXPECT_EQ(data[0], 99);  // shares the pixels

  cv::Mat converted = created->asOpenCV(true);
  EXPECT_NE(converted.data, data);
  // After the write above, pixel (0, 0) holds (99, 2, 3), and the copy swaps the outer channels to
  // (3, 2, 99). The last pixel's bytes 16, 17, 18 become (18, 17, 16).
  EXPECT_EQ(converted.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 99));  // red and blue swapped
  EXPECT_EQ(converted.at<cv::Vec3b>(1, 2), cv::Vec3b(18, 17, 16));
  converted.at<cv::Vec3b>(0, 0)[1] = 0;
  EXPECT_EQ(data[1], 2);  // the copy is independent

  auto rgba = orvandel::Bitmap::create(2, 2, ColorFormat::RGBA);
  // All 16 bytes become 7, then the first pixel's red byte becomes 200. In the BGRA copy, 200
  // moves to the third place while alpha stays last.
  std::memcpy(rgba->getData(), std::vector<std::uint8_t>(16, 7).data(), 16);
  rgba->getData()[0] = 200;
  cv::Mat bgra = rgba->asOpenCV(true);
  EXPECT_EQ(bgra.type(), CV_8UC4);
  EXPECT_EQ(bgra.at<cv::Vec4b>(0, 0), cv::Vec4b(7, 7, 200, 7));

  // Formats without a channel order to convert give the shared view either way.
  for (const ColorFormat format : {ColorFormat::GRAY, ColorFormat::GRAY16, ColorFormat::FLOAT32}) {
    auto bitmap = orvandel::Bitmap::create(4, 3, format);
    for (const bool convert : {false, true}) {
      cv::Mat view = bitmap->asOpenCV(convert);
      EXPECT_EQ(view.data, bitmap->getData());
      EXPECT_EQ(view.rows, 3);
      EXPECT_EQ(view.cols, 4);
      EXPECT_EQ(view.channels(), 1);
    }
  }
  EXPECT_EQ(orvandel::Bitmap::create(4, 3, ColorFormat::GRAY16)->asOpenCV(false).type(), CV_16UC1);
  EXPECT_EQ(orvandel::Bitmap::create(4, 3, ColorFormat::FLOAT32)->asOpenCV(true).type(), CV_32FC1);
}

// A sub-matrix has padded rows; converting it must not shear the image.
TEST(Bitmap, AsOpenCvOfASubMatrixKeepsItsRows) {
  // Pixel (x, y) of the whole matrix holds (x, y, 50), so each value names its own source
  // position.
  cv::Mat whole(6, 8, CV_8UC3);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      whole.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x), static_cast<uchar>(y), 50);
  // The 4x3 window starts at column 2, row 1. Its rows keep the parent's 24-byte step rather than
  // a packed 12.
  cv::Mat roi = whole(cv::Rect(2, 1, 4, 3));
  auto bitmap = orvandel::Bitmap::createReference(roi);
  EXPECT_EQ(bitmap->getWidth(), 4);
  EXPECT_EQ(bitmap->getHeight(), 3);
  cv::Mat view = bitmap->asOpenCV(false);
  // Row 2, column 3 of the window is row 3, column 5 of the whole matrix, hence (5, 3, 50); the
  // converted copy holds (50, 3, 5).
  EXPECT_EQ(view.at<cv::Vec3b>(2, 3), cv::Vec3b(5, 3, 50));
  cv::Mat converted = bitmap->asOpenCV(true);
  EXPECT_EQ(converted.at<cv::Vec3b>(2, 3), cv::Vec3b(50, 3, 5));
  // The bitmap keeps the owned buffer alive after the matrices go.
  const cv::Vec3b expected = roi.at<cv::Vec3b>(0, 0);
  // Releasing both matrix handles leaves the bitmap's reference as the only one to the
  // reference-counted buffer, so the read below still finds the original pixel.
  whole.release();
  roi.release();
  EXPECT_EQ(bitmap->asOpenCV(false).at<cv::Vec3b>(0, 0), expected);
}

}  // namespace
}  // namespace util
