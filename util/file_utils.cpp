#include "util/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iterator>

namespace util {
namespace {

// A regular file opened for reading without blocking (a named pipe opened
// without O_NONBLOCK waits for a writer), or -1.
int openRegular(const std::string &path, FileOpening &result) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result = FileOpening::kMissing;
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    result = FileOpening::kNotRegular;
    return -1;
  }
  // Reads of a regular file never block; the flag is dropped all the same.
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  result = FileOpening::kOpened;
  return fd;
}

// An input stream over a file descriptor, which it closes.
class DescriptorStream : public std::istream {
 public:
  explicit DescriptorStream(int fd)
      : std::istream(nullptr), buffer_(fd, std::ios::in | std::ios::binary) {
    rdbuf(&buffer_);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace

bool fileExists(const std::string &path) {
  FileOpening result;
  const int fd = openRegular(path, result);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::unique_ptr<std::istream> openRegularFile(const std::string &path, FileOpening *result) {
  FileOpening opening;
  const int fd = openRegular(path, opening);
  if (result) *result = opening;
  if (fd < 0) return nullptr;
  return std::make_unique<DescriptorStream>(fd);
}

bool isDirectory(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool createDirectories(const std::string &path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return isDirectory(path);
  if (errno != ENOENT) return false;

  // A parent is missing: create it first, then try again.
  const std::size_t separator = path.rfind('/');
  if (separator == std::string::npos) return false;
  if (!createDirectories(path.substr(0, separator))) return false;
  return mkdir(path.c_str(), 0777) == 0 || isDirectory(path);
}

std::string readFile(const std::string &path) {
  const std::unique_ptr<std::istream> file = openRegularFile(path);
  if (!file) return "";
  return std::string(std::istreambuf_iterator<char>(*file), std::istreambuf_iterator<char>());
}

std::string findFile(const std::string &path, std::size_t maxParentLevels) {
  if (fileExists(path)) return path;
  std::size_t separator = path.rfind('/');
  if (separator == std::string::npos || maxParentLevels == 0) return "";
  const std::string name = path.substr(separator + 1);
  std::string directory = path.substr(0, separator);
  for (std::size_t level = 0; level < maxParentLevels; ++level) {
    separator = directory.rfind('/');
    if (separator == std::string::npos) {
      // Out of components: the next parent is the working directory.
      return fileExists(name) ? name : "";
    }
    directory = directory.substr(0, separator);
    const std::string candidate = directory + "/" + name;
    if (fileExists(candidate)) return candidate;
  }
  return "";
}

std::string joinPath(const std::string &directory, const std::string &name) {
  return stripTrailingSlash(directory) + "/" + name;
}

std::string stripTrailingSlash(const std::string &path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

namespace {

// The folder that holds `path`: "." for a bare name, "/" at the top.
std::string folderOf(const std::string &path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t separator = path.rfind('/', end - 1);
  if (separator == std::string::npos) return ".";
  if (separator == 0) return "/";
  return path.substr(0, separator);
}

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

std::string whyNotWritable(const std::string &path, bool missingFoldersAreMade) {
  if (path.empty()) return "the path is empty";
  if (path.back() == '/') return "the path names a folder, not a file";
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return "it is a folder";
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    if (access(path.c_str(), W_OK) != 0)
      return std::string("it is not writable: ") + std::strerror(errno);
    // The new content is written beside the file and renamed over it, so the
    // folder that holds the file (the one a link leads to) must take a file.
    char real[PATH_MAX];
    const std::string folder = folderOf(realpath(path.c_str(), real) ? real : path);
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      return "the folder " + folder + " is not writable: " + std::strerror(errno);
    }
    return "";
  }
  if (!missing(errno)) return std::strerror(errno);
  std::string folder = folderOf(path);
  while (true) {
    if (stat(folder.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return folder + " is not a folder";
      if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return "the folder " + folder + " is not writable: " + std::strerror(errno);
      }
      return "";
    }
    if (!missing(errno)) return folder + ": " + std::strerror(errno);
    if (!missingFoldersAreMade) return "the folder " + folder + " does not exist";
    const std::string above = folderOf(folder);
    if (above == folder) return "the folder " + folder + " does not exist";
    folder = above;
  }
}

}  // namespace util
