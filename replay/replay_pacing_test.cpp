// Real-time pacing of a whole replay, and stopping a replay that runs on its
// own thread.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "recorder/recording_test_helpers.h"
#include "recorder/video_recorder.h"
#include "replay/replay_test_helpers.h"
#include "testing/temporary_directory.h"

namespace replay {
namespace {

using Clock = std::chrono::steady_clock;
using test::TestReplay;
using testing_support::TemporaryDirectory;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Frame lines of host features (no images; the entries carry the size) at
// the given recording times, each after a gyroscope line.
void writeFrames(const std::string &folder, const std::vector<double> &times) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < times.size(); ++i) {
    lines.push_back(test::gyroLine(times[i]));
    lines.push_back(test::frameLine(
        times[i], int(i), R"({"cameraInd":0,"colorFormat":"none","width":16,"height":12})"));
  }
  test::writeRecording(folder, lines);
}

std::vector<double> span(double from, double to, double step) {
  std::vector<double> times;
  for (double t = from; t <= to + 1e-9; t += step) times.push_back(t);
  return times;
}

TEST(ReplayPacingTest, DryRunsTakeTheRecordingsDurationOverTheSpeed) {
  struct Case {
    const char *name;
    std::vector<double> times;
    double speed;
    double seconds;  // expected duration of the replay
  };
  std::vector<double> gap = span(10.0, 10.5, 0.1);
  for (double t : span(15.5, 16.0, 0.1)) gap.push_back(t);
  const std::vector<Case> cases = {
      {"speed 1", span(10.0, 11.5, 0.1), 1.0, 1.5},
      {"speed 2", span(10.0, 11.5, 0.1), 2.0, 0.75},
      {"a 5 s gap is skipped", gap, 1.0, 1.0},
      {"a 5 s gap is skipped at speed 2", gap, 2.0, 0.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory tmp;
    writeFrames(tmp.path(), c.times);
    TestReplay run(tmp.path());
    run.replay->setDryRun(true);
    run.replay->setPlaybackSpeed(c.speed);
    std::vector<double> delays;
    run.replay->setSampleCallback([&](const odometry::InputSample &sample, double delay) {
      if (sample.frames) delays.push_back(delay);
    });
    const Clock::time_point start = Clock::now();
    run.replay->runReplay();
    const double elapsed = secondsSince(start);
    // Sleeps never end early; a loaded machine may end them late.
    EXPECT_GE(elapsed, c.seconds - 0.02);
    EXPECT_LE(elapsed, c.seconds + 0.4);
    EXPECT_TRUE(run.log->snapshot().empty());  // a dry run feeds nothing
    ASSERT_EQ(delays.size(), c.times.size());
    if (c.times == gap) {
      EXPECT_NEAR(delays[6], 5.0 / c.speed, 0.2);
    }
  }
}

TEST(ReplayPacingTest, UnlimitedSpeedNeverSleeps) {
  TemporaryDirectory tmp;
  writeFrames(tmp.path(), span(10.0, 40.0, 0.5));
  TestReplay run(tmp.path());
  run.replay->setPlaybackSpeed(-1.0);
  std::vector<double> delays;
  run.replay->setSampleCallback(
      [&](const odometry::InputSample &, double delay) { delays.push_back(delay); });
  const Clock::time_point start = Clock::now();
  run.replay->runReplay();
  EXPECT_LT(secondsSince(start), 1.0);
  for (double delay : delays) EXPECT_EQ(delay, 0.0);
  EXPECT_EQ(run.log->named("addMonoFeatures").size(), 61u);
}

int threadCount() {
  int count = 0;
  DIR *tasks = opendir("/proc/self/task");
  while (dirent *entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// The thread count once it has come down to `expected`, or after 2 s. A
// joined thread's entry can outlive the join for a moment: the join returns
// once the exiting thread has let go of the process's memory, a little before
// the kernel removes its entry, which on a busy machine shows as one thread
// too many.
int threadCountSettlingAt(int expected) {
  const Clock::time_point start = Clock::now();
  int count = threadCount();
  while (count > expected && secondsSince(start) < 2.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = threadCount();
  }
  return count;
}

// Processes whose parent is this one, zombies included.
int childCount() {
  int count = 0;
  DIR *processes = opendir("/proc");
  while (dirent *entry = readdir(processes)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(line.substr(end + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    count += parent == getpid();
  }
  closedir(processes);
  return count;
}

TEST(ReplayPacingTest, CloseWhileRunningReturnsPromptlyAndLeavesNothingRunning) {
  TemporaryDirectory tmp;
  {
    // 40 colour frames 0.5 s apart: 20 s at the recorded speed, decoded by
    // an ffmpeg child on the "videoInput" thread.
    auto recorder = recorder::VideoRecorder::create(tmp.path(), "ffv1", "mkv", false);
    for (int i = 0; i < 40; ++i) {
      const auto pixels = recorder::test::patternPixels(16 * 12 * 3, i);
      recorder->recordFrame(16, 12, pixels.data(), orvandel::ColorFormat::RGB, false, 2, 0, 0);
    }
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back(test::gyroLine(i * 0.5));
    lines.push_back(test::frameLine(i * 0.5, i, R"({"cameraInd":0,"colorFormat":"rgb"})"));
  }
  test::writeRecording(tmp.path(), lines);

  const int threadsBefore = threadCount();
  {
    TestReplay run(tmp.path(), {}, nullptr, "useStereo: false");
    run.replay->startReplay();
    ASSERT_TRUE(test::waitUntil([&] { return run.log->named("addMonoFrame").size() >= 2; }));
    EXPECT_GE(childCount(), 1);  // the decoder
    const Clock::time_point start = Clock::now();
    run.replay->close();
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_TRUE(run.replay->isFinished());
    EXPECT_TRUE(run.log->destroyed);
    EXPECT_EQ(childCount(), 0);
    // Only the idle "replayQueue" worker is left until the replay goes.
    EXPECT_EQ(threadCountSettlingAt(threadsBefore + 1), threadsBefore + 1);
    EXPECT_LT(run.log->named("addMonoFrame").size(), 10u);
    EXPECT_FALSE(run.replay->replayOneLine());
  }
  EXPECT_EQ(threadCountSettlingAt(threadsBefore), threadsBefore);

  // Closing before any step leaves the next step to end the replay.
  TestReplay idle(tmp.path(), {}, nullptr, "useStereo: false");
  idle.replay->close();
  EXPECT_FALSE(idle.replay->replayOneLine());
  EXPECT_TRUE(idle.log->snapshot().empty());
}

TEST(ReplayPacingTest, GnssPauseCanBeSwitchedWhileTheReplayRuns) {
  TemporaryDirectory tmp;
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    lines.push_back(R"({"gps":{"accuracy":2,"latitude":60,"longitude":24,"altitude":10},"time":)" +
                    std::to_string(1.0 + i * 0.01) + "}");
  }
  test::writeRecording(tmp.path(), lines);
  TestReplay run(tmp.path());
  run.replay->toggleInputFilter(0);  // on before the start: nothing passes
  run.replay->toggleInputFilter(7);  // no such filter
  run.replay->startReplay();
  std::thread switcher([&] {
    for (int i = 0; i < 3; ++i) run.replay->toggleInputFilter(1);
  });
  switcher.join();
  ASSERT_TRUE(test::waitUntil([&] { return run.replay->isFinished(); }));
  run.replay->close();
  EXPECT_TRUE(run.log->named("addGnss").empty());

  TestReplay twice(tmp.path());
  twice.replay->toggleInputFilter(0);
  twice.replay->toggleInputFilter(0);
  twice.replay->runReplay();
  EXPECT_EQ(twice.log->named("addGnss").size(), 400u);
}

}  // namespace
}  // namespace replay
