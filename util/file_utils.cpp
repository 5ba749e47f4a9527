#include "util/file_utils.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace util {

bool fileExists(const std::string &path) {
  // An input stream also opens a directory on this platform; rule that out.
  if (isDirectory(path)) return false;
  std::ifstream file(path);
  return file.is_open();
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
  if (isDirectory(path)) return "";
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return "";
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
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
