/*
 * Small process helpers. `commandExists` runs a program with "-version" and all three of its
 * streams sent to null, and treats a successful exit as found. `setThreadName` names the calling
 * thread. `setCpuAffinity` parses a comma list of cores and pins the calling thread to them.
 */
#include "util/process_utils.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/child_process.h"
#include "util/logging.h"
#include "util/parse_list.h"

namespace util {
namespace {

// Longest thread name the system keeps, without the terminator.
constexpr std::size_t kMaxThreadNameLength = 15;

// `std::stoi` throws std::invalid_argument when a part has no number, including the empty part
// between two commas, and std::out_of_range when the value does not fit an int.
int toInt(const std::string &text) { return std::stoi(text); }

}  // namespace

bool commandExists(const std::string &command) {
  if (command.empty()) return false;
  // The probe reads nothing and says nothing.
  ChildProcessOptions options;
  options.input = ChildStream::NUL;
  options.output = ChildStream::NUL;
  options.error = ChildStream::NUL;
  try {
    return startChildProcess({command, "-version"}, options)->wait().success();
  } catch (const std::system_error &) {
    return false;
  }
}

void setThreadName(std::string name) {
  if (name.size() > kMaxThreadNameLength) name.resize(kMaxThreadNameLength);
  pthread_setname_np(pthread_self(), name.c_str());
}

void setCpuAffinity(const std::string &cores) {
  std::vector<int> list;
  // The whole list is parsed before any core is set, so a bad part anywhere leaves the affinity as
  // it was.
  parseList<int>(cores, list, ',', toInt);
  if (list.empty()) return;

  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : list) {
    // `CPU_SET` has no bounds check of its own, so each core is checked against `CPU_SETSIZE`
    // first.
    if (core < 0 || core >= CPU_SETSIZE) {
      throw std::out_of_range("CPU core out of range: " + std::to_string(core));
    }
    CPU_SET(core, &set);
  }
  // This call returns its error number directly instead of setting `errno`, which is why
  // `strerror` takes `error`.
  const int error = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (error != 0) {
    warn("Could not set CPU affinity to %s: %s\n", cores.c_str(), std::strerror(error));
  }
}

}  // namespace util
