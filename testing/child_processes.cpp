/*
 * Finds children of the running process by scanning /proc. Each numeric entry is filtered first by
 * the parent pid read from its stat file, then by its argument vector read from cmdline.
 * waitForChildProcess repeats this scan every 5 ms until exactly one match appears, several match,
 * or the deadline passes.
 */
#include "testing/child_processes.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace testing_support {
namespace {

// The parent of `pid` from /proc/PID/stat, whose second field (the name in
// parentheses) may hold spaces: the parent is the second field after it.
pid_t parentOf(const std::string &pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last ')' ends the name even when the name itself contains ')'. A missing or empty file has
  // none, so it gives -1.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  // The state letter comes first after the name, then the parent pid. Any failure yields -1, which
  // never equals getpid().
  if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// The argument vector of `pid` from /proc/PID/cmdline (NUL-separated).
std::vector<std::string> argumentsOf(const std::string &pid) {
  std::ifstream file("/proc/" + pid + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(file, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

}  // namespace

std::vector<pid_t> childProcesses(const std::string &program, const std::string &argument) {
  std::vector<pid_t> found;
  std::error_code error;
  // With the error_code overload, a failure to open /proc is reported through error instead of
  // throwing.
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    // Skips non-process entries such as "self".
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(pid) != ::getpid()) continue;
    const std::vector<std::string> arguments = argumentsOf(pid);
    // Compares only the final path component of argv[0], so "/usr/bin/ffmpeg" matches "ffmpeg".
    if (arguments.empty() || std::filesystem::path(arguments[0]).filename() != program) continue;
    // An empty argument matches every process; otherwise, any argument equal to it matches.
    bool matches = argument.empty();
    for (const std::string &item : arguments) matches = matches || item == argument;
    if (matches) found.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

pid_t waitForChildProcess(const std::string &program, const std::string &argument, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    const std::vector<pid_t> found = childProcesses(program, argument);
    // More than one match returns -1 at once instead of waiting for the others to exit.
    if (found.size() == 1) return found[0];
    if (found.size() > 1 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_support
