#include "replay/recording_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/file_utils.h"

namespace replay {
namespace {

namespace fs = std::filesystem;

// True when `path` equals `base` or lies below it, compared by components.
bool isWithin(const fs::path &path, const fs::path &base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // the empty last component of a trailing '/'
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

std::string pathInsideFolder(const std::string &folder, const std::string &relativePath) {
  if (relativePath.empty()) return std::string();
  const fs::path relative = fs::path(relativePath).lexically_normal();
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return std::string();
  }
  const auto first = relative.begin();
  if (first == relative.end() || *first == "..") return std::string();

  const std::string joined = util::joinPath(folder, relative.string());
  // Symbolic links are resolved as far as the file exists, so a link inside
  // the folder that points out of it is refused as well.
  std::error_code error;
  const fs::path base = fs::weakly_canonical(fs::path(folder), error);
  if (error) return std::string();
  const fs::path target = fs::weakly_canonical(fs::path(joined), error);
  if (error || !isWithin(target, base)) return std::string();
  return joined;
}

bool isRegularFile(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

FileRead readRecordingFile(const std::string &path, std::string &bytes) {
  bytes.clear();
  // Not blocking: opening a named pipe for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileRead::MISSING;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return FileRead::NOT_REGULAR;
  }
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return FileRead::READ;
}

}  // namespace replay
