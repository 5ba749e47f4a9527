#ifndef ORVANDEL_UTIL_CHILD_PROCESS_H_
#define ORVANDEL_UTIL_CHILD_PROCESS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace util {

// How one standard stream of a child is connected.
enum class ChildStream {
  INHERIT,  // the parent's own stream
  NUL,      // /dev/null
  PIPE,     // a pipe to or from the parent
};

struct ChildProcessOptions {
  ChildStream input = ChildStream::INHERIT;
  ChildStream output = ChildStream::INHERIT;
  // Standard error is never piped: a child that fills an unread pipe would hang.
  ChildStream error = ChildStream::INHERIT;
  // Requested capacity of the input pipe in bytes (0: the system's default).
  // A writer blocks once that much is unread, which keeps it close to the
  // child. The system may round the request up or refuse it; either is fine.
  std::size_t inputPipeBytes = 0;
  // The folder the child starts in (empty: the parent's working folder). A
  // folder that cannot be entered makes the start fail.
  std::string workingFolder;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` holds its status
  int code = -1;
  int signal = 0;  // the signal that ended it, when it did not exit
  bool success() const { return exited && code == 0; }
};

// A program run as a child process, started from an argument vector without a
// shell: no character of an argument has a meaning beyond itself, and a path
// is always one argument.
//
// The parent keeps only its own ends of the pipes, all close-on-exec, so no
// other child ever holds them and the child sees the end of its input exactly
// when `closeInput` is called. Writing into the input of a child that has gone
// away fails with a false result; the SIGPIPE that the write raises is blocked
// on the writing thread for the duration of the write and consumed, so it
// neither kills the host nor changes its signal handling. The child starts
// with SIGPIPE at its default action and only SIGTTOU blocked (see below).
//
// The child leads a process group of its own, so the signals a terminal sends
// to the host's group (Ctrl+C) reach the host alone: the host decides when its
// children end. Being a background job of the host's terminal, it would be
// stopped by its first write to the terminal where the terminal stops
// background writers; its SIGTTOU is blocked, so the write goes through. A
// child tied to the host by a pipe still ends with it: once
// the host has gone, a child that writes to it gets a broken pipe and a child
// that reads from it sees the end of its input.
//
// Destruction closes the pipes and waits for the child, so no child is ever
// left unreaped. Used by one thread at a time.
class ChildProcess {
 public:
  virtual ~ChildProcess();

  // Writes all `size` bytes to the child's input pipe, waiting while the pipe
  // is full. False when the child no longer reads it (or there is no pipe).
  virtual bool write(const void *data, std::size_t size) = 0;

  // Reads up to `size` bytes from the child's output pipe, waiting for at
  // least one. Returns the count, 0 at the end of the output, -1 on error.
  virtual long read(void *data, std::size_t size) = 0;

  // Reads until `size` bytes have arrived or the output ends; returns how many
  // arrived.
  virtual std::size_t readFully(void *data, std::size_t size) = 0;

  // Closes the parent's end of the input pipe: the child sees end of input.
  virtual void closeInput() = 0;

  // Closes the parent's end of the output pipe: a child that writes more gets
  // a broken pipe.
  virtual void closeOutput() = 0;

  // Closes both pipes, waits for the child to end and returns how it ended.
  // Later calls return the same status at once.
  virtual ExitStatus wait() = 0;
};

// Starts `arguments[0]`, looked up in PATH, with the whole vector as its
// arguments. Throws std::invalid_argument for an empty vector or a piped
// standard error, and
// std::system_error when the pipes or the process cannot be created (for
// example when the program is not found).
std::unique_ptr<ChildProcess> startChildProcess(const std::vector<std::string> &arguments,
                                                const ChildProcessOptions &options);

// Runs the program with its output piped and returns all of it, together with
// how the program ended. Standard input is /dev/null; `error` says where its
// standard error goes. Throws as startChildProcess.
std::string readChildOutput(const std::vector<std::string> &arguments, ExitStatus *status,
                            ChildStream error = ChildStream::INHERIT);

}  // namespace util

#endif  // ORVANDEL_UTIL_CHILD_PROCESS_H_
