// A replay whose video decoder stops before the end of data.jsonl: the
// normal end of a video shorter than its recording ends the replay as usual,
// while a decoder that dies (killed, or on an error) is an error of the
// replay, which names the video and how its decoder ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "recorder/recording_test_helpers.h"
#include "recorder/video_recorder.h"
#include "replay/replay_test_helpers.h"
#include "testing/child_processes.h"
#include "testing/temporary_directory.h"
#include "util/string_utils.h"

namespace replay {
namespace {

using orvandel::ColorFormat;
using test::TestReplay;
using testing_support::TemporaryDirectory;

// Frames larger than a pipe holds: the decoder is still writing (waiting for
// the replay to read) while the replay runs.
constexpr int kWidth = 320, kHeight = 240;

// A lossless grey video of `frames` frames and data.jsonl with `lines` frame
// lines, each after a gyroscope sample.
void writeGreyRecording(const std::string &folder, int frames, int lines) {
  {
    auto recorder = recorder::VideoRecorder::create(folder, "ffv1", "mkv", false);
    for (int i = 0; i < frames; ++i) {
      const auto pixels = recorder::test::patternPixels(kWidth * kHeight, i);
      ASSERT_TRUE(recorder->recordMono(kWidth, kHeight, pixels.data(), ColorFormat::GRAY, 10));
    }
  }
  const std::string entry = R"({"cameraInd":0,"colorFormat":"gray","width":)" +
                            std::to_string(kWidth) + R"(,"height":)" + std::to_string(kHeight) +
                            "}";
  std::vector<std::string> text;
  for (int i = 0; i < lines; ++i) {
    text.push_back(test::gyroLine(i * 0.1));
    text.push_back(test::frameLine(i * 0.1, i, entry));
  }
  test::writeRecording(folder, text, 1);
}

TEST(ReplayDecoderTest, AVideoShorterThanItsRecordingEndsTheReplayNormally) {
  TemporaryDirectory tmp;
  writeGreyRecording(tmp.path(), 5, 8);
  TestReplay run(tmp.path(), {}, nullptr, "useStereo: false");
  testing::internal::CaptureStderr();
  run.replay->runReplay();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.replay->discardedFrames(), 3);
  EXPECT_EQ(run.log->named("addMonoFrame").size(), 5u);
  EXPECT_NE(warnings.find("Discarding a bad frame 7 of camera 0."), std::string::npos) << warnings;
}

// Killed by a signal (SIGKILL), or ended on an error status (ffmpeg answers
// SIGTERM with exit status 255), part way through its video.
TEST(ReplayDecoderTest, ADecoderThatDiesMidRunIsAnErrorOfTheReplay) {
  struct Case {
    int signal;
    const char *ending;
  };
  for (const Case c : {Case{SIGKILL, " was ended by signal 9 (Killed) after "},
                       Case{SIGTERM, " exited with status 255 after "}}) {
    SCOPED_TRACE(c.ending);
    TemporaryDirectory tmp;
    writeGreyRecording(tmp.path(), 30, 30);
    const std::string video = tmp.file("data.mkv");
    TestReplay run(tmp.path(), {}, nullptr, "useStereo: false");
    for (int line = 0; line < 6; ++line) ASSERT_TRUE(run.replay->replayOneLine());
    const pid_t decoder = testing_support::waitForChildProcess("ffmpeg", "file:" + video);
    ASSERT_GT(decoder, 0) << "no decoder reads " << video;
    ASSERT_EQ(::kill(decoder, c.signal), 0);
    try {
      testing::internal::CaptureStderr();
      run.replay->runReplay();
      testing::internal::GetCapturedStderr();
      ADD_FAILURE() << "the replay ended normally";
    } catch (const std::runtime_error &error) {
      testing::internal::GetCapturedStderr();
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("The ffmpeg decoder of " + video + c.ending, 0), 0u) << message;
      EXPECT_NE(message.find(" frames; the rest of the video cannot be read."), std::string::npos)
          << message;
    }
    EXPECT_LT(run.log->named("addMonoFrame").size(), 30u);
  }
}

// The real program of that name on PATH, or "".
std::string programOnPath(const std::string &name) {
  std::vector<std::string> folders;
  util::split(std::getenv("PATH") ? std::getenv("PATH") : "", folders, ':');
  for (const std::string &folder : folders) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A PATH without ffprobe, or without ffmpeg: building the replay throws an
// error naming the program and the video, and the host goes on.
TEST(ReplayDecoderTest, AMissingVideoProgramIsAnErrorNamingIt) {
  TemporaryDirectory tmp;
  writeGreyRecording(tmp.path(), 3, 3);
  const struct {
    const char *present;
    const char *missing;
  } cases[] = {{nullptr, "ffprobe"}, {"ffprobe", "ffmpeg"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.missing);
    TemporaryDirectory programs;
    if (c.present) {
      const std::string real = programOnPath(c.present);
      ASSERT_NE(real, "") << c.present << " is not installed";
      ASSERT_EQ(::symlink(real.c_str(), programs.file(c.present).c_str()), 0);
    }
    recorder::test::ScopedPath only(programs.path(), true);
    try {
      TestReplay run(tmp.path(), {}, nullptr, "useStereo: false");
      ADD_FAILURE() << "built without " << c.missing;
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(std::string(error.what()),
                "The video " + tmp.file("data.mkv") + " cannot be read: the program `" + c.missing +
                    "` (part of ffmpeg) is not installed or not on PATH");
    }
  }
}

// A background replay let go without close() cannot hand the dead decoder's
// error to the host: it prints it, so that the run is not taken for one of
// a short video.
TEST(ReplayDecoderTest, ABackgroundReplayLetGoWithADeadDecoderPrintsItsError) {
  TemporaryDirectory tmp;
  writeGreyRecording(tmp.path(), 30, 30);
  const std::string video = tmp.file("data.mkv");
  TestReplay run(tmp.path(), {}, nullptr, "useStereo: false");
  run.replay->setPlaybackSpeed(1.0);  // three seconds: the decoder is still writing
  run.replay->startReplay();
  const pid_t decoder = testing_support::waitForChildProcess("ffmpeg", "file:" + video);
  ASSERT_GT(decoder, 0) << "no decoder reads " << video;
  ASSERT_EQ(::kill(decoder, SIGKILL), 0);
  ASSERT_TRUE(test::waitUntil([&] { return run.replay->isFinished(); }));
  testing::internal::CaptureStderr();
  run.replay.reset();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("The replay stopped on an error (The ffmpeg decoder of " + video +
                          " was ended by signal 9 (Killed) after "),
            std::string::npos)
      << warnings;
}

}  // namespace
}  // namespace replay
