#include "util/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace util {
namespace {

using testing_support::TemporaryDirectory;

ChildProcessOptions bothPipes() {
  ChildProcessOptions options;
  options.input = ChildStream::PIPE;
  options.output = ChildStream::PIPE;
  return options;
}

bool sigpipeBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(ChildProcessTest, BytesGoThroughBothPipes) {
  std::unique_ptr<ChildProcess> cat = startChildProcess({"cat"}, bothPipes());
  std::string sent(10000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(cat->write(sent.data(), sent.size()));
  cat->closeInput();
  std::string received(sent.size() + 10, 'x');
  EXPECT_EQ(cat->readFully(&received[0], received.size()), sent.size());
  received.resize(sent.size());
  EXPECT_EQ(received, sent);
  EXPECT_EQ(cat->read(&received[0], 1), 0);  // end of output
  EXPECT_TRUE(cat->wait().success());
  EXPECT_FALSE(cat->write("x", 1));  // the pipe is closed
}

TEST(ChildProcessTest, ReportsHowTheChildEnded) {
  ExitStatus status;
  EXPECT_EQ(readChildOutput({"false"}, &status), "");
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  EXPECT_FALSE(status.success());

  readChildOutput({"sh", "-c", "exit 7"}, &status);
  EXPECT_EQ(status.code, 7);

  readChildOutput({"sh", "-c", "kill -TERM $$"}, &status);
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGTERM);

  std::unique_ptr<ChildProcess> child = startChildProcess({"true"}, ChildProcessOptions());
  const ExitStatus first = child->wait();
  const ExitStatus again = child->wait();
  EXPECT_TRUE(first.success());
  EXPECT_TRUE(again.success());
}

TEST(ChildProcessTest, ArgumentsReachTheProgramUnchanged) {
  TemporaryDirectory tmp;
  const std::string marker = tmp.file("touched");
  const std::vector<std::string> texts = {"two words",
                                          "; touch " + marker,
                                          "$(touch " + marker + ")",
                                          "`touch " + marker + "`",
                                          "'quoted' \"double\"",
                                          "",
                                          "*"};
  for (const std::string &text : texts) {
    ExitStatus status;
    EXPECT_EQ(readChildOutput({"printf", "%s|", text}, &status), text + "|");
    EXPECT_TRUE(status.success());
  }
  EXPECT_FALSE(fileExists(marker));
}

TEST(ChildProcessTest, RefusesWhatCannotStart) {
  EXPECT_THROW(startChildProcess({"orvandel-no-such-program"}, ChildProcessOptions()),
               std::system_error);
  EXPECT_THROW(startChildProcess({}, ChildProcessOptions()), std::invalid_argument);
  ChildProcessOptions pipedError;
  pipedError.error = ChildStream::PIPE;
  EXPECT_THROW(startChildProcess({"true"}, pipedError), std::invalid_argument);
}

TEST(ChildProcessTest, NullStreamsDiscardAndGiveNoInput) {
  ChildProcessOptions options;
  options.input = ChildStream::NUL;
  options.output = ChildStream::PIPE;
  options.error = ChildStream::NUL;
  testing::internal::CaptureStderr();
  std::unique_ptr<ChildProcess> child =
      startChildProcess({"sh", "-c", "cat; echo done; echo noise >&2"}, options);
  char buffer[16] = {};
  const std::size_t count = child->readFully(buffer, sizeof(buffer));
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(std::string(buffer, count), "done\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ChildProcessTest, WritingToAChildThatLeftFailsWithoutKillingTheHost) {
  // SIGPIPE at its default action would end this test program.
  struct sigaction previous;
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaults, &previous);

  ChildProcessOptions options;
  options.input = ChildStream::PIPE;
  std::unique_ptr<ChildProcess> child = startChildProcess({"true"}, options);
  // More than any pipe holds: the write runs into the child's exit.
  const std::string big(4 << 20, 'a');
  EXPECT_FALSE(child->write(big.data(), big.size()));
  EXPECT_FALSE(child->write(big.data(), 1));
  EXPECT_FALSE(sigpipePending());
  EXPECT_FALSE(sigpipeBlocked());
  EXPECT_TRUE(child->wait().success());

  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ChildProcessTest, ChildStartsWithDefaultSigpipeWhateverTheHostSet) {
  struct sigaction previous;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);

  ExitStatus status;
  readChildOutput({"sh", "-c", "kill -PIPE $$"}, &status);
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGPIPE);

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
}

// A child leads a process group of its own, outside the host's: a terminal's
// Ctrl+C, sent to the host's group, does not reach it.
TEST(ChildProcessTest, ChildLeadsAProcessGroupOfItsOwn) {
  ExitStatus status;
  // The shell's process id and its group (the fifth field of its stat line;
  // the name "(sh)" holds no space).
  const std::string ids =
      readChildOutput({"sh", "-c", "echo $$ $(cut -d ' ' -f 5 /proc/$$/stat)"}, &status);
  ASSERT_TRUE(status.success());
  long pid = 0, group = 0;
  ASSERT_EQ(std::sscanf(ids.c_str(), "%ld %ld", &pid, &group), 2) << ids;
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, static_cast<long>(getpgrp()));
}

// A terminal set to stop background writers ("stty tostop") does not stop a
// child, a background job of the host's terminal, when it writes its standard
// error there; the host would wait for it forever. The host runs in a session
// of its own on a pseudo-terminal, as in a shell.
TEST(ChildProcessTest, ChildWritesToATerminalThatStopsBackgroundWriters) {
  int terminal = -1;
  const pid_t host = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(host, 0);
  if (host == 0) {
    termios settings;
    if (tcgetattr(STDIN_FILENO, &settings) != 0) _exit(3);
    settings.c_lflag |= TOSTOP;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) _exit(3);
    ChildProcessOptions options;  // standard error: the terminal
    ExitStatus status = startChildProcess({"sh", "-c", "echo written >&2"}, options)->wait();
    _exit(status.success() ? 0 : 1);
  }
  // The terminal's output is read as it comes, so it never fills.
  std::string seen;
  int hostStatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(host, &hostStatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(host, SIGKILL);  // its stopped child's group is orphaned and ends too
      waitpid(host, &hostStatus, 0);
      close(terminal);
      FAIL() << "the host still waits for its child; the terminal showed: " << seen;
    }
    pollfd readable = {terminal, POLLIN, 0};
    if (poll(&readable, 1, 50) > 0) {
      char buffer[256];
      const ssize_t count = read(terminal, buffer, sizeof(buffer));
      if (count > 0) seen.append(buffer, static_cast<std::size_t>(count));
    }
  }
  close(terminal);
  ASSERT_TRUE(WIFEXITED(hostStatus));
  EXPECT_EQ(WEXITSTATUS(hostStatus), 0) << seen;
}

TEST(ChildProcessTest, ChildStartsInTheWorkingFolderGiven) {
  TemporaryDirectory tmp;
  ChildProcessOptions options;
  options.output = ChildStream::PIPE;
  options.workingFolder = tmp.path();
  std::unique_ptr<ChildProcess> child = startChildProcess({"pwd", "-P"}, options);
  char buffer[4096] = {};
  const std::size_t count = child->readFully(buffer, sizeof(buffer));
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(std::string(buffer, count), std::filesystem::canonical(tmp.path()).string() + "\n");

  options.workingFolder = tmp.file("missing");
  EXPECT_THROW(startChildProcess({"pwd"}, options), std::system_error);
}

TEST(ChildProcessTest, PipeEndsDoNotLeakIntoOtherChildren) {
  std::unique_ptr<ChildProcess> first = startChildProcess({"cat"}, bothPipes());
  // A second child started while the first's pipes are open must not hold
  // them, or the first would never see the end of its input.
  std::unique_ptr<ChildProcess> second = startChildProcess({"cat"}, bothPipes());
  ASSERT_TRUE(first->write("abc", 3));
  first->closeInput();
  char buffer[8] = {};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(first->readFully(buffer, sizeof(buffer)), 3u);
  EXPECT_TRUE(first->wait().success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(second->wait().success());
}

}  // namespace
}  // namespace util
