#include "util/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace util {

ChildProcess::~ChildProcess() = default;

namespace {

void closeDescriptor(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Blocks SIGPIPE on the calling thread while it lives. A write into a pipe
// without reader raises SIGPIPE on the writing thread; when that happens the
// signal is taken off the pending set before the old mask comes back, unless
// it was already pending for another reason. This keeps the host's own
// SIGPIPE disposition untouched and is safe from any thread.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previousMask);
  }

  ~SigpipeGuard() {
    if (raised && !alreadyPending) {
      const timespec noWait = {0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  }

  void brokenPipe() { raised = true; }

 private:
  sigset_t pipeSet;
  sigset_t previousMask;
  bool alreadyPending = false;
  bool raised = false;
};

class SpawnActions {
 public:
  SpawnActions() {
    if (int error = posix_spawn_file_actions_init(&actions)) {
      throw std::system_error(error, std::generic_category(), "posix_spawn_file_actions_init");
    }
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }

  // The child enters `folder` before it runs the program.
  void changeFolder(const std::string &folder) {
    if (int error = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str())) {
      throw std::system_error(error, std::generic_category(),
                              "posix_spawn_file_actions_addchdir_np");
    }
  }

  // Connects the child's descriptor `target` as the options say. For a pipe,
  // `childEnd` is the end the child gets; dup2 clears close-on-exec on the
  // copy only, so the child keeps exactly its standard streams.
  void connect(ChildStream stream, int target, int childEnd, int openFlags) {
    if (stream == ChildStream::NUL) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", openFlags, 0);
    } else if (stream == ChildStream::PIPE) {
      posix_spawn_file_actions_adddup2(&actions, childEnd, target);
    }
  }

  posix_spawn_file_actions_t actions;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int error = posix_spawnattr_init(&attributes)) {
      throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
    }
    // The child starts with SIGPIPE at its default, so it ends quietly when
    // its reader goes away, whatever the host set. Its only blocked signal is
    // SIGTTOU: in a group of its own it is a background job of the host's
    // terminal, and a terminal set to stop background writers ("stty tostop")
    // would otherwise stop an encoder at its first line of standard error and
    // the host with it; blocked, the write proceeds.
    sigset_t blocked, defaults;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTTOU);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A process group of its own (group id 0: the child's own id), outside
    // the terminal's foreground group: Ctrl+C interrupts the host, which then
    // ends its children as it closes, rather than killing them under it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }

  posix_spawnattr_t attributes;
};

// Both ends close-on-exec: the parent's end must never reach any child.
void makePipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}

class ChildProcessImpl : public ChildProcess {
 public:
  ChildProcessImpl(const std::vector<std::string> &arguments, const ChildProcessOptions &options) {
    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    try {
      if (options.input == ChildStream::PIPE) {
        makePipe(inputPipe);
        // Best effort: a refused size leaves the default capacity.
        if (options.inputPipeBytes > 0) {
          ::fcntl(inputPipe[1], F_SETPIPE_SZ, static_cast<int>(options.inputPipeBytes));
        }
      }
      if (options.output == ChildStream::PIPE) makePipe(outputPipe);
      spawn(arguments, options, inputPipe[0], outputPipe[1]);
    } catch (...) {
      for (int fd : {inputPipe[0], inputPipe[1], outputPipe[0], outputPipe[1]}) {
        if (fd >= 0) ::close(fd);
      }
      throw;
    }
    // The child has its copies; the parent keeps only its own ends.
    closeDescriptor(inputPipe[0]);
    closeDescriptor(outputPipe[1]);
    inputFd = inputPipe[1];
    outputFd = outputPipe[0];
  }

  ~ChildProcessImpl() override { wait(); }

  bool write(const void *data, std::size_t size) override {
    if (inputFd < 0) return false;
    SigpipeGuard guard;
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
      const ssize_t written = ::write(inputFd, bytes, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) guard.brokenPipe();
        return false;
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  long read(void *data, std::size_t size) override {
    if (outputFd < 0) return -1;
    while (true) {
      const ssize_t count = ::read(outputFd, data, size);
      if (count >= 0 || errno != EINTR) return static_cast<long>(count);
    }
  }

  std::size_t readFully(void *data, std::size_t size) override {
    char *bytes = static_cast<char *>(data);
    std::size_t total = 0;
    while (total < size) {
      const long count = read(bytes + total, size - total);
      if (count <= 0) break;
      total += static_cast<std::size_t>(count);
    }
    return total;
  }

  void closeInput() override { closeDescriptor(inputFd); }

  void closeOutput() override { closeDescriptor(outputFd); }

  ExitStatus wait() override {
    closeInput();
    closeOutput();
    if (reaped) return status;
    int raw = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &raw, 0);
    } while (result < 0 && errno == EINTR);
    reaped = true;
    if (result == pid) {
      if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
      } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
      }
    }
    return status;
  }

 private:
  void spawn(const std::vector<std::string> &arguments, const ChildProcessOptions &options,
             int childInput, int childOutput) {
    SpawnActions actions;
    actions.connect(options.input, STDIN_FILENO, childInput, O_RDONLY);
    actions.connect(options.output, STDOUT_FILENO, childOutput, O_WRONLY);
    actions.connect(options.error, STDERR_FILENO, -1, O_WRONLY);
    if (!options.workingFolder.empty()) actions.changeFolder(options.workingFolder);
    SpawnAttributes attributes;

    std::vector<std::string> copies(arguments);
    std::vector<char *> argv;
    for (std::string &argument : copies) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const int error =
        posix_spawnp(&pid, argv[0], &actions.actions, &attributes.attributes, argv.data(), environ);
    if (error != 0) {
      throw std::system_error(error, std::generic_category(), "could not start " + arguments[0]);
    }
  }

  pid_t pid = -1;
  int inputFd = -1;
  int outputFd = -1;
  bool reaped = false;
  ExitStatus status;
};

}  // namespace

std::unique_ptr<ChildProcess> startChildProcess(const std::vector<std::string> &arguments,
                                                const ChildProcessOptions &options) {
  if (arguments.empty() || arguments[0].empty()) {
    throw std::invalid_argument("startChildProcess: no program given");
  }
  if (options.error == ChildStream::PIPE) {
    throw std::invalid_argument("startChildProcess: standard error cannot be piped");
  }
  return std::make_unique<ChildProcessImpl>(arguments, options);
}

std::string readChildOutput(const std::vector<std::string> &arguments, ExitStatus *status,
                            ChildStream error) {
  ChildProcessOptions options;
  options.input = ChildStream::NUL;
  options.output = ChildStream::PIPE;
  options.error = error;
  std::unique_ptr<ChildProcess> child = startChildProcess(arguments, options);
  std::string text;
  char buffer[4096];
  long count;
  while ((count = child->read(buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  const ExitStatus ended = child->wait();
  if (status) *status = ended;
  return text;
}

}  // namespace util
