/*
 * Tests the binary and ffmpeg recording pipes and the argument helpers declared in
 * recording_pipe.h. The binary tests read back the data file and its JSON side file after the pipe
 * is destroyed, because the side file is written only then. The argument tests build vectors with
 * ffmpegEncoderArguments and run checkEncoderArguments through encoderArgumentsError, which turns
 * each refusal into its message text. The pipe tests run whole pipes against test::FakeFfmpeg, put
 * on PATH with test::ScopedPath, and capture stderr around the writes to match the warnings the
 * pipes print.
 */
#include "recorder/recording_pipe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "recorder/recording_test_helpers.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace recorder {
namespace {

using testing_support::TemporaryDirectory;

// Ten gray 640x400 frames of one byte a pixel with stride 0: the data file must be their plain
// concatenation, 10 × 256000 = 2560000 bytes, and the side file must list fps, height, pixelFormat
// and width in that key order.
TEST(BinaryRecordingPipeTest, AppendsFramesAndDescribesThemInTheSideFile) {
  TemporaryDirectory tmp;
  const std::string path = tmp.file("data.bin");
  std::vector<std::uint8_t> expected;
  {
    auto pipe = createBinaryRecordingPipe(path, "gray", 640, 400, 1, 30, 0);
    for (unsigned i = 0; i < 10; ++i) {
      const std::vector<std::uint8_t> frame = test::patternPixels(640 * 400, i);
      ASSERT_TRUE(pipe->write(frame.data()));
      // Frames are appended to `expected` in write order, and the file must match this byte for
      // byte.
      expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_FALSE(util::fileExists(path + ".json"));  // written at the end
  }
  // The pipe was destroyed at the closing brace above, and that is what writes the side file
  // checked below.
  EXPECT_EQ(test::readBytes(path).size(), 2560000u);
  EXPECT_EQ(test::readBytes(path), expected);
  EXPECT_EQ(util::readFile(path + ".json"),
            "{\"fps\":30,\"height\":400,\"pixelFormat\":\"gray\",\"width\":640}\n");
}

// Width 2 at four bytes a pixel with stride 12: each row holds 8 pixel bytes followed by 4 bytes
// the pipe must skip, so the 36 input bytes become 24 in the file.
TEST(BinaryRecordingPipeTest, PacksStridedRows) {
  TemporaryDirectory tmp;
  const std::string path = tmp.file("data2.bin");
  // Two RGBA pixels a row, rows 12 bytes apart: 4 bytes of padding each.
  const std::vector<std::uint8_t> strided = test::patternPixels(3 * 12, 5);
  {
    auto pipe = createBinaryRecordingPipe(path, "rgb32", 2, 3, 4, 29, 12);
    ASSERT_TRUE(pipe->write(strided.data()));
  }
  // Builds the expected output by copying the first 8 bytes of each 12-byte row; for row 2 that
  // copies input bytes 24..31 to 16..23.
  std::vector<std::uint8_t> packed(3 * 8);
  for (int row = 0; row < 3; ++row) {
    std::copy(strided.begin() + row * 12, strided.begin() + row * 12 + 8, packed.begin() + row * 8);
  }
  EXPECT_EQ(test::readBytes(path), packed);
  EXPECT_EQ(util::readFile(path + ".json"),
            "{\"fps\":29,\"height\":3,\"pixelFormat\":\"rgb32\",\"width\":2}\n");
}

// A pipe that never receives a frame creates neither file, and a pipe whose folder does not exist
// fails every write.
TEST(BinaryRecordingPipeTest, WritesNoFileWithoutFramesAndReportsUnwritableFiles) {
  TemporaryDirectory tmp;
  { auto pipe = createBinaryRecordingPipe(tmp.file("data.bin"), "gray", 4, 4, 1, 30, 0); }
  EXPECT_FALSE(util::fileExists(tmp.file("data.bin")));
  EXPECT_FALSE(util::fileExists(tmp.file("data.bin.json")));

  const std::vector<std::uint8_t> frame(16);
  testing::internal::CaptureStderr();
  {
    // The folder "missing" is never created, so the first write cannot create the file.
    auto pipe = createBinaryRecordingPipe(tmp.file("missing/data.bin"), "gray", 4, 4, 1, 30, 0);
    EXPECT_FALSE(pipe->write(frame.data()));
    // A second write into the same missing folder still fails.
    EXPECT_FALSE(pipe->write(frame.data()));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // Only this part of the warning text is matched.
  EXPECT_NE(err.find("Orvandel WARN: Could not write the recording file"), std::string::npos);
}

// Six significant digits: 59.940059 rounds to 59.9401, 30.0 loses its trailing zeros to give "30",
// and 0.5 keeps its leading zero.
TEST(FfmpegArgumentsTest, FrameRatesAreShortDecimalTexts) {
  const std::vector<std::pair<double, std::string>> cases = {
      {30.0, "30"}, {15.0, "15"}, {29.97, "29.97"}, {59.940059, "59.9401"}, {0.5, "0.5"}};
  for (const auto &c : cases) EXPECT_EQ(frameRateText(c.first), c.second) << c.first;
}

TEST(FfmpegArgumentsTest, LosslessAndColourArgumentLists) {
  // "ffv1" selects the fixed lossless list, so only the input format, size, rate and path change
  // with the call.
  const std::vector<std::string> lossless =
      ffmpegEncoderArguments("/rec/data2.mkv", 15, "gray16le", 640, 400, "ffv1");
  const std::vector<std::string> expectedLossless = {"ffmpeg",       "-y",
                                                     "-f",           "rawvideo",
                                                     "-hide_banner", "-loglevel",
                                                     "warning",      "-nostats",
                                                     "-pix_fmt",     "gray16le",
                                                     "-s",           "640x400",
                                                     "-r",           "15",
                                                     "-i",           "-",
                                                     "-level",       "3",
                                                     "-context",     "1",
                                                     "-g",           "1",
                                                     "-coder",       "1",
                                                     "-slices",      "24",
                                                     "-slicecrc",    "1",
                                                     "-threads",     "1",
                                                     "-an",          "-vcodec",
                                                     "ffv1",         "file:/rec/data2.mkv"};
  // Whole-vector equality also fixes the order: input options come before "-i -", encoder options
  // follow it, and the "file:" path comes last.
  EXPECT_EQ(lossless, expectedLossless);

  // The encoder arguments are split at white space; the path stays one
  // argument whatever it holds.
  const std::vector<std::string> colour = ffmpegEncoderArguments(
      "rec dir/-x;$(y).mp4", 29.97, "rgb24", 752, 480, "  libx264  -crf 15 -preset\tfast ");
  // Any codec other than ffv1 gets the output "-pix_fmt yuv420p", then "-an -c:v", then the split
  // words.
  const std::vector<std::string> expectedColour = {"ffmpeg",       "-y",
                                                   "-f",           "rawvideo",
                                                   "-hide_banner", "-loglevel",
                                                   "warning",      "-nostats",
                                                   "-pix_fmt",     "rgb24",
                                                   "-s",           "752x480",
                                                   "-r",           "29.97",
                                                   "-i",           "-",
                                                   "-pix_fmt",     "yuv420p",
                                                   "-an",          "-c:v",
                                                   "libx264",      "-crf",
                                                   "15",           "-preset",
                                                   "fast",         "file:rec dir/-x;$(y).mp4"};
  EXPECT_EQ(colour, expectedColour);
}

// One row of the alpha test: the input format and stride, the format ffmpeg is told it receives,
// the number of bytes it receives for the 3x2 frame, and whether the stride warning must appear.
struct AlphaCase {
  const char *name;
  std::string pixelFormat;
  int rowStride;
  std::string encoderFormat;
  std::size_t bytesWritten;
  bool warns;
};

// Returns the std::invalid_argument text, or "accepted" when nothing is thrown. Any other
// exception type passes through and fails the test.
std::string encoderArgumentsError(const std::string &arguments) {
  try {
    checkEncoderArguments(arguments);
  } catch (const std::invalid_argument &error) {
    return error.what();
  }
  return "accepted";
}

// Encoder arguments name the encoder and the options the recorder knows,
// each with a value of its shape: nothing ffmpeg could take as another
// output, input or file.
TEST(FfmpegArgumentsTest, EncoderArgumentsThatCouldAddOutputsOrFilesAreRefused) {
  // Options the recorder does not pass, with the options it knows listed.
  const std::vector<std::pair<const char *, const char *>> unknownOptions = {
      // ffmpeg's own switches take no value: the path after them would be
      // another output file.
      {"ffv1 -force_fps /some/path.mkv", "-force_fps"},
      {"libx264 -seek_timestamp /p", "-seek_timestamp"},
      {"libx264 -bitexact out.mkv", "-bitexact"},
      {"ffv1 -f matroska /some/path -c:v", "-f"},
      {"libx264 -i /etc/passwd", "-i"},
      {"libx264 -map 0", "-map"},
      {"libx264 -vf movie=/etc/x.png", "-vf"},
      {"libx264 -filter:v null", "-filter:v"},
      {"libx264 -passlogfile /tmp/x", "-passlogfile"},
      {"libx264 -crf:v/x 15", "-crf:v/x"},
  };
  // Each message is matched only up to the start of the known-option list. That list must begin
  // with -an and contain -crf, and its further order is left open.
  for (const auto &[arguments, option] : unknownOptions) {
    SCOPED_TRACE(arguments);
    const std::string message = encoderArgumentsError(arguments);
    const std::string start =
        std::string("videoEncoderArguments: the option \"") + option +
        "\" is not allowed: the recorder passes ffmpeg only these encoder options (each also "
        "with a stream specifier such as -b:v), so that no option can choose the container, "
        "inputs, outputs, filters or files: -an, ";
    EXPECT_EQ(message.substr(0, start.size()), start);
    EXPECT_NE(message.find(", -crf, "), std::string::npos);
  }

  // Refusals with a whole fixed message: blank input, a first word that is an option or a path,
  // values of the wrong shape, stray words, and an option with no value.
  const std::vector<std::pair<const char *, const char *>> refused = {
      {" \t", " must name an encoder"},
      {"-c:v libx264", ": the first word must name the encoder, not \"-c:v\"."},
      {"file:/tmp/x.mkv -crf 1",
       ": the first word must name the encoder, not \"file:/tmp/x.mkv\"."},
      // Values of known options that could name a file or a URL.
      {"libx264 -crf /x.mkv", ": the value \"/x.mkv\" of the option \"-crf\" is not a number."},
      {"libx264 -preset out.mkv",
       ": the value \"out.mkv\" of the option \"-preset\" is not a name of letters, digits, '_' "
       "and '-'."},
      {"libx264 -tag:v file:x",
       ": the value \"file:x\" of the option \"-tag:v\" is not a name of letters, digits, '_' "
       "and '-'."},
      {"libx264 -preset -f",
       ": the value \"-f\" of the option \"-preset\" is not a name of letters, digits, '_' and "
       "'-'."},
      {"libx264 -b:v pipe:1",
       ": the value \"pipe:1\" of the option \"-b:v\" is not a bit rate such as 2500k or 1.5M."},
      {"libx264 -r 1/x.mkv",
       ": the value \"1/x.mkv\" of the option \"-r\" is not a frame rate such as 30, 29.97 or "
       "30000/1001."},
      {"libx264 -x264-params keyint=1:stats=/tmp/x.log",
       ": the value \"keyint=1:stats=/tmp/x.log\" of the option \"-x264-params\" is not "
       "key=value pairs joined by ':', with a '/' only in a ratio such as 30000/1001."},
      {"libx264 -x264-params fps=30/x.mkv",
       ": the value \"fps=30/x.mkv\" of the option \"-x264-params\" is not key=value pairs "
       "joined by ':', with a '/' only in a ratio such as 30000/1001."},
      {"libx264 -x264-params sar=1/",
       ": the value \"sar=1/\" of the option \"-x264-params\" is not key=value pairs joined "
       "by ':', with a '/' only in a ratio such as 30000/1001."},
      {"libx264 -movflags http://host/x",
       ": the value \"http://host/x\" of the option \"-movflags\" is not flags such as "
       "+faststart."},
      {"libx264 /some/path",
       ": \"/some/path\" is neither an option nor the value of one; ffmpeg would write it as "
       "another output file."},
      {"libx264 -an out.mkv",
       ": \"out.mkv\" is neither an option nor the value of one; ffmpeg would write it as "
       "another output file."},
      {"libx264 -crf 15 -",
       ": \"-\" is neither an option nor the value of one; ffmpeg would write it as another "
       "output file."},
      {"libx264 -crf",
       ": the option \"-crf\" has no value; ffmpeg would take the recording's own file for it."},
  };
  for (const auto &[arguments, message] : refused) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(encoderArgumentsError(arguments), std::string("videoEncoderArguments") + message);
  }

  // These show that "-bf -1" and "-cpu-used -4" are read as negative values, that "-an" and
  // "-nostats" are options that take no value, and that "30000/1001" passes as a ratio for -r.
  for (const char *accepted :
       {"libx264 -crf 15", "libx264", "ffv1", "libx264 -preset veryfast -tune zerolatency -crf 20",
        "mpeg4 -q:v 3 -bf -1 -an", "libx264 -x264-params keyint=30:min-keyint=30:aq-strength=0.8",
        "libx264 -nostats -r 30000/1001", "libx265 -crf 28 -tag:v hvc1 -movflags +faststart",
        "libvpx-vp9 -b:v 2M -deadline good -cpu-used -4 -row-mt 1", "h264_nvenc -rc vbr -cq 19",
        "libx264 -profile:v high -level 4.1 -pix_fmt yuv420p -g 60 -threads auto"}) {
    EXPECT_EQ(encoderArgumentsError(accepted), "accepted") << accepted;
  }
}

// Inside the encoder libraries' key=value options only keys that name no
// file pass (x264 and x265 read '_' as '-'), and -flags takes named flags
// other than the two-pass ones (a number or "all" would set them too).
TEST(FfmpegArgumentsTest, EncoderKeysAndFlagsThatWriteFilesAreRefused) {
  // Each message names the refused key with its option. "dump_yuv" shows that underscores count as
  // dashes, and "nodump-yuv" shows that an inverted file key is refused as well.
  const std::vector<std::pair<const char *, const char *>> keys = {
      {"libx264 -x264-params dump-yuv=notes.txt", "\"dump-yuv\" of the option \"-x264-params\""},
      {"libx264 -x264-params keyint=30:dump_yuv=.profile",
       "\"dump_yuv\" of the option \"-x264-params\""},
      {"libx264 -x264opts stats=a.log:pass=1", "\"stats\" of the option \"-x264opts\""},
      {"libx264 -x264opts keyint=30:pass=1", "\"pass\" of the option \"-x264opts\""},
      {"libx264 -x264-params nodump-yuv=1", "\"nodump-yuv\" of the option \"-x264-params\""},
      {"libx264 -x264-params cqmfile=m.cfg", "\"cqmfile\" of the option \"-x264-params\""},
      {"libx265 -x265-params csv=a.csv", "\"csv\" of the option \"-x265-params\""},
      {"libx265 -x265-params crf=28:analysis-save=a.dat",
       "\"analysis-save\" of the option \"-x265-params\""},
      {"libx265 -x265-params analysis-load=a.dat",
       "\"analysis-load\" of the option \"-x265-params\""},
      {"libx265 -x265-params qpfile=q.txt", "\"qpfile\" of the option \"-x265-params\""},
      {"libx265 -x265-params zonefile=z.txt", "\"zonefile\" of the option \"-x265-params\""},
      {"libsvtav1 -svtav1-params fgs-table=t.tbl",
       "\"fgs-table\" of the option \"-svtav1-params\""},
      {"libaom-av1 -aom-params vmaf-model-path=m.json",
       "\"vmaf-model-path\" of the option \"-aom-params\""},
  };
  for (const auto &[arguments, key] : keys) {
    SCOPED_TRACE(arguments);
    const std::string message = encoderArgumentsError(arguments);
    const std::string start = std::string("videoEncoderArguments: the key ") + key +
                              " is not allowed: the recorder passes only keys that name no file "
                              "(a switch as key=0 or key=1), these: ";
    EXPECT_EQ(message.substr(0, start.size()), start);
  }
  // The list of allowed keys in the message starts with keyint.
  EXPECT_NE(encoderArgumentsError("libx264 -x264-params stats=a").find("these: keyint, "),
            std::string::npos);

  // The flag text is split at '+' and '-', so "+" and the doubled '+' in "cgop++gray" each leave
  // an empty flag. A number or "all" is refused just like the two-pass flags.
  const std::vector<std::pair<const char *, const char *>> flags = {
      {"libx264 -flags +pass1", "pass1"},
      {"libx264 -flags:v pass2", "pass2"},
      {"libx264 -flags +cgop+pass1", "pass1"},
      {"libx264 -flags -ilme+pass2", "pass2"},
      {"libx264 -flags 512", "512"},
      {"libx264 -flags +all", "all"},
      {"libx264 -flags +", ""},
      {"libx264 -flags cgop++gray", ""},
  };
  for (const auto &[arguments, flag] : flags) {
    SCOPED_TRACE(arguments);
    // The message names the option as written, with or without its ":v" stream specifier.
    const std::string option =
        std::string(arguments).find("-flags:v") != std::string::npos ? "-flags:v" : "-flags";
    const std::string start = std::string("videoEncoderArguments: the flag \"") + flag +
                              "\" of the option \"" + option +
                              "\" is not allowed: the recorder passes only named flags that "
                              "make the encoder write no file (pass1 and pass2 write its "
                              "statistics), these: unaligned, ";
    EXPECT_EQ(encoderArgumentsError(arguments).substr(0, start.size()), start);
  }

  // Accepted cases include underscore spellings, comma lists such as psy-rd=1.0,0.0 and
  // deblock=-1,-1, and flags that are both added and removed.
  for (const char *accepted :
       {"libx264 -x264-params keyint=60:min_keyint=60:scenecut=0:bframes=0",
        "libx264 -x264opts crf=18:aq-mode=2:psy-rd=1.0,0.0:deblock=-1,-1",
        "libx265 -x265-params crf=28:sao=0:log-level=error",
        "libsvtav1 -svtav1-params preset=8:keyint=60:tune=0",
        "libaom-av1 -aom-params cpu-used=8:row-mt=1", "libx264 -flags +cgop-ilme",
        "libx264 -flags:v global_header+low_delay"}) {
    EXPECT_EQ(encoderArgumentsError(accepted), "accepted") << accepted;
  }
}

// Keys a user sets that name no file pass: x264's keyint-min (min-keyint's
// other name), fps and sar (a number or a ratio), fullrange, x265's hdr10.
// x264 and x265 read a key after "no" or "no-" as that key inverted, so such a
// key passes exactly when the rest passes: a file key inverted would write a
// file named "false". Keys the libraries do not take stay refused, as do the
// inverted keys of the libraries that invert none.
TEST(FfmpegArgumentsTest, KeysThatNameNoFileAndTheirInvertedFormsPass) {
  // These also show ratios in fps=30000/1001 and sar=1/1, and a key given twice (fps).
  for (const char *accepted : {
           "libx264 -x264-params keyint-min=10:keyint_min=12:fps=30:fps=30000/1001:sar=1/1",
           "libx264 -x264-params fullrange=on:no-mbtree=1:nombtree=0:no_cabac=1:no-psy=1",
           "libx264 -x264opts no-8x8dct=1:no-deblock=1:no-fast-pskip=1",
           "libx265 -x265-params hdr10=1:no-hdr10=0:no-sao=1:nocutree=1:no_wpp=1",
       }) {
    EXPECT_EQ(encoderArgumentsError(accepted), "accepted") << accepted;
  }
  // Only one "no" prefix is stripped, so "no-no-mbtree" is refused even though "no-mbtree" passes,
  // and a bare "no" or "no-" leaves no key at all.
  const std::vector<std::pair<const char *, const char *>> refused = {
      {"libx264 -x264-params no-dump-yuv=1", "\"no-dump-yuv\" of the option \"-x264-params\""},
      {"libx264 -x264-params no_dump_yuv=1", "\"no_dump_yuv\" of the option \"-x264-params\""},
      {"libx264 -x264opts nostats=1", "\"nostats\" of the option \"-x264opts\""},
      {"libx264 -x264-params no-no-mbtree=1", "\"no-no-mbtree\" of the option \"-x264-params\""},
      {"libx264 -x264-params no=1", "\"no\" of the option \"-x264-params\""},
      {"libx264 -x264-params no-=1", "\"no-\" of the option \"-x264-params\""},
      // Options of x264's command-line program, not keys of the library.
      {"libx264 -x264-params tune=film", "\"tune\" of the option \"-x264-params\""},
      {"libx264 -x264-params range=pc", "\"range\" of the option \"-x264-params\""},
      {"libx265 -x265-params no-csv=1", "\"no-csv\" of the option \"-x265-params\""},
      {"libx265 -x265-params nozonefile=1", "\"nozonefile\" of the option \"-x265-params\""},
      {"libsvtav1 -svtav1-params no-tune=1", "\"no-tune\" of the option \"-svtav1-params\""},
      {"libaom-av1 -aom-params no-row-mt=1", "\"no-row-mt\" of the option \"-aom-params\""},
  };
  for (const auto &[arguments, key] : refused) {
    SCOPED_TRACE(arguments);
    const std::string start = std::string("videoEncoderArguments: the key ") + key +
                              " is not allowed: the recorder passes only keys that name no file "
                              "(a switch as key=0 or key=1), these: ";
    EXPECT_EQ(encoderArgumentsError(arguments).substr(0, start.size()), start);
  }
}

// Packed rgba and bgra send 3 bytes a pixel, 6 × 3 = 18 bytes, and the encoder is told rgb24 or
// bgr24. Strided alpha keeps 4 bytes, 24 in all, and warns. Strided rgb24 only drops the padding.
TEST(FfmpegRecordingPipeTest, AlphaIsDroppedFromPackedRowsAndKeptInItsByteOrderWithAStride) {
  // 3x2 pixels; strided rows are 16 bytes apart.
  const std::vector<AlphaCase> cases = {
      {"rgba packed", "rgba", 0, "rgb24", 18, false},
      {"bgra packed", "bgra", 0, "bgr24", 18, false},
      {"rgba strided", "rgba", 16, "rgba", 24, true},
      {"bgra strided", "bgra", 16, "bgra", 24, true},
      {"rgb strided", "rgb24", 16, "rgb24", 18, false},
  };
  for (const AlphaCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own FakeFfmpeg, PATH and folder, so no case reads another's output.
    test::FakeFfmpeg ffmpeg;
    test::ScopedPath path(ffmpeg.path());
    TemporaryDirectory tmp;
    const std::string out = tmp.file("data.mkv");
    const std::size_t bytesPerPixel = c.pixelFormat == "rgb24" ? 3 : 4;
    // The 32 bytes cover two 16-byte strided rows, and also the 24 bytes of packed 4-byte input.
    const std::vector<std::uint8_t> frame = test::patternPixels(2 * 16, 1);
    testing::internal::CaptureStderr();
    {
      auto pipe = createFfmpegRecordingPipe(out, 30, c.pixelFormat, 3, 2, c.rowStride,
                                            "libx264 -crf 15", bytesPerPixel);
      ASSERT_TRUE(pipe->write(frame.data()));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The warning must appear in exactly the strided alpha cases.
    EXPECT_EQ(err.find("Orvandel WARN: Recording row stride not supported with alpha channel.\n") !=
                  std::string::npos,
              c.warns);
    // Compared with the lists checked above, positions 7 and 8 are the input "-pix_fmt" pair when
    // the program name is not counted.
    const std::vector<std::string> arguments = ffmpeg.arguments("data.mkv");
    ASSERT_GT(arguments.size(), 8u);
    EXPECT_EQ(arguments[7], "-pix_fmt");
    EXPECT_EQ(arguments[8], c.encoderFormat);
    // The stand-in stores what it was fed: the first pixels of each row, in
    // the caller's byte order.
    const std::vector<std::uint8_t> fed = test::readBytes(out);
    ASSERT_EQ(fed.size(), c.bytesWritten);
    // The bytes kept for each pixel: 18 / 6 = 3 or 24 / 6 = 4.
    const std::size_t outPixel = c.bytesWritten / 6;
    // The input row length is 16 with a stride, otherwise the packed width, 3 × 4 = 12 for rgba.
    // For example, pixel 2 of row 1 in packed rgba starts at byte 12 + 8 = 20.
    const std::size_t inRow = c.rowStride > 0 ? 16 : 3 * bytesPerPixel;
    for (std::size_t row = 0; row < 2; ++row) {
      for (std::size_t x = 0; x < 3; ++x) {
        for (std::size_t k = 0; k < outPixel; ++k) {
          // Each kept byte equals the same byte of the caller's pixel, so the channel order is
          // kept and the 3-byte cases drop the fourth byte.
          EXPECT_EQ(fed[(row * 3 + x) * outPixel + k], frame[row * inRow + x * bytesPerPixel + k]);
        }
      }
    }
  }
}

// Without ffmpeg on PATH each frame is refused with an error that names it
// (the host goes on); once ffmpeg can run, the stream starts.
TEST(FfmpegRecordingPipeTest, MissingFfmpegIsAnErrorOfEachFrameUntilItCanRun) {
  TemporaryDirectory empty;
  const std::vector<std::uint8_t> frame(16);
  const std::string video = empty.file("data.mkv");
  // The pipe is created before PATH changes, so ffmpeg is looked for at the first write, not when
  // the pipe is created.
  auto pipe = createFfmpegRecordingPipe(video, 30, "gray", 4, 4, 0, "ffv1", 1);
  {
    // While `only` is in scope, the folder on PATH holds no ffmpeg.
    test::ScopedPath only(empty.path(), true);
    // Two writes show that the error is raised again for each frame and is not stored after the
    // first.
    for (int i = 0; i < 2; ++i) {
      try {
        pipe->write(frame.data());
        // Reached only when write returns instead of throwing.
        ADD_FAILURE() << "written without ffmpeg";
      } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Recording " + video +
                      " needs the program `ffmpeg`, which is not installed or not on PATH: "
                      "install ffmpeg, or set recordRawFrames: true to record raw frames");
      }
    }
  }
  test::FakeFfmpeg ffmpeg;
  {
    test::ScopedPath path(ffmpeg.path());
    // The same pipe starts its encoder once ffmpeg can be found, so the earlier errors leave no
    // lasting failed state.
    EXPECT_TRUE(pipe->write(frame.data()));
    // Destroying the pipe ends the encoder's input and waits for it, so the file is complete
    // before it is read below.
    pipe.reset();
  }
  // The file holds exactly the one 16-byte frame that was fed.
  EXPECT_EQ(test::readBytes(video), frame);
}

TEST(FfmpegRecordingPipeTest, AnEncoderThatDiesLeavesTheHostRunning) {
  // SIGPIPE is set to its default action, which ends the process when a write meets a pipe with no
  // reader. The test can finish only if the pipe's writes to the dead encoder do not end the host
  // that way.
  struct sigaction previous;
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaults, &previous);

  test::FakeFfmpeg ffmpeg(/*dies=*/true);
  test::ScopedPath path(ffmpeg.path());
  TemporaryDirectory tmp;
  // Twenty frames of 752 × 480 = 360960 bytes are far more than the roughly one frame the
  // encoder's pipe holds, so some write must meet the ended encoder.
  const std::vector<std::uint8_t> frame = test::patternPixels(752 * 480, 3);
  testing::internal::CaptureStderr();
  {
    auto pipe = createFfmpegRecordingPipe(tmp.file("data.mkv"), 30, "gray", 752, 480, 0,
                                          "libx264 -crf 15", 1);
    bool anyFailed = false;
    // Which write fails first depends on timing, so the test only requires that some write fails.
    for (int i = 0; i < 20; ++i) anyFailed |= !pipe->write(frame.data());
    EXPECT_TRUE(anyFailed);
    // Once a write has failed, every later write fails too.
    EXPECT_FALSE(pipe->write(frame.data()));  // stays failed
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // Both warnings must appear: one for the lost frames and one for the encoder's exit status 1.
  EXPECT_NE(err.find("stopped reading; its frames are lost"), std::string::npos) << err;
  EXPECT_NE(err.find("ffmpeg ended with status 1"), std::string::npos) << err;

  // Restores the SIGPIPE action the test found. None of the checks above returns early, so this
  // line is reached.
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace recorder
