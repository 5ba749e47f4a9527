// Video and PNG-folder inputs on real files: lossless videos written by the
// recorder and decoded by the real ffmpeg, PNG folders written by LodePNG.

#include "replay/video_input.h"

#include <gtest/gtest.h>
#include <lodepng.h>
#include <signal.h>

#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "recorder/recording_test_helpers.h"
#include "recorder/video_recorder.h"
#include "replay/frame_reader.h"
#include "replay/replay_test_helpers.h"
#include "testing/child_processes.h"
#include "testing/temporary_directory.h"
#include "util/bitmap.h"
#include "util/file_utils.h"

namespace replay {
namespace {

using orvandel::ColorFormat;
using testing_support::TemporaryDirectory;

// Frames are 16 x 12, five per video unless a test asks for more.
constexpr int kWidth = 16, kHeight = 12, kFrames = 5;

// Frames of a lossless video written by the recorder into `folder`/data.mkv.
std::vector<cv::Mat> writeVideo(const std::string &folder, ColorFormat format, bool depth = false,
                                int frames = kFrames) {
  std::vector<cv::Mat> written;
  // ffv1 in mkv is lossless, which lets the tests compare decoded pixels exactly with sameMat.
  auto recorder = recorder::VideoRecorder::create(folder, "ffv1", "mkv", false);
  // GRAY16 becomes one 16-bit channel, RGB three 8-bit channels, and any other format one 8-bit
  // channel.
  const int type = format == ColorFormat::GRAY16 ? CV_16UC1
                   : format == ColorFormat::RGB  ? CV_8UC3
                                                 : CV_8UC1;
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame(kHeight, kWidth, type);
    // Fills every byte of the frame from the pattern for frame i: elements times bytes per
    // element, 16 x 12 x 3 = 576 for RGB.
    const auto pixels = recorder::test::patternPixels(frame.total() * frame.elemSize(), i);
    std::copy(pixels.begin(), pixels.end(), frame.data);
    EXPECT_TRUE(recorder->recordFrame(kWidth, kHeight, frame.data, format, depth, 10, 0, 0));
    written.push_back(frame);
  }
  return written;
}

bool sameMat(const cv::Mat &a, const cv::Mat &b) {
  // Sizes and types are compared first because cv::norm needs them to match; an infinity norm of 0
  // means no element differs.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

VideoInputOptions optionsFor(const std::string &path) {
  VideoInputOptions options;
  options.path = path;
  return options;
}

TEST(VideoInputTest, FfmpegReaderDeliversTheRecordedPixels) {
  struct Case {
    ColorFormat format;
    bool depth;
    int colorFormat;
  };
  // Each case pairs a recorded format with the integer the reader must report for it; GRAY16 is
  // recorded with the depth flag set.
  for (const Case c : {Case{ColorFormat::GRAY, false, 1}, Case{ColorFormat::RGB, false, 2},
                       Case{ColorFormat::GRAY16, true, 7}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    TemporaryDirectory tmp;
    const std::vector<cv::Mat> written = writeVideo(tmp.path(), c.format, c.depth);
    auto reader = makeReader(optionsFor(tmp.file("data.mkv")));
    int format = 0, width = 0, height = 0;
    ASSERT_TRUE(reader->getColorFormat(format));
    EXPECT_EQ(format, c.colorFormat);
    reader->getResolution(width, height);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    if (c.format == ColorFormat::GRAY) {
      double fps = 0;
      EXPECT_TRUE(reader->getFps(fps));
      EXPECT_EQ(fps, 10.0);
    }
    for (const cv::Mat &expected : written) {
      cv::Mat frame;
      ASSERT_TRUE(reader->read(frame));
      EXPECT_TRUE(sameMat(frame, expected));
    }
    cv::Mat frame;
    // A read after the last written frame returns false, the end of the video.
    EXPECT_FALSE(reader->read(frame));
  }
}

TEST(VideoInputTest, PathsAndFiltersAreSingleArgumentsWithoutAShell) {
  TemporaryDirectory tmp;
  const std::vector<cv::Mat> written = writeVideo(tmp.path(), ColorFormat::GRAY);
  // A name that a shell, or ffmpeg's own option and protocol parsing, would
  // take apart.
  const std::string odd = tmp.file("-i \"odd\" $(touch pwned) ; name.mkv");
  // The recorder's data.mkv is renamed, so the same frames are read back through the odd name.
  ASSERT_EQ(std::rename(tmp.file("data.mkv").c_str(), odd.c_str()), 0);
  VideoInputOptions options = optionsFor(odd);
  // hflip,vflip mirrors the image and turns it upside down, as cv::flip with -1 does, so the frame
  // matches only if the filter text reaches ffmpeg whole.
  options.ffmpegFilter = "hflip,vflip";
  auto reader = makeReader(options);
  cv::Mat frame, expected;
  cv::flip(written[0], expected, -1);
  ASSERT_TRUE(reader->read(frame));
  EXPECT_TRUE(sameMat(frame, expected));
  // A shell running the command would have created pwned through $(touch pwned), in the temporary
  // folder or in the working directory.
  EXPECT_FALSE(util::fileExists(tmp.file("pwned")));
  EXPECT_FALSE(util::fileExists("pwned"));

  // Each value is its own argument, and the input path gets the file: prefix, so spaces or a
  // leading dash in the name stay part of the file name; ffprobe gets the path the same way as its
  // last argument.
  const std::vector<std::string> arguments = ffmpegDecoderArguments("/a b.mkv", "x y", "gray");
  const std::vector<std::string> expectedArguments = {
      "ffmpeg", "-i",  "file:/a b.mkv", "-f",  "rawvideo", "-vcodec", "rawvideo",
      "-vsync", "vfr", "-vf",           "x y", "-pix_fmt", "gray",    "-"};
  EXPECT_EQ(arguments, expectedArguments);
  EXPECT_EQ(ffprobeArguments("v:0", "stream=pix_fmt", "csv=s=x:p=0", "/a b.mkv").back(),
            "file:/a b.mkv");
}

TEST(VideoInputTest, ProbeTexts) {
  int width = 0, height = 0;
  // Resolutions come as WIDTHxHEIGHT text; a missing x or a zero width is refused.
  EXPECT_TRUE(parseResolution("640x400\n", width, height));
  EXPECT_EQ(width, 640);
  EXPECT_FALSE(parseResolution("640\n", width, height));
  EXPECT_FALSE(parseResolution("0x400\n", width, height));
  // Frame rates come as a fraction, 30000/1001 giving about 29.97; a plain number or 0/0 gives 0
  // with one warning each, checked word for word on stderr.
  EXPECT_DOUBLE_EQ(parseFrameRate("30000/1001\n"), 30000.0 / 1001.0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(parseFrameRate("30\n"), 0.0);
  EXPECT_EQ(parseFrameRate("0/0\n"), 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Failed to extract fps information from video. fpsText: 30\n\n"
            "Orvandel WARN: Failed to extract fps information from video. fpsText: 0/0\n\n");
}

TEST(VideoInputTest, UnreadableSourcesThrow) {
  TemporaryDirectory tmp;
  // Text in place of a video makes probing fail; the output on stderr is captured and dropped.
  test::writeText(tmp.file("data.mkv"), "not a video");
  testing::internal::CaptureStderr();
  EXPECT_THROW(makeReader(optionsFor(tmp.file("data.mkv"))), std::runtime_error);
  testing::internal::GetCapturedStderr();
  VideoInputOptions noFfmpeg = optionsFor(tmp.file("data.mkv"));
  // Without ffmpeg a video file cannot be opened at all; only PNG folders can be read.
  noFfmpeg.useFfmpeg = false;
  EXPECT_THROW(makeReader(noFfmpeg), std::runtime_error);
  // frames1 is never created, so the first image is missing and the message gives that file's full
  // path.
  VideoInputOptions folder = optionsFor(tmp.file("frames1"));
  folder.isImageFolder = true;
  try {
    makeReader(folder);
    ADD_FAILURE() << "a PNG folder without its first file was opened";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(std::string(error.what()), "No such file " + tmp.file("frames1/00000000.png"));
  }
}

TEST(VideoInputTest, QueuedInputsConvertEndAndRestart) {
  TemporaryDirectory tmp;
  const std::vector<cv::Mat> written = writeVideo(tmp.path(), ColorFormat::RGB);
  // Index 0 is passed every time because a queued input delivers in order whatever the index.
  const auto expectFrames = [&](VideoInput &input, bool gray) {
    for (const cv::Mat &frame : written) {
      cv::Mat expected = frame;
      if (gray) cv::cvtColor(frame, expected, cv::COLOR_RGB2GRAY);  // red weighted as red
      EXPECT_TRUE(sameMat(input.read(0)->getMat(), expected));
    }
  };
  // Colour, decoded on the caller's thread; the end repeats; reset restarts.
  VideoInputOptions options = optionsFor(tmp.file("data.mkv"));
  auto colour = makeVideoInput(options);
  int format = 0;
  ASSERT_TRUE(colour->getColorFormat(format));
  // 2 is the value the first test expects for RGB video, which this input delivers unconverted.
  EXPECT_EQ(format, 2);
  expectFrames(*colour, false);
  // Both reads past the end give the 0 x 0 marker, so the end repeats.
  for (int i = 0; i < 2; ++i) {
    const auto end = colour->read(0);
    EXPECT_EQ(end->getWidth(), 0);
    EXPECT_EQ(end->getHeight(), 0);
  }
  // reset starts a new reader, so all five frames come again from the first.
  colour->reset();
  expectFrames(*colour, false);

  // Grey, decoded ahead on the "videoInput" thread.
  options.convertToGray = true;
  options.prefetch = true;
  auto gray = makeVideoInput(options);
  ASSERT_TRUE(gray->getColorFormat(format));
  // Grey conversion changes the reported format to 1, the value the first test expects from grey
  // video.
  EXPECT_EQ(format, 1);
  expectFrames(*gray, true);
  // The end marker produced on the prefetch thread arrives like the one from the caller's thread.
  EXPECT_EQ(gray->read(0)->getWidth(), 0);
}

TEST(VideoInputTest, Gray16StaysSixteenBitAndResizesByNearestNeighbour) {
  TemporaryDirectory tmp;
  const std::vector<cv::Mat> written = writeVideo(tmp.path(), ColorFormat::GRAY16, true);
  VideoInputOptions options = optionsFor(tmp.file("data.mkv"));
  // Grey is asked for, yet a GRAY16 source stays 16-bit and is still reported as 7.
  options.convertToGray = true;
  auto input = makeVideoInput(options);
  // Set before the first read, so every frame is halved from 16 x 12 to 8 x 6.
  input->setOutputSize(8, 6);
  int format = 0;
  ASSERT_TRUE(input->getColorFormat(format));
  EXPECT_EQ(format, 7);
  cv::Mat expected;
  // The expected frame uses the same nearest-neighbour interpolation, so the 16-bit values must
  // match exactly.
  cv::resize(written[0], expected, cv::Size(8, 6), 0, 0, cv::INTER_NEAREST);
  EXPECT_TRUE(sameMat(input->read(0)->getMat(), expected));
}

TEST(VideoInputTest, PreloadedInputHoldsGreyFramesUpToItsLimit) {
  TemporaryDirectory tmp;
  // Twelve frames with a limit of 9: indices 0 to 9 are kept, and 10 and 11 are never stored.
  const std::vector<cv::Mat> written = writeVideo(tmp.path(), ColorFormat::RGB, false, 12);
  VideoInputOptions options = optionsFor(tmp.file("data.mkv"));
  options.preload = true;
  options.preloadLimit = 9;
  auto input = makeVideoInput(options);
  input->preload();
  int format = 0;
  ASSERT_TRUE(input->getColorFormat(format));
  // A preloaded input delivers grey even though convertToGray was left false.
  EXPECT_EQ(format, 1);
  cv::Mat expected;
  cv::cvtColor(written[9], expected, cv::COLOR_RGB2GRAY);
  EXPECT_TRUE(sameMat(input->read(9)->getMat(), expected));
  // Both reads return the same shared pointer, the one stored frame, not two copies.
  EXPECT_EQ(input->read(3), input->read(3));  // one stored frame for every reader
  // Index 10 is in the video but beyond the limit; -1 is never valid.
  EXPECT_THROW(input->read(10), std::runtime_error);
  EXPECT_THROW(input->read(-1), std::runtime_error);
}

// A decoder killed part way through its video ends the stream with an error
// naming the file, after the frames it delivered, at every later read too; a
// reset starts a new decoder. Decoded here on the caller's thread (a replay
// decodes ahead on a thread of its own; ReplayDecoderTest).
TEST(VideoInputTest, ADecoderKilledPartWayThroughIsAnErrorNotTheEnd) {
  TemporaryDirectory tmp;
  // Frames larger than a pipe holds, so that the decoder is still running.
  constexpr int kLargeWidth = 320, kLargeHeight = 240, kLargeFrames = 12;
  {
    auto recorder = recorder::VideoRecorder::create(tmp.path(), "ffv1", "mkv", false);
    for (int i = 0; i < kLargeFrames; ++i) {
      const auto pixels = recorder::test::patternPixels(kLargeWidth * kLargeHeight, i);
      ASSERT_TRUE(
          recorder->recordMono(kLargeWidth, kLargeHeight, pixels.data(), ColorFormat::GRAY, 10));
    }
  }
  const std::string path = tmp.file("data.mkv");
  auto input = makeVideoInput(optionsFor(path));
  // The first read starts the decoder, which must be running before it can be found and killed.
  EXPECT_EQ(input->read(0)->getWidth(), kLargeWidth);
  // Finds the ffmpeg child by its file:-prefixed path argument; a positive pid means it was found.
  const pid_t decoder = testing_support::waitForChildProcess("ffmpeg", "file:" + path);
  ASSERT_GT(decoder, 0);
  ASSERT_EQ(::kill(decoder, SIGKILL), 0);
  // Starts at 1 because frame 0 was read above, then counts each full-size frame before the error.
  int delivered = 1;
  std::string message;
  try {
    while (input->read(delivered)->getWidth() == kLargeWidth) ++delivered;
  } catch (const std::runtime_error &error) {
    message = error.what();
  }
  // The kill lands before the decoder has sent all twelve frames.
  EXPECT_LT(delivered, kLargeFrames);
  // The error names the path, the signal and how many frames arrived, and must match the count
  // taken here.
  EXPECT_EQ(message, "The ffmpeg decoder of " + path + " was ended by signal 9 (Killed) after " +
                         std::to_string(delivered) +
                         " frames; the rest of the video cannot be read.");
  // The stored error is thrown again at later reads, not only once.
  EXPECT_THROW(input->read(0), std::runtime_error);
  // After reset a new decoder delivers all twelve frames and then the normal 0 x 0 end.
  input->reset();
  for (int i = 0; i < kLargeFrames; ++i) EXPECT_EQ(input->read(i)->getWidth(), kLargeWidth);
  EXPECT_EQ(input->read(0)->getWidth(), 0);
}

void writePng(const std::string &path, const std::vector<unsigned char> &pixels, unsigned width,
              unsigned height, LodePNGColorType type, unsigned depth) {
  // lodepng::encode returns 0 on success; ASSERT in a void helper leaves only the helper, not the
  // test.
  ASSERT_EQ(lodepng::encode(path, pixels, width, height, type, depth), 0u);
}

TEST(VideoInputTest, PngFolders) {
  TemporaryDirectory tmp;
  const std::string folder = tmp.file("frames1");
  util::createDirectories(folder);
  // 8-bit colour PNGs (indices 0 .. 9 without 4) are delivered as grey.
  std::vector<cv::Mat> expected;
  // The grey frame for index 4 is still stored, so expected[i] lines up with i though no file is
  // written for it.
  for (int i = 0; i < 10; ++i) {
    const auto rgb = recorder::test::patternPixels(kWidth * kHeight * 3, i);
    cv::Mat gray;
    cv::cvtColor(cv::Mat(kHeight, kWidth, CV_8UC3, const_cast<std::uint8_t *>(rgb.data())), gray,
                 cv::COLOR_RGB2GRAY);
    expected.push_back(gray);
    if (i == 4) continue;
    char name[32];
    // File names are eight-digit zero-padded indices, 00000000.png for the first.
    std::snprintf(name, sizeof(name), "/%08d.png", i);
    writePng(folder + name, rgb, kWidth, kHeight, LCT_RGB, 8);
  }
  VideoInputOptions options = optionsFor(folder);
  options.isImageFolder = true;
  // A PNG folder is read without ffmpeg.
  options.useFfmpeg = false;
  auto reader = makeReader(options);
  int format = 0;
  ASSERT_TRUE(reader->getColorFormat(format));
  EXPECT_EQ(format, 1);
  double fps = 0;
  // PNG folders carry no frame rate.
  EXPECT_FALSE(reader->getFps(fps));
  for (int i = 0; i < 10; ++i) {
    cv::Mat frame;
    // A missing index ends only that read.
    ASSERT_EQ(reader->read(frame), i != 4) << i;
    if (i != 4) {
      // The reader's grey frame may differ by one grey level from OpenCV's own RGB-to-grey result.
      EXPECT_LE(cv::norm(frame, expected[i], cv::NORM_INF), 1.0) << i;
    }
  }
  cv::Mat frame;
  EXPECT_FALSE(reader->read(frame));

  // 16-bit grey PNGs keep their sample values.
  const std::string deep = tmp.file("frames2");
  util::createDirectories(deep);
  // PNG stores 16-bit samples big-endian, so the byte pairs read as 0x1234, 0xff00, 0x0001 and
  // 0xabcd in row order.
  std::vector<unsigned char> bigEndian = {0x12, 0x34, 0xff, 0x00, 0x00, 0x01, 0xab, 0xcd};
  writePng(deep + "/00000000.png", bigEndian, 2, 2, LCT_GREY, 16);
  options.path = deep;
  auto deepReader = makeReader(options);
  ASSERT_TRUE(deepReader->getColorFormat(format));
  // 7, the value the first test expects for 16-bit grey video.
  EXPECT_EQ(format, 7);
  ASSERT_TRUE(deepReader->read(frame));
  ASSERT_EQ(frame.type(), CV_16UC1);
  EXPECT_EQ(frame.at<std::uint16_t>(0, 0), 0x1234);
  EXPECT_EQ(frame.at<std::uint16_t>(0, 1), 0xff00);
  EXPECT_EQ(frame.at<std::uint16_t>(1, 1), 0xabcd);
}

}  // namespace
}  // namespace replay
