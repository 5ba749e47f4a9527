// The recorder with its default, encoded frame streams.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "recorder/recording_test_helpers.h"
#include "testing/child_processes.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace recorder {
namespace {

using orvandel::ColorFormat;
using testing_support::TemporaryDirectory;

TEST(RecorderFfmpegTest, StereoRecordingIsReadableByFfmpegAndAnyJsonTool) {
  TemporaryDirectory tmp;
  constexpr int kWidth = 64, kHeight = 48, kFrames = 5;
  std::vector<std::uint8_t> left, right;
  {
    odometry::Parameters parameters;
    parameters.odometry.videoEncoderArguments = "ffv1";
    auto recorder = Recorder::create(tmp.path(), parameters);
    for (int i = 0; i < kFrames; ++i) {
      const auto l = test::patternPixels(kWidth * kHeight, i);
      const auto r = test::patternPixels(kWidth * kHeight, 10 + i);
      recorder->recordGyro(i * 0.1, {0, 0, 1});
      recorder->recordStereoFrame(i * 0.1, kWidth, kHeight, l.data(), r.data(), nullptr, nullptr,
                                  ColorFormat::GRAY, 10);
      left.insert(left.end(), l.begin(), l.end());
      right.insert(right.end(), r.begin(), r.end());
    }
  }
  EXPECT_EQ(test::decodeVideo(tmp.file("data.mkv"), "gray"), left);
  EXPECT_EQ(test::decodeVideo(tmp.file("data2.mkv"), "gray"), right);
  EXPECT_FALSE(util::fileExists(tmp.file("data1.mkv")));

  // Every line reads back through a JSON tool of its own.
  util::ExitStatus status;
  const std::string out = util::readChildOutput(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "lines = [json.loads(l) for l in open(sys.argv[1])]\n"
       "print(len(lines), sum('frames' in l for l in lines), lines[-1]['number'])",
       tmp.file("data.jsonl")},
      &status);
  EXPECT_TRUE(status.success());
  EXPECT_EQ(out, "11 5 4\n");
}

// Without ffmpeg on PATH the recorder starts and records what needs no
// encoder; a frame with pixels is refused with an error naming ffmpeg, and
// the host and the recording go on.
TEST(RecorderFfmpegTest, MissingFfmpegFailsOnlyAtTheFirstFrame) {
  TemporaryDirectory tmp, empty;
  const std::vector<std::uint8_t> pixels(16);
  {
    test::ScopedPath path(empty.path(), true);
    auto recorder = Recorder::create(tmp.path(), odometry::Parameters());
    recorder->recordAcc(1, {0, 0, 0});
    recorder->recordMonoFrame(1, 4, 4, nullptr, nullptr, ColorFormat::GRAY, 30);
    try {
      recorder->recordMonoFrame(2, 4, 4, pixels.data(), nullptr, ColorFormat::GRAY, 30);
      ADD_FAILURE() << "recorded without ffmpeg";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(std::string(error.what()),
                "Recording " + tmp.file("data.mkv") +
                    " needs the program `ffmpeg`, which is not installed or not on PATH: install "
                    "ffmpeg, or set recordRawFrames: true to record raw frames");
    }
    recorder->recordAcc(3, {0, 0, 0});
  }
  const std::string lines = util::readFile(tmp.file("data.jsonl"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;  // version, 2 acc, 1 frame
  EXPECT_FALSE(util::fileExists(tmp.file("data.mkv")));
}

TEST(RecorderFfmpegTest, AnEncoderThatDiesGivesDroppedFramesNotADeadHost) {
  struct sigaction previous;
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaults, &previous);

  test::FakeFfmpeg ffmpeg(/*dies=*/true);
  test::ScopedPath path(ffmpeg.path());
  TemporaryDirectory tmp;
  const std::vector<std::uint8_t> pixels = test::patternPixels(752 * 480, 1);
  testing::internal::CaptureStderr();
  {
    auto recorder = Recorder::create(tmp.path(), odometry::Parameters());
    for (int i = 0; i < 10; ++i) {
      recorder->recordMonoFrame(i, 752, 480, pixels.data(), nullptr, ColorFormat::GRAY, 30);
    }
  }
  testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = test::recordedLines(tmp.path());
  int dropped = 0, frames = 0;
  for (const std::string &line : lines) {
    dropped += line.rfind("{\"droppedFrame\":true", 0) == 0;
    frames += line.rfind("{\"frames\"", 0) == 0;
  }
  EXPECT_EQ(frames, 10);
  EXPECT_GE(dropped, 9);
  EXPECT_EQ(lines.back(),
            R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":480,"width":752}],)"
            R"("number":9,"time":9.0})");

  sigaction(SIGPIPE, &previous, nullptr);
}

// ffmpeg without the configured encoder exits at once, often before the
// first frames have filled the pipe: every frame is reported dropped, with
// one warning, from the first frame on.
TEST(RecorderFfmpegTest, AnEncoderFfmpegDoesNotHaveDropsEveryFrameWithOneWarning) {
  TemporaryDirectory tmp;
  odometry::Parameters parameters;
  parameters.odometry.videoEncoderArguments = "nosuchencoder -crf 15";
  const std::vector<std::uint8_t> pixels = test::patternPixels(16, 1);
  std::string failure;
  testing::internal::CaptureStderr();
  {
    auto recorder = Recorder::create(tmp.path(), parameters);
    for (int i = 0; i < 3; ++i) {
      recorder->recordMonoFrame(i, 4, 4, pixels.data(), nullptr, ColorFormat::GRAY, 30);
    }
    failure = recorder->failure();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Orvandel WARN: ffmpeg has no video encoder \"nosuchencoder\" "
            "(videoEncoderArguments); the frames of " +
                tmp.file("data.mkv") + " are not recorded.\n");
  EXPECT_EQ(failure, "Recording: frames of " + tmp.file("data.mkv") + " could not be written.");
  const std::vector<std::string> lines = test::recordedLines(tmp.path());
  ASSERT_EQ(lines.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[2 * i], "{\"droppedFrame\":true,\"time\":" + std::to_string(i) + ".0}");
  }
  EXPECT_FALSE(util::fileExists(tmp.file("data.mkv")));
}

// Encoder arguments that would make ffmpeg write a file of their choosing are
// refused before any encoder runs: nothing appears outside the recording
// folder, at the path they name or in the working directory, while the
// options the recorder knows still reach the encoder.
TEST(RecorderFfmpegTest, EncoderArgumentsWriteNoFileOutsideTheRecordingFolder) {
  namespace fs = std::filesystem;
  TemporaryDirectory root;
  const fs::path recording = root.file("recording"), outside = root.file("outside"),
                 work = root.file("work");
  fs::create_directories(recording);
  fs::create_directories(outside);
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  struct Case {
    std::string arguments;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"ffv1 -force_fps " + (outside / "a.mkv").string(), false},
      {"libx264 -seek_timestamp " + (outside / "b.mkv").string(), false},
      {"libx264 -crf 15 -force_fps c.mkv", false},
      {"libx264 -preset ultrafast -tune zerolatency -x264-params keyint=30:min-keyint=30 "
       "-nostats",
       true},
  };
  constexpr int kWidth = 64, kHeight = 48, kFrames = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    odometry::Parameters parameters;
    parameters.odometry.videoEncoderArguments = c.arguments;
    bool refused = false;
    try {
      auto recorder = Recorder::create(recording.string(), parameters);
      for (int i = 0; i < kFrames; ++i) {
        const auto pixels = test::patternPixels(kWidth * kHeight, i);
        recorder->recordMonoFrame(i * 0.1, kWidth, kHeight, pixels.data(), nullptr,
                                  ColorFormat::GRAY, 10);
      }
    } catch (const std::invalid_argument &error) {
      refused = true;
      EXPECT_EQ(std::string(error.what()).rfind("videoEncoderArguments: ", 0), 0u);
    }
    EXPECT_EQ(refused, !c.accepted);
  }
  fs::current_path(previous);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(test::probeVideo((recording / "data.mkv").string())["nb_read_frames"],
            std::to_string(kFrames));
}

// Encoder-library keys and codec flags that make ffmpeg write files of their
// own (recorded here with a recording folder given relative to the working
// folder, as a host may): each is refused before any encoder runs, and the
// host's working folder, with a file of its own there, stays as it was. The
// encoder that is started runs in the recording folder, where any name that
// got through would land.
TEST(RecorderFfmpegTest, EncoderKeysThatWriteFilesAreRefusedAndTheEncoderRunsInTheRecording) {
  namespace fs = std::filesystem;
  TemporaryDirectory root;
  const fs::path work = root.file("work");
  fs::create_directories(work / "recording");
  const std::string notes = "old notes";
  std::ofstream((work / "notes.txt").string()) << notes;
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  constexpr int kWidth = 64, kHeight = 48, kFrames = 3;
  const auto record = [&](const std::string &arguments, const std::function<void()> &started) {
    odometry::Parameters parameters;
    parameters.odometry.videoEncoderArguments = arguments;
    auto recorder = Recorder::create("recording", parameters);
    for (int i = 0; i < kFrames; ++i) {
      const auto pixels = test::patternPixels(kWidth * kHeight, i);
      recorder->recordMonoFrame(i * 0.1, kWidth, kHeight, pixels.data(), nullptr, ColorFormat::GRAY,
                                10);
      if (i == 0 && started) started();
    }
  };
  for (const char *arguments :
       {"libx264 -x264-params dump-yuv=notes.txt", "libx264 -x264-params dump-yuv=.profile",
        "libx264 -x264opts stats=a.log:pass=1", "libx265 -x265-params csv=a.csv",
        "libx265 -x265-params analysis-save=a.dat", "libx264 -flags +pass1"}) {
    SCOPED_TRACE(arguments);
    try {
      record(arguments, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument &error) {
      EXPECT_EQ(std::string(error.what()).rfind("videoEncoderArguments: ", 0), 0u);
    }
  }

  const fs::path video = work / "recording" / "data.mkv";
  fs::path encoderFolder;
  record("libx264 -preset ultrafast -x264-params keyint=30:min-keyint=30 -flags +cgop", [&] {
    const pid_t encoder = testing_support::waitForChildProcess("ffmpeg", "file:" + video.string());
    ASSERT_GT(encoder, 0) << "no encoder writes " << video;
    encoderFolder = fs::read_symlink("/proc/" + std::to_string(encoder) + "/cwd");
  });
  fs::current_path(previous);

  EXPECT_EQ(encoderFolder, work / "recording");
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(work)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "recording"}));
  EXPECT_TRUE(util::readFile((work / "notes.txt").string()) == notes) << "notes.txt was replaced";
  EXPECT_EQ(test::probeVideo(video.string())["nb_read_frames"], std::to_string(kFrames));
}

// Encoder-library keys that name no file reach the encoder, which records
// every frame with them (x264's fullrange shows in the video's colour range).
// A file key inverted ("no-dump-yuv=1" would have x264 write its frames to a
// file named "false") is refused before any encoder runs, and nothing appears
// in the working folder.
TEST(RecorderFfmpegTest, EncoderKeysThatNameNoFileReachTheEncoder) {
  namespace fs = std::filesystem;
  TemporaryDirectory root;
  const fs::path work = root.file("work");
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  constexpr int kWidth = 64, kHeight = 48, kFrames = 3;
  struct Case {
    std::string arguments;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"libx264 -preset ultrafast -x264-params "
       "keyint-min=10:fps=30000/1001:sar=1/1:fullrange=on:no-mbtree=1:nocabac=1",
       true},
      {"libx265 -preset ultrafast -x265-params hdr10=1:no-sao=1:no_wpp=1:log-level=error", true},
      {"libx264 -preset ultrafast -x264-params no-dump-yuv=1", false},
      {"libx265 -preset ultrafast -x265-params no-csv=1:log-level=error", false},
  };
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.arguments);
    const std::string folder = "recording" + std::to_string(i);
    fs::create_directories(work / folder);
    folders.push_back(folder);
    odometry::Parameters parameters;
    parameters.odometry.videoEncoderArguments = c.arguments;
    try {
      auto recorder = Recorder::create(folder, parameters);
      for (int frame = 0; frame < kFrames; ++frame) {
        const auto pixels = test::patternPixels(kWidth * kHeight, frame);
        recorder->recordMonoFrame(frame * 0.1, kWidth, kHeight, pixels.data(), nullptr,
                                  ColorFormat::GRAY, 10);
      }
      EXPECT_TRUE(c.accepted) << "accepted";
    } catch (const std::invalid_argument &error) {
      EXPECT_FALSE(c.accepted) << error.what();
      EXPECT_EQ(std::string(error.what()).rfind("videoEncoderArguments: the key \"no-", 0), 0u)
          << error.what();
      continue;
    }
    auto probe = test::probeVideo((work / folder / "data.mkv").string());
    EXPECT_EQ(probe["nb_read_frames"], std::to_string(kFrames));
    if (i == 0) {
      EXPECT_EQ(probe["color_range"], "pc");
    }
  }
  fs::current_path(previous);
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(work)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, folders);
  for (const std::string &folder : folders) {
    EXPECT_FALSE(fs::exists(work / folder / "false")) << folder;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].accepted) {
      EXPECT_TRUE(fs::is_empty(work / folders[i])) << folders[i];
    }
  }
}

}  // namespace
}  // namespace recorder
