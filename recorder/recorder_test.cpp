/*
 * Drives Recorder end to end in a fresh temporary folder per case: each case creates a recorder
 * with Recorder::create, calls its record and write methods, and lets it go out of scope before
 * reading data.jsonl, data.bin, data2.bin and the freak descriptor files back. Failures come from
 * a folder path under a plain file or from files symlinked to /dev/full. Warnings sent to stderr
 * are captured and matched or counted. The threaded cases check that concurrent callers give whole
 * JSON lines in each caller's order, and that output lines are built on the thread named RecJSONL.
 */
#include "recorder/recorder.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parameters/parameters.h"
#include "recorder/freak_descriptor_file.h"
#include "recorder/recording_test_helpers.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"
#include "util/process_utils.h"

namespace recorder {
namespace {

using orvandel::ColorFormat;
using testing_support::TemporaryDirectory;

odometry::Parameters rawParameters() {
  odometry::Parameters parameters;
  parameters.odometry.recordRawFrames = true;
  return parameters;
}

// Returns all stderr text written while run executes; callers create and destroy the recorder
// inside run, so warnings printed while it shuts down are captured too.
std::string captureStderr(const std::function<void()> &run) {
  testing::internal::CaptureStderr();
  run();
  return testing::internal::GetCapturedStderr();
}

TEST(RecorderTest, StartsEveryRecordingWithTheVersionLine) {
  TemporaryDirectory tmp;
  const std::string folder = tmp.file("a/b/recording");
  { Recorder::create(folder, rawParameters()); }
  // The inner scope has already destroyed the recorder, so the file holds only the version line.
  EXPECT_EQ(util::readFile(folder + "/data.jsonl"), "{\"version\":\"1.0.0\"}\n");
  {
    auto recorder = Recorder::create(folder, rawParameters());
    recorder->recordAcc(1, {0, 0, 0});
  }
  { Recorder::create(folder, rawParameters()); }  // truncates
  EXPECT_EQ(util::readFile(folder + "/data.jsonl"), "{\"version\":\"1.0.0\"}\n");
}

TEST(RecorderTest, WritesTheFolderCopiesEachWithOneNewline) {
  TemporaryDirectory tmp;
  auto recorder = Recorder::create(tmp.path(), rawParameters());
  recorder->writeCalibration("{\"cameras\":[]}");
  EXPECT_EQ(util::readFile(tmp.file("calibration.json")), "{\"cameras\":[]}\n");
  // Overwrites the file written by writeCalibration rather than appending to it.
  recorder->writeCalibrationJson("{}");
  EXPECT_EQ(util::readFile(tmp.file("calibration.json")), "{}\n");
  recorder->writeConfiguration("{\"a\":\"1\"}\n");
  // One newline is appended even when the text already ends in one, giving two.
  EXPECT_EQ(util::readFile(tmp.file("configuration.json")), "{\"a\":\"1\"}\n\n");
  recorder->writeVioConfig("a: 1");
  EXPECT_EQ(util::readFile(tmp.file("vio_config.yaml")), "a: 1\n");
}

TEST(RecorderTest, AnUnwritableFolderIsReportedOnceAndRecordingGoesOn) {
  TemporaryDirectory tmp;
  { std::ofstream(tmp.file("file")) << "x"; }
  const std::string folder = tmp.file("file/recording");
  const std::string err = captureStderr([&] {
    auto recorder = Recorder::create(folder, rawParameters());
    recorder->recordAcc(1, {1, 2, 3});
    recorder->recordJson(nlohmann::json{{"a", 1}});
    const std::vector<std::uint8_t> pixels(8);
    recorder->recordMonoFrame(1, 4, 2, pixels.data(), nullptr, ColorFormat::GRAY, 30);
    recorder->writeCalibration("{}");
  });
  const std::string message = "Orvandel ERROR: Couldn't open file in " + folder + "\n";
  ASSERT_NE(err.find(message), std::string::npos) << err;
  // Searching again past the first hit must fail: four record calls still print the open error
  // only once.
  EXPECT_EQ(err.find(message, err.find(message) + 1), std::string::npos) << err;
  EXPECT_NE(err.find("Orvandel WARN: Could not write " + folder + "/calibration.json"),
            std::string::npos)
      << err;
}

// A full disk (here /dev/full in place of a file) loses no line silently:
// one warning, no further line, the other streams go on, and the failure is
// kept for the host to read.
TEST(RecorderTest, AFileThatCannotBeWrittenStopsItsStreamAndIsKeptAsTheFailure) {
  const std::vector<std::uint8_t> pixels(8, 7);
  {
    SCOPED_TRACE("data.jsonl");
    TemporaryDirectory tmp;
    // Every write to /dev/full fails with ENOSPC, which gives the "No space left on device" text
    // below.
    ASSERT_EQ(symlink("/dev/full", tmp.file("data.jsonl").c_str()), 0);
    std::string failure;
    const std::string err = captureStderr([&] {
      auto recorder = Recorder::create(tmp.path(), rawParameters());
      for (int i = 0; i < 3; ++i) {
        recorder->recordAcc(i, {1, 2, 3});
        recorder->recordMonoFrame(i, 4, 2, pixels.data(), nullptr, ColorFormat::GRAY, 30);
      }
      failure = recorder->failure();
    });
    const std::string message = "Recording: " + tmp.path() +
                                "/data.jsonl could not be written (No space left on device); no "
                                "further line is recorded.";
    EXPECT_EQ(failure, message);
    EXPECT_EQ(err, "Orvandel WARN: " + message + "\n");
    // Frames still reach data.bin while data.jsonl fails: 3 frames of 8 bytes give 24 bytes.
    EXPECT_EQ(util::readFile(tmp.file("data.bin")).size(), 3 * pixels.size());
  }
  {
    SCOPED_TRACE("frame stream");
    TemporaryDirectory tmp;
    ASSERT_EQ(symlink("/dev/full", tmp.file("data.bin").c_str()), 0);
    std::string failure;
    const std::string err = captureStderr([&] {
      auto recorder = Recorder::create(tmp.path(), rawParameters());
      for (int i = 0; i < 3; ++i) {
        recorder->recordMonoFrame(i, 4, 2, pixels.data(), nullptr, ColorFormat::GRAY, 30);
      }
      recorder->recordAcc(3, {1, 2, 3});
      failure = recorder->failure();
    });
    EXPECT_EQ(failure, "Recording: frames of " + tmp.path() + "/data.bin could not be written.");
    const std::vector<std::string> lines = test::recordedLines(tmp.path());
    // Three frames give two lines each, with the even ones being the dropped-frame markers checked
    // below, and the accelerometer sample gives the seventh: 3*2+1 = 7.
    ASSERT_EQ(lines.size(), 7u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(lines[2 * i], "{\"droppedFrame\":true,\"time\":" + std::to_string(i) + ".0}");
    }
    // rfind from position 0 tests a prefix: the last line is the accelerometer sample, recorded
    // after the frame stream failed.
    EXPECT_EQ(lines[6].rfind("{\"sensor\"", 0), 0u);
    EXPECT_NE(err.find("Orvandel WARN: Could not write the recording file"), std::string::npos);
  }
}

TEST(RecorderTest, LinesThatAreNotJsonAreSkippedAndTheWriterGoesOn) {
  TemporaryDirectory tmp;
  const std::string err = captureStderr([&] {
    auto recorder = Recorder::create(tmp.path(), rawParameters());
    recorder->recordJsonString("{not json");
    recorder->recordJsonString("{\"a\":1} // comment");
    recorder->recordJsonString("");
    // The 0xff byte makes the pose name invalid UTF-8.
    recorder->recordPose("bad\xff name", {1, {0, 0, 0}, {0, 0, 0, 1}});
    // A lone 0xc3 is a UTF-8 lead byte with no continuation byte.
    recorder->recordJson(nlohmann::json{{"text", "\xc3"}});
    recorder->recordAcc(2, {0, 0, 0});
  });
  const std::vector<std::string> lines = test::recordedLines(tmp.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,0.0]},"time":2.0})");
  std::size_t warnings = 0;
  for (std::size_t at = err.find("Orvandel WARN: Recording line skipped: ");
       at != std::string::npos; at = err.find("Orvandel WARN: Recording line skipped: ", at + 1)) {
    ++warnings;
  }
  // One warning for each of the five bad calls above; only the accelerometer line is written.
  EXPECT_EQ(warnings, 5u) << err;
}

TEST(RecorderTest, UnrecordableColourFormatsThrowBeforeAnythingIsRecorded) {
  TemporaryDirectory tmp;
  const std::vector<std::uint8_t> pixels(64);
  const std::uint8_t *p = pixels.data();
  {
    auto recorder = Recorder::create(tmp.path(), rawParameters());
    // The images are absent, but their format would be named on the line.
    EXPECT_THROW(recorder->recordMonoDepthFeatures(1, 4, 2, nullptr, 0, p, ColorFormat::GRAY16,
                                                   nullptr, nullptr, ColorFormat::FLOAT32, 1, 30),
                 std::invalid_argument);
    // 9 is cast to ColorFormat and used as the colour image's format.
    EXPECT_THROW(recorder->recordRGBDFrame(1, 4, 2, 4, 2, p, p, static_cast<ColorFormat>(9),
                                           ColorFormat::GRAY16, 1, 30, true),
                 std::invalid_argument);
    EXPECT_THROW(recorder->recordMonoFrame(1, 4, 2, p, nullptr, ColorFormat::NONE, 30),
                 std::invalid_argument);
    // The raw recorder cannot store BGR: the first frame is not written either.
    orvandel::InputFrame frames[2];
    frames[0].data = p;
    frames[0].width = 4;
    frames[0].height = 2;
    frames[1] = frames[0];
    frames[1].colorFormat = ColorFormat::BGR;
    // The set's second frame is BGR; the throw must come before the first, valid frame is stored.
    EXPECT_THROW(recorder->recordFrameSet({frames, 2, 1.0, 0}, 30), std::invalid_argument);
  }
  // Nothing from any of the four calls reached the line file or either frame file.
  EXPECT_TRUE(test::recordedLines(tmp.path()).empty());
  EXPECT_FALSE(util::fileExists(tmp.file("data.bin")));
  EXPECT_FALSE(util::fileExists(tmp.file("data2.bin")));
}

TEST(RecorderTest, BadVideoSettingsThrowAndLeaveTheOldRecording) {
  TemporaryDirectory tmp;
  { std::ofstream(tmp.file("data.jsonl")) << "{\"version\":\"1.0.0\"}\n{\"a\":1}\n"; }
  odometry::Parameters parameters;
  // An extension carrying a space and an extra flag is refused.
  parameters.odometry.videoFileExtension = "mkv -y";
  EXPECT_THROW(Recorder::create(tmp.path(), parameters), std::invalid_argument);
  parameters.odometry.videoFileExtension = "mkv";
  // An empty argument list names no encoder.
  parameters.odometry.videoEncoderArguments = "";
  EXPECT_THROW(Recorder::create(tmp.path(), parameters), std::invalid_argument);
  // Both refusals leave the existing data.jsonl unchanged, so it was not truncated.
  EXPECT_EQ(util::readFile(tmp.file("data.jsonl")), "{\"version\":\"1.0.0\"}\n{\"a\":1}\n");
}

TEST(RecorderTest, FrameSetsPackStridedFramesAndWriteDescriptorFiles) {
  TemporaryDirectory tmp;
  // Rows are 6 bytes apart but 4 pixels wide, so each row carries 2 bytes of padding that packing
  // must drop.
  const int stride = 6;
  const std::vector<std::uint8_t> pixels = test::patternPixels(stride * 2, 4);
  orvandel::FreakKeyPoint keyPoints[3];
  for (int k = 0; k < 3; ++k) {
    // Each key point gets distinct bytes (k*64+b), so a record written in the wrong slot would not
    // compare equal.
    for (int b = 0; b < 64; ++b) keyPoints[k].descriptor[b] = static_cast<std::uint8_t>(k * 64 + b);
    keyPoints[k].x = 10.5f + k;
    keyPoints[k].y = -2.0f;
    keyPoints[k].attribute = 0.25f;
    keyPoints[k].reserved = 0x04030201u;
    // Distinct byte values let the checks below find which byte of reserved and of size lands at
    // record offsets 76 and 77.
    keyPoints[k].size = 0x0a0b0c0d + k;
  }
  const orvandel::FreakKeyPointList list{keyPoints, 3};
  orvandel::InputFrame frames[2];
  frames[0].data = pixels.data();
  frames[0].width = 4;
  frames[0].height = 2;
  frames[0].stride = stride;
  frames[1] = frames[0];
  frames[0].extraData = &list;
  frames[0].extraDataType = orvandel::InputFrame::kFreakKeyPoints;
  frames[1].extraData = &list;
  // Any type other than kFreakKeyPoints is ignored, so no freak2 folder appears.
  frames[1].extraDataType = 3;  // not FREAK: no descriptors
  {
    auto recorder = Recorder::create(tmp.path(), rawParameters());
    recorder->recordFrameSet({frames, 2, 1.0, 0}, 30);
    recorder->recordAcc(1.5, {0, 0, 0});
    recorder->recordFrameSet({frames, 1, 2.0, 1}, 30);
    // A width that differs from the earlier frames is refused; the set is recorded as dropped.
    frames[0].width = 3;  // another size: refused, recorded as a dropped frame
    recorder->recordFrameSet({frames, 1, 3.0, 2}, 30);
  }
  std::vector<std::uint8_t> packed;
  // Packed frame: bytes 0..3 and 6..9 of the pattern, 8 bytes in all.
  for (int row = 0; row < 2; ++row) {
    packed.insert(packed.end(), pixels.begin() + row * stride, pixels.begin() + row * stride + 4);
  }
  std::vector<std::uint8_t> twice = packed;
  twice.insert(twice.end(), packed.begin(), packed.end());
  // data.bin holds camera 0 from the first two sets (2 * 8 = 16 bytes); data2.bin only the first
  // set, the only one with two frames.
  EXPECT_EQ(test::readBytes(tmp.file("data.bin")), twice);
  EXPECT_EQ(test::readBytes(tmp.file("data2.bin")), packed);

  const std::vector<std::string> lines = test::recordedLines(tmp.path());
  // Lines: set 0, the accelerometer sample, set 1, the dropped marker, and a line for set 2
  // carrying its number.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find(R"({"cameraInd":1,"colorFormat":"gray"})"), std::string::npos);
  // The first camera's descriptors go to the folder freak1, one file per frame-set number, eight
  // digits wide.
  EXPECT_NE(lines[2].find(R"("descriptorPath":"freak1/00000001.bin")"), std::string::npos);
  EXPECT_EQ(lines[3], R"({"droppedFrame":true,"time":3.0})");
  EXPECT_NE(lines[4].find(R"("number":2)"), std::string::npos);

  // All three frame sets, including the refused third one, wrote a descriptor file.
  for (const char *name : {"freak1/00000000.bin", "freak1/00000001.bin", "freak1/00000002.bin"}) {
    const std::vector<std::uint8_t> file = test::readBytes(tmp.file(name));
    // Each record holds 64 descriptor bytes, then x, y and attribute as 4-byte floats at offsets
    // 64, 68 and 72, then the bytes at 76 and 77.
    ASSERT_EQ(file.size(), 3 * kDescriptorRecordBytes) << name;
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t *record = file.data() + k * kDescriptorRecordBytes;
      EXPECT_EQ(std::memcmp(record, keyPoints[k].descriptor, 64), 0);
      float x, y, attribute;
      std::memcpy(&x, record + 64, 4);
      std::memcpy(&y, record + 68, 4);
      std::memcpy(&attribute, record + 72, 4);
      EXPECT_EQ(x, 10.5f + k);
      EXPECT_EQ(y, -2.0f);
      EXPECT_EQ(attribute, 0.25f);
      // 0x01 is the least significant byte of reserved, and 0x0d+k the least significant byte of
      // size.
      EXPECT_EQ(record[76], 0x01);
      EXPECT_EQ(record[77], 0x0d + k);
    }
  }
  EXPECT_FALSE(util::isDirectory(tmp.file("freak2")));
}

// An output whose text takes a while, so that lines queue up behind it.
class SlowOutput : public orvandel::VioOutput {
 public:
  orvandel::CameraPose getCameraPose(int) const override { throw std::out_of_range("no cameras"); }
  std::string asJson() const override {
    // The 300 ms delay makes the 5000 gyro lines recorded next queue up behind this line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return R"({"output":0})";
  }
};

TEST(RecorderTest, ARecorderDestroyedWithLinesQueuedWritesThemAll) {
  TemporaryDirectory tmp;
  constexpr int kLines = 5000;
  {
    auto recorder = Recorder::create(tmp.path(), rawParameters());
    recorder->recordVioOutput(std::make_shared<SlowOutput>());
    for (int i = 0; i < kLines; ++i) recorder->recordGyro(i, {0, 0, 0});
  }
  const std::vector<std::string> lines = test::recordedLines(tmp.path());
  // Every queued line is written before destruction finishes, and the slow output, recorded first,
  // stays first.
  ASSERT_EQ(lines.size(), kLines + 1u);
  EXPECT_EQ(lines.front(), R"({"output":0})");
  EXPECT_EQ(lines.back(),
            R"({"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]},"time":4999.0})");
}

// Tells which thread builds the output lines.
class ThreadNameProbe : public orvandel::VioOutput {
 public:
  orvandel::CameraPose getCameraPose(int) const override { throw std::out_of_range("no cameras"); }
  explicit ThreadNameProbe(std::string *name) : name(name) {}
  std::string asJson() const override {
    char buffer[16] = {};
    // Linux thread names are at most 15 characters plus the terminator, which fits the 16-byte
    // buffer.
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    *name = buffer;
    return "{}";
  }

 private:
  // Points at a string owned by the case; it is read only after the recorder is destroyed and its
  // writer has finished.
  std::string *name;
};

TEST(RecorderTest, ThreadsRecordingAtOnceGiveWholeLinesInTheirOwnOrder) {
  TemporaryDirectory tmp;
  constexpr int kPerThread = 3000;
  std::string threadName;
  {
    auto recorder = Recorder::create(tmp.path(), rawParameters());
    // Both threads spin until go is set, so their records overlap in time.
    std::atomic<bool> go{false};
    std::thread imu([&] {
      while (!go) {
      }
      for (int i = 0; i < kPerThread; ++i) {
        recorder->recordAcc(i, {1, 2, 3});
        recorder->recordGyro(i, {4, 5, 6});
      }
    });
    std::thread camera([&] {
      const std::vector<std::uint8_t> pixels = test::patternPixels(32 * 24, 0);
      while (!go) {
      }
      for (int i = 0; i < kPerThread; ++i) {
        // One frame per 100 iterations: 3000 / 100 = 30 frames.
        if (i % 100 == 0) {
          recorder->recordMonoFrame(i, 32, 24, pixels.data(), nullptr, ColorFormat::GRAY, 30);
        }
        // Quotes in the name must be escaped for each line to parse as JSON.
        recorder->recordPose("pose \"quoted\"", {double(i), {1, 2, 3}, {0, 0, 0, 1}});
      }
    });
    go = true;
    imu.join();
    camera.join();
    // Recorded after both threads have joined, so the probe's line is the last one.
    recorder->recordVioOutput(std::make_shared<const ThreadNameProbe>(&threadName));
  }
  EXPECT_EQ(threadName, "RecJSONL");
  const std::vector<std::string> lines = test::recordedLines(tmp.path());
  // 6000 IMU lines, 30 frame lines, 3000 poses and the probe line: 9031.
  ASSERT_EQ(lines.size(), 2u * kPerThread + kPerThread / 100 + kPerThread + 1);
  double lastAcc = -1, lastGyro = -1, lastPose = -1;
  int frames = 0;
  // The final line is the probe's "{}", which has no time, so it is skipped.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const nlohmann::json line = nlohmann::json::parse(lines[i]);  // throws on a torn line
    const double time = line.at("time").get<double>();
    if (line.contains("sensor")) {
      // Each kind keeps its own counter, because lines from the two threads interleave.
      double &last = line["sensor"]["type"] == "accelerometer" ? lastAcc : lastGyro;
      EXPECT_EQ(time, last + 1);
      last = time;
    } else if (line.contains("frames")) {
      // Frame lines carry consecutive numbers starting at 0.
      EXPECT_EQ(line["number"], frames++);
    } else {
      EXPECT_EQ(time, lastPose + 1);
      lastPose = time;
    }
  }
  EXPECT_EQ(lastAcc, kPerThread - 1);
  EXPECT_EQ(lastGyro, kPerThread - 1);
  EXPECT_EQ(lastPose, kPerThread - 1);
  EXPECT_EQ(frames, kPerThread / 100);
}

}  // namespace
}  // namespace recorder
