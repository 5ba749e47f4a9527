#include "util/process_utils.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "util/logging.h"
#include "util/parse_list.h"

extern char **environ;

namespace util {
namespace {

// Longest thread name the system keeps, without the terminator.
constexpr std::size_t kMaxThreadNameLength = 15;

int toInt(const std::string &text) { return std::stoi(text); }

}  // namespace

bool commandExists(const std::string &command) {
  if (command.empty()) return false;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The probe reads nothing and says nothing.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

  std::string program = command;
  std::string flag = "-version";
  char *argv[] = {&program[0], &flag[0], nullptr};
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void setThreadName(std::string name) {
  if (name.size() > kMaxThreadNameLength) name.resize(kMaxThreadNameLength);
  pthread_setname_np(pthread_self(), name.c_str());
}

void setCpuAffinity(const std::string &cores) {
  std::vector<int> list;
  parseList<int>(cores, list, ',', toInt);
  if (list.empty()) return;

  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : list) {
    if (core < 0 || core >= CPU_SETSIZE) {
      throw std::out_of_range("CPU core out of range: " + std::to_string(core));
    }
    CPU_SET(core, &set);
  }
  const int error = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (error != 0) {
    warn("Could not set CPU affinity to %s: %s\n", cores.c_str(), std::strerror(error));
  }
}

}  // namespace util
