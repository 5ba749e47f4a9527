#include "recorder/video_recorder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "recorder/recording_test_helpers.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace recorder {
namespace {

using orvandel::ColorFormat;
using testing_support::TemporaryDirectory;

// For raw recordings the encoder arguments and extension are ignored.
std::unique_ptr<VideoRecorder> rawRecorder(const TemporaryDirectory &tmp) {
  return VideoRecorder::create(tmp.path(), "libx264 -crf 15", "mkv", true);
}

std::size_t fileSize(const std::string &path) { return util::readFile(path).size(); }

// Index 9 becomes data10, and a folder that ends in a slash is kept as given.
TEST(StreamFilePathTest, SecondStreamIsDataTwo) {
  EXPECT_EQ(streamFilePath("/rec", 0, "mkv"), "/rec/data.mkv");
  EXPECT_EQ(streamFilePath("/rec", 1, "mkv"), "/rec/data2.mkv");
  EXPECT_EQ(streamFilePath("/rec", 2, "bin"), "/rec/data3.bin");
  EXPECT_EQ(streamFilePath("rec/", 9, "mp4"), "rec//data10.mp4");
}

TEST(StreamFormatTest, FormatsOfDepthAndImageStreams) {
  struct Case {
    ColorFormat format;
    bool depth;
    std::string raw;
    std::string encoded;
    std::size_t bytes;
  };
  // An empty raw name marks a format that raw recordings reject; losslessness must equal the depth
  // flag.
  const std::vector<Case> cases = {
      {ColorFormat::GRAY, true, "gray", "gray", 1},
      {ColorFormat::GRAY16, true, "gray16le", "gray16le", 2},
      {ColorFormat::GRAY, false, "gray", "gray", 1},
      {ColorFormat::RGB, false, "rgb24", "rgb24", 3},
      {ColorFormat::RGBA, false, "rgb32", "rgba", 4},
      {ColorFormat::BGR, false, "", "bgr24", 3},
      {ColorFormat::BGRA, false, "", "bgra", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const StreamFormat encoded = streamFormat(c.format, c.depth, false);
    EXPECT_EQ(encoded.pixelFormat, c.encoded);
    EXPECT_EQ(encoded.bytesPerPixel, c.bytes);
    EXPECT_EQ(encoded.lossless, c.depth);
    if (c.raw.empty()) {
      EXPECT_THROW(streamFormat(c.format, c.depth, true), std::invalid_argument);
    } else {
      EXPECT_EQ(streamFormat(c.format, c.depth, true).pixelFormat, c.raw);
    }
  }
}

// Each message ends with the format's integer value, so the cast 42 shows as 42. GRAY16 as an
// image and RGB as depth are both refused.
TEST(StreamFormatTest, UnsupportedFormatsNameTheirValue) {
  const std::vector<std::tuple<ColorFormat, bool, bool, std::string>> cases = {
      {ColorFormat::GRAY16, false, false, "Unsupported recorder color format 7"},
      {ColorFormat::NONE, false, true, "Unsupported recorder color format 0"},
      {ColorFormat::RGBA_ALT, false, false, "Unsupported recorder color format 4"},
      {ColorFormat::FLOAT32, false, false, "Unsupported recorder color format 8"},
      {ColorFormat::BGR, false, true, "Unsupported recorder color format 5"},
      {ColorFormat::RGB, true, false, "Unsupported recorder depth format 2"},
      {static_cast<ColorFormat>(42), true, true, "Unsupported recorder depth format 42"},
  };
  for (const auto &c : cases) {
    try {
      streamFormat(std::get<0>(c), std::get<1>(c), std::get<2>(c));
      ADD_FAILURE() << "no error for " << std::get<3>(c);
    } catch (const std::invalid_argument &error) {
      EXPECT_EQ(std::string(error.what()), std::get<3>(c));
    }
  }
}

TEST(VideoRecorderTest, StreamsGoToTheirNumberedFiles) {
  const std::vector<std::uint8_t> pixels = test::patternPixels(4 * 2 * 4, 1);
  const std::uint8_t *p = pixels.data();
  {
    TemporaryDirectory tmp;
    { EXPECT_TRUE(rawRecorder(tmp)->recordStereo(4, 2, p, p, ColorFormat::GRAY, 30)); }
    // A 4x2 gray frame is 8 bytes per eye, and no data1.bin appears because index 1 maps to data2.
    EXPECT_EQ(fileSize(tmp.file("data.bin")), 8u);
    EXPECT_EQ(fileSize(tmp.file("data2.bin")), 8u);
    EXPECT_FALSE(util::fileExists(tmp.file("data1.bin")));
  }
  {
    // Depth (2 bytes a pixel, its own size) first, then the two images.
    TemporaryDirectory tmp;
    {
      EXPECT_TRUE(rawRecorder(tmp)->recordDepthWithImages(4, 2, 2, 1, p, ColorFormat::GRAY16, p, p,
                                                          ColorFormat::RGB, 30));
    }
    // A 2x1 depth frame at 2 bytes a pixel is 4 bytes; each 4x2 RGB image is 24.
    EXPECT_EQ(fileSize(tmp.file("data.bin")), 4u);
    EXPECT_EQ(fileSize(tmp.file("data2.bin")), 24u);
    EXPECT_EQ(fileSize(tmp.file("data3.bin")), 24u);
  }
  {
    // RGB-D: colour to data, depth to data2.
    TemporaryDirectory tmp;
    {
      EXPECT_TRUE(rawRecorder(tmp)->recordRgbd(4, 2, 2, 1, p, p, ColorFormat::RGB,
                                               ColorFormat::GRAY16, 30));
    }
    EXPECT_EQ(fileSize(tmp.file("data.bin")), 24u);
    EXPECT_EQ(fileSize(tmp.file("data2.bin")), 4u);
  }
  {
    TemporaryDirectory tmp;
    {
      // 2x1 gray depth frames of 2 bytes go to streams 0 and 3, and 4x2 gray images of 8 bytes to
      // the rest. image1b is null, so stream 2 is never opened and data3.bin is missing.
      EXPECT_TRUE(rawRecorder(tmp)->recordStereoDepthWithImages(
          4, 2, 2, 1, p, p, ColorFormat::GRAY, p, nullptr, p, p, ColorFormat::GRAY, 30));
    }
    for (const char *name : {"data.bin", "data4.bin"}) EXPECT_EQ(fileSize(tmp.file(name)), 2u);
    for (const char *name : {"data2.bin", "data5.bin", "data6.bin"}) {
      EXPECT_EQ(fileSize(tmp.file(name)), 8u) << name;
    }
    EXPECT_FALSE(util::fileExists(tmp.file("data3.bin")));
  }
}

// One recorder throughout, so streams opened by earlier calls must be matched by the later ones.
TEST(VideoRecorderTest, ResultsTellWhetherTheRequiredFramesWereWritten) {
  TemporaryDirectory tmp;
  auto recorder = rawRecorder(tmp);
  const std::vector<std::uint8_t> pixels(64, 9);
  const std::uint8_t *p = pixels.data();
  const ColorFormat gray = ColorFormat::GRAY;
  const ColorFormat none = ColorFormat::NONE;

  EXPECT_FALSE(recorder->recordMono(4, 2, nullptr, gray, 30));
  EXPECT_TRUE(recorder->recordStereo(4, 2, nullptr, p, gray, 30));  // right alone is enough
  EXPECT_FALSE(recorder->recordStereo(4, 2, nullptr, nullptr, gray, 30));
  EXPECT_FALSE(recorder->recordRgbd(4, 2, 4, 2, p, nullptr, gray, gray, 30));
  EXPECT_FALSE(recorder->recordRgbd(4, 2, 4, 2, nullptr, p, gray, gray, 30));
  // Without an image format only the depth counts, and it is missing.
  EXPECT_FALSE(recorder->recordDepthWithImages(4, 2, 4, 2, nullptr, gray, p, p, none, 30));
  // With an image format and nothing given, nothing is refused, so the result is true.
  EXPECT_TRUE(
      recorder->recordDepthWithImages(4, 2, 4, 2, nullptr, gray, nullptr, nullptr, gray, 30));
  EXPECT_TRUE(recorder->recordDepthWithImages(4, 2, 4, 2, p, gray, nullptr, nullptr, none, 30));
  // The first half writes its depth to stream 0, but depth2 is null, and without an image format
  // that half returns false.
  EXPECT_FALSE(
      recorder->recordStereoDepthWithImages(4, 2, 4, 2, p, nullptr, gray, p, p, p, p, none, 30));
  EXPECT_TRUE(recorder->recordStereoDepthWithImages(4, 2, 4, 2, p, p, gray, nullptr, nullptr,
                                                    nullptr, nullptr, none, 30));
  EXPECT_TRUE(recorder->recordStereoDepthWithImages(4, 2, 4, 2, nullptr, nullptr, gray, nullptr,
                                                    nullptr, nullptr, nullptr, gray, 30));
  // -1 is rejected before any conversion, while index 7 opens data8.bin.
  EXPECT_FALSE(recorder->recordDepth(4, 2, p, gray, -1, 30));
  EXPECT_TRUE(recorder->recordDepth(4, 2, p, gray, 7, 30));
}

TEST(VideoRecorderTest, AFrameOfAnotherLayoutIsRefusedAndTheStreamKeepsItsOwn) {
  TemporaryDirectory tmp;
  const std::vector<std::uint8_t> pixels = test::patternPixels(200, 2);
  const std::uint8_t *p = pixels.data();
  testing::internal::CaptureStderr();
  {
    auto recorder = rawRecorder(tmp);
    // The first frame fixes stream 0 as a 4x3 gray image with 4-byte rows.
    ASSERT_TRUE(recorder->recordFrame(4, 3, p, ColorFormat::GRAY, false, 30, 0, 0));
    // A packed stride of exactly one row is the same layout.
    EXPECT_TRUE(recorder->recordFrame(4, 3, p, ColorFormat::GRAY, false, 30, 0, 4));
    // Each of the next five frames changes one field: width, height, format, depth flag, and
    // finally a stride of 6 against 4.
    EXPECT_FALSE(recorder->recordFrame(8, 3, p, ColorFormat::GRAY, false, 30, 0, 0));
    EXPECT_FALSE(recorder->recordFrame(4, 4, p, ColorFormat::GRAY, false, 30, 0, 0));
    EXPECT_FALSE(recorder->recordFrame(4, 3, p, ColorFormat::RGB, false, 30, 0, 0));
    EXPECT_FALSE(recorder->recordFrame(4, 3, p, ColorFormat::GRAY, true, 30, 0, 0));
    EXPECT_FALSE(recorder->recordFrame(4, 3, p, ColorFormat::GRAY, false, 30, 0, 6));
    // The same layout from another buffer is accepted, so its bytes start at p+1.
    EXPECT_TRUE(recorder->recordFrame(4, 3, p + 1, ColorFormat::GRAY, false, 30, 0, 0));
    // Sizes that hold no pixels, and rows shorter than a row, open nothing.
    EXPECT_FALSE(recorder->recordFrame(0, 3, p, ColorFormat::GRAY, false, 30, 1, 0));
    EXPECT_FALSE(recorder->recordFrame(4, -1, p, ColorFormat::GRAY, false, 30, 1, 0));
    EXPECT_FALSE(recorder->recordFrame(4, 3, p, ColorFormat::RGB, false, 30, 1, 5));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // One warning for the refused layouts of stream 0.
  std::size_t count = 0;
  for (std::size_t at = err.find("must keep the layout"); at != std::string::npos;
       at = err.find("must keep the layout", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
  // Three accepted frames of 12 bytes each: p, p, then p+1.
  std::vector<std::uint8_t> expected(p, p + 12);
  expected.insert(expected.end(), p, p + 12);
  expected.insert(expected.end(), p + 1, p + 13);
  EXPECT_EQ(test::readBytes(tmp.file("data.bin")), expected);
  // The invalid frames for stream 1 were refused before the stream lookup, so no file was opened.
  EXPECT_FALSE(util::fileExists(tmp.file("data2.bin")));
}

// Each call carries an unsupported format that is checked before any write, so no stream file
// appears.
TEST(VideoRecorderTest, UnsupportedFormatsThrowBeforeAnyFrameIsWritten) {
  TemporaryDirectory tmp;
  const std::vector<std::uint8_t> pixels(64);
  const std::uint8_t *p = pixels.data();
  {
    auto recorder = rawRecorder(tmp);
    EXPECT_THROW(recorder->recordStereo(4, 2, p, p, ColorFormat::BGR, 30), std::invalid_argument);
    EXPECT_THROW(recorder->recordMono(4, 2, p, ColorFormat::GRAY16, 30), std::invalid_argument);
    EXPECT_THROW(recorder->recordDepthWithImages(4, 2, 4, 2, p, ColorFormat::GRAY, p, p,
                                                 ColorFormat::FLOAT32, 30),
                 std::invalid_argument);
    EXPECT_THROW(recorder->recordStereoDepthWithImages(4, 2, 4, 2, p, p, ColorFormat::GRAY, p, p, p,
                                                       p, ColorFormat::BGRA, 30),
                 std::invalid_argument);
    // A depth format of RGB is refused even though the image format is valid.
    EXPECT_THROW(recorder->recordRgbd(4, 2, 4, 2, p, p, ColorFormat::RGB, ColorFormat::RGB, 30),
                 std::invalid_argument);
  }
  EXPECT_FALSE(util::fileExists(tmp.file("data.bin")));
  EXPECT_FALSE(util::fileExists(tmp.file("data2.bin")));
}

TEST(VideoRecorderTest, RawSideFileTruncatesTheFrameRateAndEncoderGetsItsText) {
  // Enough for the widest frame below, 4 x 2 BGR.
  const std::vector<std::uint8_t> pixels(4 * 2 * 3);
  {
    TemporaryDirectory tmp;
    { rawRecorder(tmp)->recordMono(4, 2, pixels.data(), ColorFormat::GRAY, 29.97); }
    // The raw pipe was given the truncated rate, 29.
    EXPECT_EQ(util::readFile(tmp.file("data.bin.json")),
              "{\"fps\":29,\"height\":2,\"pixelFormat\":\"gray\",\"width\":4}\n");
  }
  {
    test::FakeFfmpeg ffmpeg;
    test::ScopedPath path(ffmpeg.path());
    TemporaryDirectory tmp;
    {
      // Stream 2 depth becomes data3.mp4 with ffv1; stream 0 BGR becomes data.mp4 with bgr24 and
      // the configured arguments.
      auto recorder = VideoRecorder::create(tmp.path(), "libx264 -crf 15", "mp4", false);
      recorder->recordDepth(4, 2, pixels.data(), ColorFormat::GRAY16, 2, 29.97);
      recorder->recordMono(4, 2, pixels.data(), ColorFormat::BGR, 29.97);
    }
    const std::vector<std::string> depth = ffmpeg.arguments("data3.mp4");
    const std::vector<std::string> image = ffmpeg.arguments("data.mp4");
    ASSERT_GT(depth.size(), 12u);
    ASSERT_GT(image.size(), 12u);
    // Encoded streams keep the rate as given, 29.97, unlike the raw side file.
    EXPECT_EQ(depth[12], "29.97");
    EXPECT_EQ(depth[8], "gray16le");
    EXPECT_EQ(depth.back(), "file:" + tmp.file("data3.mp4"));
    EXPECT_EQ(depth[depth.size() - 2], "ffv1");
    EXPECT_EQ(image[8], "bgr24");
    // The list ends with the configured encoder words and then the output, so "libx264 -crf 15"
    // puts libx264 fourth from the end.
    EXPECT_EQ(image[image.size() - 4], "libx264");
  }
}

// Extensions with spaces, punctuation, path parts or a newline are refused. Raw recordings skip
// both checks, and "mkv2" passes because it is letters and digits.
TEST(VideoRecorderTest, EncodedRecordingsNeedAPlainExtensionAndAnEncoder) {
  for (const char *extension : {"", "m kv", "mkv;rm", "../x", "mkv\n"}) {
    EXPECT_THROW(VideoRecorder::create("/tmp", "libx264", extension, false), std::invalid_argument)
        << extension;
  }
  // Whitespace-only encoder arguments are refused by checkEncoderArguments.
  EXPECT_THROW(VideoRecorder::create("/tmp", " \t", "mkv", false), std::invalid_argument);
  EXPECT_NO_THROW(VideoRecorder::create("/tmp", "", "", true));
  EXPECT_NO_THROW(VideoRecorder::create("/tmp", "ffv1", "mkv2", false));
}

}  // namespace
}  // namespace recorder
