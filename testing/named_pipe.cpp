#include "testing/named_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace testing_support {

NamedPipe::NamedPipe(std::string path, double seconds) : path_(std::move(path)) {
  created_ = mkfifo(path_.c_str(), 0600) == 0;
  if (created_) watchdog_ = std::thread([this, seconds] { watch(seconds); });
}

NamedPipe::~NamedPipe() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

bool NamedPipe::releasedAReader() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return released_;
}

void NamedPipe::watch(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  if (stop_.wait_until(lock, deadline, [this] { return stopping_; })) return;
  // Opening the writing end without blocking succeeds only while a reader
  // has the pipe open; each success lets that reader see an end of file.
  while (!stopping_) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      released_ = true;
    }
    stop_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_; });
  }
}

}  // namespace testing_support
