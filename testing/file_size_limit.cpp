/*
 * Ignores SIGXFSZ and lowers the soft RLIMIT_FSIZE during construction, saving both old settings;
 * the destructor restores them.
 */
#include "testing/file_size_limit.h"

#include <stdexcept>

namespace testing_support {

FileSizeLimit::FileSizeLimit(std::size_t bytes) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGXFSZ, &ignore, &previousAction_) != 0 ||
      getrlimit(RLIMIT_FSIZE, &previousLimit_) != 0) {
    throw std::runtime_error("the file-size limit cannot be set");
  }
  struct rlimit limit = previousLimit_;
  // Only the soft limit changes; the hard limit is kept, so setrlimit fails if bytes exceeds it.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    // The destructor will not run after a throw, so the signal action is restored here.
    sigaction(SIGXFSZ, &previousAction_, nullptr);
    throw std::runtime_error("the file-size limit cannot be set");
  }
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &previousLimit_);
  sigaction(SIGXFSZ, &previousAction_, nullptr);
}

}  // namespace testing_support
