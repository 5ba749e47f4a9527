#ifndef ORVANDEL_TESTING_NAMED_PIPE_H_
#define ORVANDEL_TESTING_NAMED_PIPE_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

// A named pipe (mkfifo) for tests of readers that must not open one: a
// reader that opens it all the same blocks until a writer comes. Once
// `seconds` have passed, a watchdog opens and closes the writing end again
// and again, so such a reader gets an empty file and the test fails instead
// of hanging. `created()` is false when the pipe could not be made.
class NamedPipe {
 public:
  explicit NamedPipe(std::string path, double seconds = 10.0);
  ~NamedPipe();
  NamedPipe(const NamedPipe &) = delete;
  NamedPipe &operator=(const NamedPipe &) = delete;

  const std::string &path() const { return path_; }
  bool created() const { return created_; }
  // True when the watchdog had to let a blocked reader go.
  bool releasedAReader() const;

 private:
  void watch(double seconds);

  std::string path_;
  bool created_ = false;
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  bool released_ = false;
  std::thread watchdog_;
};

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_NAMED_PIPE_H_
