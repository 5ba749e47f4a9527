/*
 * Tests the process helpers on the running system. Programs are probed by exit status, and shell
 * metacharacters in a name never run as commands. The probe's output is discarded, thread names
 * are cut to 15 characters, and affinity is set only on the calling thread. Empty, malformed and
 * out-of-range core lists are tested, as is a core the system refuses.
 */
#include "util/process_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace util {
namespace {

using testing_support::TemporaryDirectory;

std::string currentThreadName() {
  // The buffer is 16 bytes: 15 characters plus the terminator.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

cpu_set_t currentAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
  return set;
}

TEST(CommandExistsTest, ProbesProgramsByExitStatus) {
  // This case relies on that program being installed and exiting with 0 for "-version".
  EXPECT_TRUE(commandExists("ffmpeg"));
  EXPECT_TRUE(commandExists("true"));
  EXPECT_FALSE(commandExists("false"));
  EXPECT_FALSE(commandExists("orvandel-no-such-program"));
  EXPECT_FALSE(commandExists(""));
}

TEST(CommandExistsTest, ShellMetacharactersAreJustPartOfTheName) {
  TemporaryDirectory tmp;
  const std::string marker = tmp.file("touched");
  // No program by any of these names exists, so each probe is false. The marker file staying
  // absent shows that no shell ran the text.
  for (const std::string &command :
       {"ffmpeg; touch " + marker, "ffmpeg && touch " + marker, "touch " + marker,
        "$(touch " + marker + ")", "`touch " + marker + "`", "ffmpeg | touch " + marker}) {
    EXPECT_FALSE(commandExists(command)) << command;
  }
  EXPECT_FALSE(fileExists(marker));
}

TEST(CommandExistsTest, ProbeOutputIsDiscarded) {
  // A program in PATH whose name holds shell metacharacters runs as itself,
  // with "-version" as its one argument, and its output goes nowhere.
  TemporaryDirectory tmp;
  // The script's name holds a semicolon. The script writes its first argument to a file and prints
  // noise to stdout and stderr.
  const std::string script = tmp.file("probe;x");
  {
    std::ofstream file(script);
    file << "#!/bin/sh\necho \"$1\" > '" << tmp.file("argument") << "'\necho noise\n"
         << "echo noise >&2\n";
  }
  // The script must be executable for the PATH lookup to run it.
  chmod(script.c_str(), 0755);
  const char *path = getenv("PATH");
  const std::string previousPath = path ? path : "";
  // The temporary directory is put first in PATH so the lookup finds the script.
  setenv("PATH", (tmp.path() + ":" + previousPath).c_str(), 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool found = commandExists("probe;x");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // PATH is restored before the expectations, so it comes back whatever they report.
  setenv("PATH", previousPath.c_str(), 1);
  EXPECT_TRUE(found);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // The file holds "-version" followed by the newline from `echo`, showing it was the single
  // argument.
  EXPECT_EQ(readFile(tmp.file("argument")), "-version\n");
}

TEST(ThreadNameTest, NamesTheCallingThreadCutToFifteenCharacters) {
  std::string shortName, longName;
  // The calls run on a new thread so the name of the test's own thread stays unchanged.
  std::thread([&] {
    setThreadName("vio");
    shortName = currentThreadName();
    setThreadName("dense reconstruction");
    longName = currentThreadName();
  }).join();
  EXPECT_EQ(shortName, "vio");
  // "dense reconstruction" has 20 characters and is cut to its first 15.
  EXPECT_EQ(longName, "dense reconstru");
}

TEST(CpuAffinityTest, PinsTheCallingThread) {
  const cpu_set_t allowed = currentAffinity();
  int first = -1, second = -1;
  // Finds the first two cores the thread may run on. The second stays -1 on a single-core
  // allowance.
  for (int core = 0; core < CPU_SETSIZE && second < 0; ++core) {
    if (!CPU_ISSET(core, &allowed)) continue;
    (first < 0 ? first : second) = core;
  }
  ASSERT_GE(first, 0);
  // Pinning happens on a new thread so it can be checked against the test thread's own affinity
  // afterwards.
  std::thread([&] {
    setCpuAffinity(std::to_string(first));
    cpu_set_t pinned = currentAffinity();
    EXPECT_EQ(CPU_COUNT(&pinned), 1);
    EXPECT_TRUE(CPU_ISSET(first, &pinned));
    if (second >= 0) {
      setCpuAffinity(std::to_string(first) + "," + std::to_string(second));
      pinned = currentAffinity();
      EXPECT_EQ(CPU_COUNT(&pinned), 2);
      EXPECT_TRUE(CPU_ISSET(second, &pinned));
    }
  }).join();
  // Only the calling thread was pinned.
  const cpu_set_t after = currentAffinity();
  EXPECT_TRUE(CPU_EQUAL(&after, &allowed));
}

TEST(CpuAffinityTest, EmptyListDoesNothingAndBadPartsThrow) {
  const cpu_set_t before = currentAffinity();
  setCpuAffinity("");
  const cpu_set_t after = currentAffinity();
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  // "0,x" is rejected during parsing, so core 0 is never applied.
  EXPECT_THROW(setCpuAffinity("0,x"), std::invalid_argument);
  EXPECT_THROW(setCpuAffinity("0,,1"), std::invalid_argument);
  // This number is beyond the int range, so `std::stoi` throws std::out_of_range.
  EXPECT_THROW(setCpuAffinity("99999999999"), std::out_of_range);
  EXPECT_THROW(setCpuAffinity("-1"), std::out_of_range);
  // `CPU_SETSIZE` is one past the highest core a `cpu_set_t` can hold.
  EXPECT_THROW(setCpuAffinity(std::to_string(CPU_SETSIZE)), std::out_of_range);
  const cpu_set_t unchanged = currentAffinity();
  EXPECT_TRUE(CPU_EQUAL(&before, &unchanged));
}

TEST(CpuAffinityTest, UnavailableCoreWarnsAndKeepsTheAffinity) {
  const cpu_set_t before = currentAffinity();
  testing::internal::CaptureStderr();
  // `CPU_SETSIZE - 1` passes the range check, but this test expects the system to refuse it as
  // unavailable, which warns and keeps the affinity.
  setCpuAffinity(std::to_string(CPU_SETSIZE - 1));
  const std::string err = testing::internal::GetCapturedStderr();
  // `rfind` starting at position 0 returns 0 only when the warning begins with that prefix.
  EXPECT_EQ(err.rfind("Orvandel WARN: ", 0), 0u) << err;
  const cpu_set_t after = currentAffinity();
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
}  // namespace util
