#ifndef ORVANDEL_TESTING_FILE_SIZE_LIMIT_H_
#define ORVANDEL_TESTING_FILE_SIZE_LIMIT_H_

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace testing_support {

// While it lives, no file this process writes grows past `bytes`: a write
// beyond the limit writes what fits and then fails (EFBIG), as on a disk that
// fills up during a save. SIGXFSZ, which would end the process, is ignored
// meanwhile. The limit holds for every thread of the process, so the scope
// should hold only the save under test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  struct rlimit previousLimit_;
  struct sigaction previousAction_;
};

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_FILE_SIZE_LIMIT_H_
