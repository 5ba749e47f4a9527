// The recorder's streams through the real ffmpeg: what it writes must read
// back with ffmpeg, losslessly where the stream is lossless.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder/recording_test_helpers.h"
#include "recorder/video_recorder.h"
#include "testing/temporary_directory.h"
#include "util/process_utils.h"

namespace recorder {
namespace {

using orvandel::ColorFormat;
using testing_support::TemporaryDirectory;

// Six frames per stream; the colour test expects ffprobe to count exactly this many in each file.
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kFrames = 6;

class VideoEncodingTest : public ::testing::Test {
 protected:
  // Every test runs the real ffmpeg, so without it the tests fail instead of passing with nothing
  // checked.
  void SetUp() override { ASSERT_TRUE(util::commandExists("ffmpeg")); }
};

// Depth streams get ffv1 even though libx264 arguments are given, so decoding must return the
// exact bytes. Stream 0 is 8-bit gray at 160*120 bytes a frame, and stream 1 is GRAY16 at twice
// that.
TEST_F(VideoEncodingTest, LosslessGrayAndSixteenBitDepthDecodeByteForByte) {
  TemporaryDirectory tmp;
  std::vector<std::uint8_t> gray, deep;
  {
    auto recorder = VideoRecorder::create(tmp.path(), "libx264 -crf 15", "mkv", false);
    for (int i = 0; i < kFrames; ++i) {
      // Each frame and each stream gets its own seed, so a swapped or repeated frame shows up in
      // the comparison.
      const auto g = test::patternPixels(kWidth * kHeight, i);
      const auto d = test::patternPixels(kWidth * kHeight * 2, 100 + i);
      ASSERT_TRUE(recorder->recordDepth(kWidth, kHeight, g.data(), ColorFormat::GRAY, 0, 30));
      ASSERT_TRUE(recorder->recordDepth(kWidth, kHeight, d.data(), ColorFormat::GRAY16, 1, 30));
      gray.insert(gray.end(), g.begin(), g.end());
      deep.insert(deep.end(), d.begin(), d.end());
    }
  }
  // Destroying the recorder waited for the encoders: the files are complete.
  EXPECT_EQ(test::probeVideo(tmp.file("data.mkv"))["codec_name"], "ffv1");
  // gray16le shows that the 16-bit samples were passed in memory order.
  EXPECT_EQ(test::probeVideo(tmp.file("data2.mkv"))["pix_fmt"], "gray16le");
  EXPECT_EQ(test::decodeVideo(tmp.file("data.mkv"), "gray"), gray);
  EXPECT_EQ(test::decodeVideo(tmp.file("data2.mkv"), "gray16le"), deep);
}

// Colour streams use the given libx264 arguments. Stereo with a null right eye writes only stream
// 0, and the RGBA frame goes to stream 1, data2.mkv.
TEST_F(VideoEncodingTest, ColourImagesBecomeH264InYuv420) {
  TemporaryDirectory tmp;
  {
    auto recorder = VideoRecorder::create(tmp.path(), "libx264 -crf 15", "mkv", false);
    for (int i = 0; i < kFrames; ++i) {
      const auto rgb = test::patternPixels(kWidth * kHeight * 3, i);
      const auto rgba = test::patternPixels(kWidth * kHeight * 4, i);
      ASSERT_TRUE(
          recorder->recordStereo(kWidth, kHeight, rgb.data(), nullptr, ColorFormat::RGB, 29.97));
      ASSERT_TRUE(recorder->recordFrame(kWidth, kHeight, rgba.data(), ColorFormat::RGBA, false,
                                        29.97, 1, 0));
    }
  }
  // Both files must have the full size and all six frames.
  for (const char *name : {"data.mkv", "data2.mkv"}) {
    auto probe = test::probeVideo(tmp.file(name));
    EXPECT_EQ(probe["codec_name"], "h264") << name;
    EXPECT_EQ(probe["pix_fmt"], "yuv420p") << name;
    EXPECT_EQ(probe["width"], std::to_string(kWidth)) << name;
    EXPECT_EQ(probe["height"], std::to_string(kHeight)) << name;
    EXPECT_EQ(probe["nb_read_frames"], std::to_string(kFrames)) << name;
  }
}

TEST_F(VideoEncodingTest, ChannelOrderSurvivesWithAndWithoutAStride) {
  // With "ffv1" as the encoder arguments the colour streams are lossless too,
  // so the decoded bytes show whether ffmpeg was told the true byte order.
  TemporaryDirectory tmp;
  // Rows are 16 bytes longer than the packed 640, so the padding has to be skipped for the decoded
  // frame to match.
  const int stride = kWidth * 4 + 16;
  std::vector<std::uint8_t> rgbaRows, bgrPixels;
  {
    auto recorder = VideoRecorder::create(tmp.path(), "ffv1", "mkv", false);
    for (int i = 0; i < 2; ++i) {
      const auto strided = test::patternPixels(stride * kHeight, i);
      const auto bgra = test::patternPixels(kWidth * kHeight * 4, 50 + i);
      // Anything written to stderr while the strided frame is recorded is captured and dropped.
      testing::internal::CaptureStderr();
      ASSERT_TRUE(recorder->recordFrame(kWidth, kHeight, strided.data(), ColorFormat::RGBA, false,
                                        30, 0, stride));
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(
          recorder->recordFrame(kWidth, kHeight, bgra.data(), ColorFormat::BGRA, false, 30, 1, 0));
      // Expected bytes are only the first kWidth*4 bytes of each padded row.
      for (int row = 0; row < kHeight; ++row) {
        rgbaRows.insert(rgbaRows.end(), strided.begin() + row * stride,
                        strided.begin() + row * stride + kWidth * 4);
      }
      // BGRA is decoded as bgr24, so the expected bytes drop every fourth byte, the alpha, and
      // keep the rest in their original order.
      for (int pixel = 0; pixel < kWidth * kHeight; ++pixel) {
        bgrPixels.insert(bgrPixels.end(), bgra.begin() + pixel * 4, bgra.begin() + pixel * 4 + 3);
      }
    }
  }
  EXPECT_EQ(test::decodeVideo(tmp.file("data.mkv"), "rgba"), rgbaRows);
  EXPECT_EQ(test::decodeVideo(tmp.file("data2.mkv"), "bgr24"), bgrPixels);
}

}  // namespace
}  // namespace recorder
