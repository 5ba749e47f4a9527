// The reader of data.jsonl, on fixture recordings: each line kind, the lidar
// formats, and the lines a recording should not have.

#include "replay/recording_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "replay/replay_test_helpers.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace replay {
namespace {

using odometry::InputSample;
using orvandel::ColorFormat;
using testing_support::TemporaryDirectory;

// The samples of data.jsonl holding the version line and then `lines`.
std::vector<InputSample> readAll(const TemporaryDirectory &tmp,
                                 const std::vector<std::string> &lines,
                                 double lidarTimeOffset = 0.0) {
  // Writes a recording folder whose data.jsonl starts with the version line, followed by the given
  // lines, so the reader sees each case line at the place a real recording would have it.
  test::writeRecording(tmp.path(), lines);
  odometry::Parameters parameters;
  // Only the lidar cases pass a non-zero offset; each reader gets its own parameters object, so an
  // offset never carries over from one case to the next.
  parameters.odometry.lidarTimeOffset = lidarTimeOffset;
  // Other tests pass nullptr here, so the reader must also work without parameters.
  auto reader = createRecordingReader(tmp.path(), &parameters);
  std::vector<InputSample> samples = test::drain(*reader);
  // drain also returns the sample for the version line, so a working reader never yields an empty
  // list; this check turns an empty list into a failure instead of an erase on nothing.
  EXPECT_FALSE(samples.empty());
  if (!samples.empty()) samples.erase(samples.begin());  // the version line
  return samples;
}

// Absence is marked by -1 for the two integer fields and by an unset optional for every other
// field; time is not compared, so cases that care about it check it separately.
bool isEmpty(const InputSample &s) {
  return s.frameNumber == -1 && !s.accelerometer && !s.gyroscope && !s.altitude && !s.vps &&
         !s.frames && !s.images && !s.gnss && !s.lidar && !s.externalPose && !s.poseLine &&
         s.triggerTag == -1;
}

// One data.jsonl line with its case name for SCOPED_TRACE, and a check run on the single sample
// that the line yields.
struct LineCase {
  const char *name;
  std::string line;
  std::function<void(const InputSample &)> check;
};

// Each case is read alone in a fresh folder, so one line's state cannot leak into the next case's
// result.
TEST(RecordingReaderTest, EachLineKind) {
  const std::vector<LineCase> cases = {
      {"no time", R"({"sensor":{"type":"gyroscope","values":[1,2,3]}})",
       [](const InputSample &s) { EXPECT_TRUE(isEmpty(s) && s.time == 0.0); }},
      {"gyroscope", R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1.5})",
       [](const InputSample &s) {
         // ASSERT returns from the lambda, so the dereference below never runs on an unset
         // optional.
         ASSERT_TRUE(s.gyroscope);
         EXPECT_EQ(s.gyroscope->z, 3.0);
         EXPECT_EQ(s.time, 1.5);
         EXPECT_FALSE(s.accelerometer);
       }},
      {"accelerometer", R"({"sensor":{"type":"accelerometer","values":[0,0,9.81]},"time":2})",
       [](const InputSample &s) { EXPECT_EQ(s.accelerometer.value().z, 9.81); }},
      {"altitude", R"({"sensor":{"type":"altitude","values":[0.1]},"time":2})",
       [](const InputSample &s) { EXPECT_EQ(s.altitude.value(), 0.1f); }},
      {"other sensor", R"({"sensor":{"type":"magnetometer","values":[1,2,3]},"time":2})",
       [](const InputSample &s) {
         EXPECT_EQ(s.time, 2.0);
         EXPECT_FALSE(s.gyroscope || s.accelerometer || s.altitude);
       }},
      {"frame with a gap in camera indices",
       R"({"frames":[{"cameraInd":2,"colorFormat":"rgba","width":64,"height":48,"time":3.25,
            "features":[{"id":7,"point":[1.5,2.5]}],"cameraParameters":{"focalLength":500}}],
          "number":12,"time":3.0})",
       [](const InputSample &s) {
         // The frame list is sized by the highest camera index plus one: cameraInd 2 gives three
         // entries, and indices 0 and 1 are gaps that the reader fills in.
         ASSERT_TRUE(s.frames);
         ASSERT_EQ(s.frames->size(), 3u);
         EXPECT_EQ(s.frameNumber, 12);
         // Gap entries take the line's time (3.0), mark unknown sizes, focal lengths and depth
         // scale with -1, and default to BGR.
         for (int i : {0, 1}) {
           const InputSample::CameraFrame &gap = (*s.frames)[i];
           EXPECT_EQ(gap.time, 3.0);
           EXPECT_EQ(gap.width, -1);
           EXPECT_EQ(gap.focalLengthX, -1.0);
           EXPECT_EQ(gap.colorFormat, ColorFormat::BGR);
           EXPECT_EQ(gap.depthScale, -1.0);
         }
         // The entry's own time 3.25 wins over the line's 3.0, "rgba" is read as RGB, and one
         // focalLength of 500 fills both axes.
         const InputSample::CameraFrame &read = (*s.frames)[2];
         EXPECT_EQ(read.time, 3.25);
         EXPECT_EQ(read.colorFormat, ColorFormat::RGB);
         EXPECT_EQ(read.focalLengthX, 500.0);
         EXPECT_EQ(read.focalLengthY, 500.0);
         // With no depthWidth in the entry, the depth width falls back to the colour width of 64.
         EXPECT_EQ(read.depthWidth, 64);
         ASSERT_EQ(read.features.size(), 1u);
         EXPECT_EQ(read.features[0].id, 7);
         EXPECT_EQ(read.features[0].y, 2.5f);
       }},
      {"depth entry",
       R"({"frames":[{"cameraInd":0,"type":"depth","depthScale":0.001,"aligned":false,
            "width":64,"height":48,"depthWidth":32,"depthHeight":24,"colorFormat":"gray16",
            "cameraParameters":{"focalLengthX":400,"focalLengthY":410,"focalLength":500},
            "descriptorPath":"freak1/00000000.bin"}],"number":0,"time":1})",
       [](const InputSample &s) {
         // Explicit focalLengthX and focalLengthY (400 and 410) win over the shared focalLength
         // 500.
         const InputSample::CameraFrame &e = s.frames.value().at(0);
         // A depthScale key sets hasDepthScale, and "aligned":false sets notAligned.
         EXPECT_TRUE(e.hasDepthScale && e.notAligned);
         EXPECT_EQ(e.colorFormat, ColorFormat::GRAY16);
         EXPECT_EQ(e.depthWidth, 32);
         EXPECT_EQ(e.focalLengthX, 400.0);
         EXPECT_EQ(e.focalLengthY, 410.0);
         EXPECT_EQ(e.descriptorPath, "freak1/00000000.bin");
       }},
      {"gps", R"({"gps":{"accuracy":2,"latitude":60,"longitude":24,"altitude":10},"time":4})",
       [](const InputSample &s) {
         // The covariance is built from accuracy squared: accuracy 2 puts 4 on the diagonal and 0
         // off it, and without verticalAccuracy the vertical term also becomes 4.
         ASSERT_TRUE(s.gnss);
         EXPECT_EQ(s.gnss->position.longitude, 24.0);
         EXPECT_EQ(s.gnss->covariance[0][0], 4.0);
         EXPECT_EQ(s.gnss->covariance[2][2], 4.0);
         EXPECT_EQ(s.gnss->covariance[0][1], 0.0);
       }},
      {"rtkgps",
       R"({"rtkgps":{"accuracy":2,"verticalAccuracy":3,"latitude":60,"longitude":24,
            "altitude":10},"time":4})",
       [](const InputSample &s) { EXPECT_EQ(s.gnss.value().covariance[2][2], 9.0); }},
      {"depth line", R"({"depth":{},"time":4})",
       [](const InputSample &s) { EXPECT_TRUE(isEmpty(s)); }},
      {"external pose",
       R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"w":1,"x":0,"y":0,"z":0},
            "positionCovariance":[[1,0,0],[0,2,0],[0,0,3]]},"time":5})",
       [](const InputSample &s) {
         // The pose takes the line's time of 5, and a missing orientation variance is marked with
         // -1.
         ASSERT_TRUE(s.externalPose);
         EXPECT_EQ(s.externalPose->pose.time, 5.0);
         EXPECT_EQ(s.externalPose->pose.position.y, 2.0);
         EXPECT_EQ(s.externalPose->pose.orientation.w, 1.0);
         EXPECT_EQ(s.externalPose->positionCovariance[2][2], 3.0);
         EXPECT_EQ(s.externalPose->orientationVariance, -1.0);
       }},
      {"external pose with a null position",
       R"({"externalPose":{"position":{"x":null},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},
          "time":5})",
       [](const InputSample &s) { EXPECT_FALSE(s.externalPose); }},
      {"trigger", R"({"trigger":{"tag":7},"time":6})",
       [](const InputSample &s) { EXPECT_EQ(s.triggerTag, 7); }},
      {"vps with more rays than points",
       R"({"vps":{"rays":[[1,0,0],[0,1,0],[0,0,1]],"points":[[1,1,1],[2,2,2]]},"time":7})",
       [](const InputSample &s) {
         // Rays and points are paired only up to the shorter list: 3 rays and 2 points give 2
         // entries, the second holding point (2,2,2); a vps line without a pose gives no external
         // pose.
         ASSERT_TRUE(s.vps);
         EXPECT_EQ(s.vps->size(), 2u);
         EXPECT_EQ((*s.vps)[1].point.x, 2.0);
         EXPECT_FALSE(s.externalPose);
       }},
      {"ground truth pose", R"({"groundTruth":{"position":{"x":1,"y":2,"z":3}},"time":8})",
       [](const InputSample &s) {
         // Ground-truth lines are kept verbatim as text in poseLine and are not parsed into a
         // pose.
         EXPECT_EQ(s.poseLine.value(),
                   R"({"groundTruth":{"position":{"x":1,"y":2,"z":3}},"time":8})");
       }},
      {"recorded output", R"({"output":{"position":{"x":1}},"status":"TRACKING","time":9})",
       [](const InputSample &s) {
         // A recorded output line is kept as text with its key renamed to outputPrevious; its
         // status and time stay as written.
         EXPECT_EQ(s.poseLine.value(),
                   R"({"outputPrevious":{"position":{"x":1}},"status":"TRACKING","time":9})");
       }},
      {"unknown line", R"({"droppedFrame":true,"time":9})",
       [](const InputSample &s) {
         // A line of an unknown kind still yields a sample, so sample positions stay in step with
         // line positions, and the sample carries the line's time.
         EXPECT_TRUE(isEmpty(s));
         EXPECT_EQ(s.time, 9.0);
       }},
  };
  // SCOPED_TRACE names the failing case in gtest's output, because every case runs through the
  // same loop body.
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory tmp;
    std::string line = c.line;
    // The raw strings wrap across source lines, so their newlines are removed; otherwise
    // data.jsonl would split one case into several broken lines. The leading spaces that remain
    // are valid JSON whitespace.
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    const std::vector<InputSample> samples = readAll(tmp, {line});
    // Exactly one sample per case line, after readAll has dropped the version sample.
    ASSERT_EQ(samples.size(), 1u);
    c.check(samples[0]);
  }
}

// writeRecording lays out the folder, and data.jsonl is then overwritten so that every line ends
// exactly in CR LF.
TEST(RecordingReaderTest, CrLfLinesReadLikeLfLines) {
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), {});
  test::writeText(tmp.file("data.jsonl"), "{\"version\":\"1.0.0\"}\r\n" + test::gyroLine(1.0) +
                                              "\r\n" + R"({"output":{"x":1},"time":2})" + "\r\n");
  auto reader = createRecordingReader(tmp.path(), nullptr);
  const std::vector<InputSample> samples = test::drain(*reader);
  // Three samples: the version line, the gyroscope line and the output line, so CR LF ends each
  // line just as LF does.
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_TRUE(samples[1].gyroscope);
  // The CR is not part of the kept text; otherwise poseLine would end in "\r" and differ from the
  // LF case.
  EXPECT_EQ(samples[2].poseLine.value(), R"({"outputPrevious":{"x":1},"time":2})");
}

// An external pose line before a vps pose is read, and one after it is passed over.
TEST(RecordingReaderTest, AfterAVpsPoseExternalPosesArePassedOver) {
  TemporaryDirectory tmp;
  const std::string external =
      R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":2})";
  const std::vector<InputSample> samples = readAll(
      tmp, {external,
            R"({"vps":{"rays":[],"points":[],"pose":{"position":{"x":4,"y":5,"z":6}}},"time":3})",
            external});
  ASSERT_EQ(samples.size(), 3u);
  // Before any vps pose, an external pose line is read as usual.
  EXPECT_TRUE(samples[0].externalPose);
  ASSERT_TRUE(samples[1].externalPose);
  // The vps pose itself becomes the external pose, at position x 4, with orientation variance 1
  // and 1 on the covariance diagonal.
  EXPECT_EQ(samples[1].externalPose->pose.position.x, 4.0);
  EXPECT_EQ(samples[1].externalPose->orientationVariance, 1.0);
  EXPECT_EQ(samples[1].externalPose->positionCovariance[1][1], 1.0);
  // Once a vps pose has been seen, the same external pose line yields no pose.
  EXPECT_FALSE(samples[2].externalPose);
}

// Every bad line throws, naming its place in data.jsonl (line 3 here, after
// the version line and a good line) and what is wrong.
TEST(RecordingReaderTest, BadLinesThrowTheirPlaceAndWhatIsWrong) {
  // message is the text the reader puts after the file path and ":3: ", because each bad line is
  // the third line of data.jsonl.
  struct BadLine {
    const char *name;
    std::string line;
    std::string message;  // after "<path>:3: "
  };
  // An unclosed frame entry for camera 0; each case appends the rest of the entry and of the line.
  const std::string frame = R"({"frames":[{"cameraInd":0,)";
  // The long line of 300 characters is quoted only up to 200 characters, "[" and 199 ones,
  // followed by "...". Camera indices must lie in 0..4, while numbers that do not fit a 32-bit
  // integer fail earlier with their own message.
  const std::vector<BadLine> cases = {
      {"not JSON", R"({"sensor":{"type":"gyroscope")",
       R"(Malformed JSON line: {"sensor":{"type":"gyroscope")"},
      {"long line not JSON", "[" + std::string(300, '1'),
       "Malformed JSON line: [" + std::string(199, '1') + "..."},
      {"string for a number", R"({"sensor":{"type":"gyroscope","values":["a",2,3]},"time":1})",
       "`values`[0]: [json.exception.type_error.302] type must be number, but is string"},
      {"short values", R"({"sensor":{"type":"gyroscope","values":[1,2]},"time":1})",
       "`values`[2]: [json.exception.out_of_range.401] array index 2 is out of range"},
      {"time not a number", R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":"1"})",
       "`time`: [json.exception.type_error.302] type must be number, but is string"},
      {"feature point text",
       frame + R"("features":[{"id":3,"point":[1,"2"]}]}],"number":0,"time":1})",
       "`point`[1]: [json.exception.type_error.302] type must be number, but is string"},
      {"colour format number", frame + R"("colorFormat":1}],"number":0,"time":1})",
       "`colorFormat`: [json.exception.type_error.302] type must be string, but is number"},
      {"camera index text", R"({"frames":[{"cameraInd":"0"}],"number":0,"time":1})",
       "`cameraInd`: [json.exception.type_error.302] type must be number, but is string"},
      {"latitude text",
       R"({"gps":{"accuracy":1,"latitude":"60","longitude":2,"altitude":3},"time":1})",
       "`latitude`: [json.exception.type_error.302] type must be number, but is string"},
      {"covariance entry null",
       R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0,0],[0,1,null],[0,0,1]]},"time":1})",
       "`positionCovariance`[1][2]: [json.exception.type_error.302] type must be number, but is "
       "null"},
      {"frame without number", R"({"frames":[{"cameraInd":0}],"time":1})",
       "[json.exception.out_of_range.403] key 'number' not found"},
      {"entry without cameraInd", R"({"frames":[{"width":3}],"number":0,"time":1})",
       "[json.exception.out_of_range.403] key 'cameraInd' not found"},
      {"camera index 7", R"({"frames":[{"cameraInd":7}],"number":0,"time":1})",
       "Camera index 7 outside 0..4 in frame line 0"},
      {"negative camera index", R"({"frames":[{"cameraInd":-1}],"number":0,"time":1})",
       "Camera index -1 outside 0..4 in frame line 0"},
      {"camera index past int", R"({"frames":[{"cameraInd":4294967296}],"number":0,"time":1})",
       "`cameraInd` 4294967296 is outside the range of a 32-bit integer"},
      {"feature id past int",
       frame + R"("features":[{"id":3000000000,"point":[1,2]}]}],"number":0,"time":1})",
       "`id` 3000000000 is outside the range of a 32-bit integer"},
      {"width below int", frame + R"("width":-2147483649}],"number":0,"time":1})",
       "`width` -2147483649 is outside the range of a 32-bit integer"},
      {"height 1e300", frame + R"("height":1e300}],"number":0,"time":1})",
       "`height` 1e+300 is outside the range of a 32-bit integer"},
      {"depthWidth past int", frame + R"("depthWidth":2147483648}],"number":0,"time":1})",
       "`depthWidth` 2147483648 is outside the range of a 32-bit integer"},
      {"depthHeight past int", frame + R"("depthHeight":-3e9}],"number":0,"time":1})",
       "`depthHeight` -3000000000.0 is outside the range of a 32-bit integer"},
      {"frame number past int", R"({"frames":[{"cameraInd":0}],"number":2147483648,"time":1})",
       "`number` 2147483648 is outside the range of a 32-bit integer"},
      {"trigger tag past int", R"({"trigger":{"tag":9999999999},"time":1})",
       "`tag` 9999999999 is outside the range of a 32-bit integer"},
      {"unknown colour format", frame + R"("colorFormat":"cmyk"}],"number":0,"time":1})",
       "Unsupported recorder color format cmyk"},
      {"gps without accuracy", R"({"gps":{"latitude":1,"longitude":2,"altitude":3},"time":1})",
       "[json.exception.out_of_range.403] key 'accuracy' not found"},
      {"unknown lidar model", R"({"lidar":{"model":"Laser 9000","dataFile":"scan.bin"},"time":1})",
       "Unknown lidar model `Laser 9000`."},
  };
  // Each case gets a fresh folder, so the reader's state after one throw never reaches the next
  // case.
  for (const BadLine &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory tmp;
    // A 48-byte scan.bin exists, so the lidar case fails on its model name and not on a missing
    // file.
    test::writeText(tmp.file("scan.bin"), std::string(48, '\0'));
    test::writeRecording(tmp.path(), {test::gyroLine(0.5), c.line});
    auto reader = createRecordingReader(tmp.path(), nullptr);
    InputSample sample;
    // The first two next calls read the version line and the good gyroscope line; only the third
    // reaches the bad line.
    ASSERT_TRUE(reader->next(sample));
    ASSERT_TRUE(reader->next(sample));
    try {
      reader->next(sample);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(error.what(), tmp.file("data.jsonl") + ":3: " + c.message);
    }
  }
  // A folder without data.jsonl fails in createRecordingReader itself, before any next call.
  TemporaryDirectory empty;
  try {
    createRecordingReader(empty.path(), nullptr);
    ADD_FAILURE() << "a folder without data.jsonl was accepted";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(error.what(), "Could not open " + empty.file("data.jsonl") + ".");
  }
}

// A line of 17 MiB is passed over without being parsed or kept; the lines
// after it are read.
TEST(RecordingReaderTest, AnOverlongLineIsSkippedWithAWarning) {
  // 17u << 20 is 17 × 1048576 bytes of padding, above the 16777216-byte limit named in the
  // warning; the limit lets the reader drop the line without parsing or keeping it.
  TemporaryDirectory tmp;
  const std::string huge = R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"pad":")" +
                           std::string(17u << 20, 'x') + R"(","time":1})";
  testing::internal::CaptureStderr();
  const std::vector<InputSample> samples = readAll(tmp, {huge, test::gyroLine(2.0)});
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_EQ(samples.size(), 2u);
  // The skipped line still yields an empty sample, so the gyroscope line after it stays at index
  // 1.
  EXPECT_TRUE(isEmpty(samples[0]));
  ASSERT_TRUE(samples[1].gyroscope);
  EXPECT_EQ(warnings, "Orvandel WARN: Line 2 of " + tmp.file("data.jsonl") +
                          " is longer than 16777216 bytes; skipped.\n");
}

// Lines ending in CR alone read as one line without an end: nothing is read,
// and the warning says why.
TEST(RecordingReaderTest, CrOnlyLineEndsAreNamed) {
  // data.jsonl is overwritten so the version line ends in LF and both gyroscope lines end in CR
  // alone.
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), {});
  test::writeText(tmp.file("data.jsonl"), "{\"version\":\"1.0.0\"}\n" + test::gyroLine(1.0) + "\r" +
                                              test::gyroLine(2.0) + "\r");
  testing::internal::CaptureStderr();
  auto reader = createRecordingReader(tmp.path(), nullptr);
  const std::vector<InputSample> samples = test::drain(*reader);
  // Only the version sample comes back: everything after it is one line with no LF, and the
  // warning says why.
  EXPECT_EQ(samples.size(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: " + tmp.file("data.jsonl") +
                ": line 2 and all after it end in CR alone, which ends no line; they are not "
                "read.\n");
}

// The first line holds depth camera 0 and camera 1; the second holds depth camera 3 and cameras 4
// and 5.
TEST(RecordingReaderTest, SecondHalfOfStereoDepthFramesIsSkippedWithOneWarning) {
  TemporaryDirectory tmp;
  const std::string first =
      R"({"frames":[{"cameraInd":0,"type":"depth","depthScale":0.001,"width":4,"height":4},{"cameraInd":1,"width":4,"height":4}],"number":0,"time":1.0})";
  const std::string second =
      R"({"frames":[{"cameraInd":3,"type":"depth","depthScale":0.001,"width":4,"height":4},{"cameraInd":4},{"cameraInd":5}],"number":1,"time":1.0})";
  testing::internal::CaptureStderr();
  // Each line appears twice, yet the warning below is printed only once.
  const std::vector<InputSample> samples = readAll(tmp, {first, second, first, second});
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].frames.value().size(), 2u);
  // Lines of depth camera 3 become empty samples without their entries being checked, so cameraInd
  // 5, outside 0..4, does not throw here.
  EXPECT_TRUE(isEmpty(samples[1]));
  EXPECT_TRUE(isEmpty(samples[3]));
  EXPECT_EQ(warnings,
            "Orvandel WARN: The replay plays only the first half of stereo depth frames; the lines "
            "of depth camera 3 are skipped.\n");
}

// A last line without a line end is not parsed, so its broken JSON does not throw.
TEST(RecordingReaderTest, AnUnterminatedLastLineEndsTheStreamWithAWarning) {
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), {});
  test::writeText(tmp.file("data.jsonl"),
                  "{\"version\":\"1.0.0\"}\n" + test::gyroLine(1.0) + "\n{\"sensor\":{\"ty");
  auto reader = createRecordingReader(tmp.path(), nullptr);
  testing::internal::CaptureStderr();
  const std::vector<InputSample> samples = test::drain(*reader);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Two samples: the version line and the gyroscope line before the cut-off text.
  EXPECT_EQ(samples.size(), 2u);
  EXPECT_NE(warnings.find("has no line end"), std::string::npos) << warnings;
  InputSample sample;
  // Once the stream has ended on that line, further next calls still return false.
  EXPECT_FALSE(reader->next(sample));
}

// Little-endian records of the lidar formats.
struct Record {
  // A zero-filled buffer of one record's size; bytes that are not set stay 0.
  std::string bytes;
  explicit Record(std::size_t size) : bytes(size, '\0') {}
  template <class T>
  Record &put(std::size_t offset, T value) {
    // Copies the value's bytes as the machine stores them; the explicit template argument picks
    // the width, so put<std::uint8_t> writes one byte and put(…, 10.5) writes an eight-byte
    // double.
    std::memcpy(&bytes[offset], &value, sizeof(T));
    return *this;
  }
  // x, y and z as floats at offsets 0, 4 and 8.
  Record &xyz(float x, float y, float z) { return put(0, x).put(4, y).put(8, z); }
};

// std::to_string prints six decimals, so a time of 10.0 is written as 10.000000.
std::string lidarLine(const std::string &model, const std::string &file, double time) {
  return R"({"lidar":{"dataFile":")" + file + R"(","model":")" + model + R"("},"time":)" +
         std::to_string(time) + "}";
}

TEST(RecordingReaderTest, EachLidarFormat) {
  struct LidarCase {
    const char *model;
    std::vector<Record> records;
    std::function<void(const util::LidarSample &)> check;
  };
  const std::vector<LidarCase> cases = {
      {"Livox MID-70",
       {Record(19).xyz(1, 2, 3).put<std::uint32_t>(12, 5000000).put<std::uint8_t>(16, 200)},
       [](const util::LidarSample &scan) {
         // 5000000 in the 32-bit field at offset 12 adds 0.005 s to the line time: 10 + 0.005 =
         // 10.005. The one-byte value 200 at offset 16 becomes the reflectivity.
         ASSERT_EQ(scan.points.size(), 1u);
         EXPECT_DOUBLE_EQ(scan.points[0].time, 10.005);
         EXPECT_EQ(scan.points[0].reflectivity, 200.0f);
         EXPECT_TRUE(scan.points[0].valid);
         EXPECT_DOUBLE_EQ(scan.endTime, 10.005);
       }},
      {"Ouster OS0-64",
       {Record(48).xyz(0, 0, 0),
        Record(48).xyz(1, 0, 0).put(16, 7.5f).put<std::uint32_t>(20, 1000).put<std::uint16_t>(24,
                                                                                              9)},
       [](const util::LidarSample &scan) {
         // Intensity is the float at offset 16, reflectivity the 16-bit value at 24, and 1000 in
         // the 32-bit field at 20 adds 0.000001 s to 10.
         ASSERT_EQ(scan.points.size(), 1u);  // the origin record is skipped
         EXPECT_EQ(scan.points[0].intensity, 7.5f);
         EXPECT_EQ(scan.points[0].reflectivity, 9.0f);
         EXPECT_DOUBLE_EQ(scan.points[0].time, 10.000001);
       }},
      {"Hesai PandarXT-32",
       {Record(48).xyz(1, 1, 1).put(16, 3.0f).put(24, 10.5).put<std::uint16_t>(32, 3),
        Record(48).xyz(2, 2, 2).put(24, 10.6).put<std::uint16_t>(32, 4)},
       [](const util::LidarSample &scan) {
         // Rings 0, 1 and 2 of the first column are filled in.
         ASSERT_EQ(scan.points.size(), 5u);
         // The first record is on ring 3, so rings 0, 1 and 2 are filled with invalid points at
         // the line time 10.0; with the two records that makes 5 points. Later records keep their
         // own double time, here 10.6.
         for (int i = 0; i < 3; ++i) {
           EXPECT_FALSE(scan.points[i].valid);
           EXPECT_EQ(scan.points[i].time, 10.0);
         }
         EXPECT_TRUE(scan.points[3].valid);
         EXPECT_EQ(scan.points[3].intensity, 3.0f);
         EXPECT_EQ(scan.points[4].time, 10.6);
       }},
      {"RoboSense M1",
       {Record(32).xyz(1, 0, 0).put(16, 0.0f).put(24, 500.0),
        Record(32).xyz(1, 0, 0).put(16, 2.0f).put(24, 500.25),
        Record(32).xyz(1, 0, 0).put(16, 2.0f).put(24, 500.5)},
       [](const util::LidarSample &scan) {
         // Record times are doubles at offset 24: the first kept point, at 500.25, lands on the
         // line time 10.0 and the one at 500.5 lands 0.25 s later.
         ASSERT_EQ(scan.points.size(), 2u);  // intensity 0 is skipped
         EXPECT_DOUBLE_EQ(scan.points[0].time, 10.0);
         EXPECT_DOUBLE_EQ(scan.points[1].time, 10.25);
         EXPECT_DOUBLE_EQ(scan.endTime, 10.25);
       }},
      {"RoboSense M1 XYZIRT",
       {Record(23).xyz(1, 0, 0).put<std::uint8_t>(12, 0).put(15, 1.0),
        Record(23).xyz(1, 0, 0).put<std::uint8_t>(12, 40).put(15, 12.5),
        Record(23).xyz(1, 0, 0).put<std::uint8_t>(12, 41).put(15, 12.25)},
       [](const util::LidarSample &scan) {
         // Records are 23 bytes, with a one-byte intensity at 12 and a double time at 15.
         // Intensity 0 is skipped, and points keep file order, so intensity 40 comes first.
         ASSERT_EQ(scan.points.size(), 2u);
         EXPECT_EQ(scan.points[0].intensity, 40.0f);
         // The scan starts at its earliest point, shifted by the time offset.
         EXPECT_DOUBLE_EQ(scan.time, 12.75);
         // 12.25 + 0.5 = 12.75 for the earlier kept point, and the later one at 12.5 gives endTime
         // 13.0.
         EXPECT_DOUBLE_EQ(scan.points[1].time, 12.75);
         EXPECT_DOUBLE_EQ(scan.endTime, 13.0);
       }},
  };
  for (const LidarCase &c : cases) {
    SCOPED_TRACE(c.model);
    TemporaryDirectory tmp;
    std::string bytes;
    for (const Record &record : c.records) bytes += record.bytes;
    // The three trailing bytes are shorter than any record size here, so they must be dropped
    // without affecting the points.
    test::writeText(tmp.file("scan.bin"), bytes + "abc");  // and an incomplete record
    const std::vector<InputSample> samples =
        readAll(tmp, {lidarLine(c.model, "scan.bin", 10.0)}, 0.5);
    ASSERT_TRUE(samples.at(0).lidar);
    c.check(*samples[0].lidar);
  }
}

TEST(RecordingReaderTest, LidarFilesOutsideTheFolderOrMissingAreLeftOutWithOneWarningEach) {
  // outside is a sibling folder of tmp, so "../<its name>/scan.bin" leaves the recording folder
  // through a relative path.
  TemporaryDirectory outside, tmp;
  test::writeText(outside.file("scan.bin"), Record(19).xyz(1, 2, 3).bytes);
  const std::string escaping =
      "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/scan.bin";
  testing::internal::CaptureStderr();
  // The four lines are an escaping relative path, an absolute path, and two missing files.
  const std::vector<InputSample> samples =
      readAll(tmp, {lidarLine("Livox MID-70", escaping, 1),
                    lidarLine("Livox MID-70", outside.file("scan.bin"), 2),
                    lidarLine("Livox MID-70", "missing.bin", 3),
                    lidarLine("Livox MID-70", "missing2.bin", 4)});
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Each line still yields a sample, with its lidar left unset.
  ASSERT_EQ(samples.size(), 4u);
  for (const InputSample &sample : samples) EXPECT_FALSE(sample.lidar);
  // Each kind of problem is warned about once: the absolute path adds no text of its own, and only
  // the first missing file, missing.bin, is named.
  EXPECT_EQ(warnings, "Orvandel WARN: Lidar data file `" + escaping +
                          "` is not a relative path inside the recording folder; ignored.\n"
                          "Orvandel WARN: Lidar data file(s) not found: " +
                          tmp.file("missing.bin") + "\n");
}

// Named pipes would block the replay in open(): data.jsonl is refused, a
// lidar data file is left out with a warning; neither blocks.
TEST(RecordingReaderTest, NamedPipesAreNotOpened) {
  TemporaryDirectory tmp;
  // Two lines name the same pipe, yet only one warning is expected below.
  test::writeRecording(tmp.path(), {lidarLine("Livox MID-70", "pipe.bin", 1),
                                    lidarLine("Livox MID-70", "pipe.bin", 2)});
  // mkfifo creates a named pipe; opening it for reading would wait for a writer, so the reader has
  // to check the file type before it opens the file.
  ASSERT_EQ(mkfifo(tmp.file("pipe.bin").c_str(), 0600), 0);
  auto reader = createRecordingReader(tmp.path(), nullptr);
  testing::internal::CaptureStderr();
  const std::vector<InputSample> samples = test::drain(*reader);
  // The version sample and two lidar samples; the pipe is never opened, so draining does not
  // block.
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_FALSE(samples[1].lidar);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvandel WARN: Lidar data file " +
                                                        tmp.file("pipe.bin") +
                                                        " is not a regular file; not read.\n");

  TemporaryDirectory piped;
  // data.jsonl itself as a pipe is refused when the reader is created.
  ASSERT_EQ(mkfifo(piped.file("data.jsonl").c_str(), 0600), 0);
  try {
    createRecordingReader(piped.path(), nullptr);
    ADD_FAILURE() << "a named pipe was opened";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(error.what(), piped.file("data.jsonl") + " is not a regular file.");
  }
}

TEST(RecordingReaderTest, FolderQuestions) {
  TemporaryDirectory tmp;
  std::vector<std::string> lines;
  // Frame lines numbered from 0 at 30 fps; the second is at number 1, 10 s.
  for (int i = 0; i <= 61; ++i)
    lines.push_back(test::frameLine(10.0 + (i - 1) / 30.0, i, "{\"cameraInd\":0}"));
  test::writeRecording(tmp.path(), lines);
  // The video and picture files are empty; only their presence and names count for these
  // questions.
  test::writeText(tmp.file("data.mp4"), "");
  test::writeText(tmp.file("data.mkv"), "");
  util::createDirectories(tmp.file("frames2"));
  test::writeText(tmp.file("frames2/00000000.png"), "");
  auto reader = createRecordingReader(tmp.path(), nullptr);
  bool isFolder = true;
  // Camera 0 maps to data.mp4 as a file, camera 1 to the frames2 folder holding a png, and camera
  // 2 to an empty string because it has neither.
  EXPECT_EQ(reader->framePath(0, &isFolder), tmp.file("data.mp4"));
  EXPECT_FALSE(isFolder);
  EXPECT_EQ(reader->framePath(1, &isFolder), tmp.file("frames2"));
  EXPECT_TRUE(isFolder);
  EXPECT_EQ(reader->framePath(2, &isFolder), "");
  // With data.mp4 and data.mkv in the folder, videoCount is 2.
  EXPECT_EQ(reader->videoCount(), 2);
  EXPECT_EQ(reader->path(), tmp.file("data.jsonl"));
  double fps = 0;
  EXPECT_TRUE(reader->estimateFrameRate(&fps));
  EXPECT_EQ(fps, 30.0);

  // Restart rewinds to the version line.
  InputSample sample;
  // Two reads move past the version line and the first frame line before the rewind.
  reader->next(sample);
  reader->next(sample);
  reader->restart();
  // After restart, the first sample is the version line again (no frames), then frame number 0.
  ASSERT_TRUE(reader->next(sample));
  EXPECT_FALSE(sample.frames);
  ASSERT_TRUE(reader->next(sample));
  EXPECT_EQ(sample.frameNumber, 0);

  // With only two frame lines the estimate fails and sets fps to -1, overwriting the 30 from
  // before.
  TemporaryDirectory few;
  test::writeRecording(few.path(), {test::frameLine(1, 0, "{\"cameraInd\":0}"),
                                    test::frameLine(2, 1, "{\"cameraInd\":0}")});
  auto fewReader = createRecordingReader(few.path(), nullptr);
  EXPECT_FALSE(fewReader->estimateFrameRate(&fps));
  EXPECT_EQ(fps, -1.0);
  EXPECT_EQ(fewReader->videoCount(), 0);  // a recording without its videos

  // Frame times a picosecond apart give no frame rate (it would not fit the
  // frame step computed from it).
  TemporaryDirectory fast;
  // Frame numbers 0 to 2 over 1e-12 s give 1e+12 fps; the estimate is rejected with a warning
  // instead of being used.
  test::writeRecording(fast.path(), {R"({"frames":[],"number":0,"time":0.0})",
                                     R"({"frames":[],"number":1,"time":0.0})",
                                     R"({"frames":[],"number":2,"time":1e-12})"});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(createRecordingReader(fast.path(), nullptr)->estimateFrameRate(&fps));
  EXPECT_EQ(fps, -1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: The frame numbers and times of " + fast.file("data.jsonl") +
                " give 1e+12 frames per second, which no camera delivers; the estimate is not "
                "used.\n");
}

}  // namespace
}  // namespace replay
