#include "util/atomic_file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <ostream>
#include <vector>

namespace util {
namespace {

std::string systemReason(int error, const char *otherwise) {
  return error != 0 ? std::strerror(error) : otherwise;
}

// The file a path names once its symbolic links are followed (as many as the
// system follows); the path itself when it is no link or a link that cannot
// be read.
std::string followLinks(std::string path) {
  for (int links = 0; links < 40; ++links) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof(target));
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(target)) return path;
    std::string next(target, static_cast<std::size_t>(length));
    // A relative link is relative to the folder that holds it.
    const std::size_t slash = path.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    path = next;
  }
  return path;
}

std::atomic<unsigned long> temporaryCount{0};

// The temporary files of `target` are named ".NAME.PID-COUNT.tmp" in its
// folder: NAME the target's (cut short enough for any file-name limit), PID
// the writing process's id, COUNT the number of the process's temporary file.
struct TemporaryNames {
  explicit TemporaryNames(const std::string &target) {
    const std::size_t slash = target.rfind('/');
    folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    prefix = "." + target.substr(folder.size(), 96) + ".";
  }

  std::string name(pid_t pid, unsigned long count) const {
    return prefix + std::to_string(pid) + "-" + std::to_string(count) + ".tmp";
  }

  // The writer's process id when `name` is one of these names, else 0.
  pid_t writerOf(const std::string &name) const {
    const std::string suffix = ".tmp";
    if (name.size() <= prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return 0;
    }
    const std::string middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dash = middle.find('-');
    if (dash == std::string::npos || !isNumber(middle.substr(0, dash)) ||
        !isNumber(middle.substr(dash + 1))) {
      return 0;
    }
    const std::string pid = middle.substr(0, dash);
    if (pid.size() > 9) return 0;  // beyond any process id
    return static_cast<pid_t>(std::stol(pid));
  }

  std::string folder;
  std::string prefix;

 private:
  // Digits as std::to_string writes them: no sign, no leading zero.
  static bool isNumber(const std::string &text) {
    if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
};

// A process killed during a save leaves its temporary file; a later save to
// the same target removes those whose writer no longer runs. A writer still
// running (a concurrent save) keeps its own, as does one whose state cannot
// be told. (Process ids are this system's: a writer in another process
// namespace sharing the folder would look gone; its rename then fails, and
// its save is reported as not done.)
void removeAbandonedTemporaries(const TemporaryNames &names) {
  DIR *folder = opendir(names.folder.empty() ? "." : names.folder.c_str());
  if (!folder) return;
  std::vector<std::string> abandoned;
  while (const dirent *entry = readdir(folder)) {
    const pid_t writer = names.writerOf(entry->d_name);
    if (writer > 0 && kill(writer, 0) != 0 && errno == ESRCH) abandoned.push_back(entry->d_name);
  }
  closedir(folder);
  for (const std::string &name : abandoned) {
    const std::string path = names.folder + name;
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(path.c_str());
  }
}

// A new file beside `target`, hidden and named after it, opened for writing;
// -1 when none could be made.
int createTemporary(const std::string &target, std::string &temporary) {
  const TemporaryNames names(target);
  // Before the new file: the room they take may be what the save needs.
  removeAbandonedTemporaries(names);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = names.folder + names.name(getpid(), ++temporaryCount);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes through the descriptor, which it closes; with `sync` the content is
// on the disk before the close. False on any failure, with the reason.
bool writeThrough(int fd, bool sync, const std::function<bool(std::ostream &)> &writer,
                  std::string &error) {
  __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::out | std::ios::binary);
  if (!buffer.is_open()) {
    error = systemReason(errno, "the file could not be opened");
    ::close(fd);
    return false;
  }
  std::ostream out(&buffer);
  errno = 0;
  bool written;
  try {
    written = writer(out) && out.flush();
  } catch (...) {
    buffer.close();
    throw;
  }
  if (!written) error = systemReason(errno, "the content was not written");
  if (written && sync && ::fsync(buffer.fd()) != 0) {
    error = systemReason(errno, "the file could not be synced");
    written = false;
  }
  errno = 0;
  if (!buffer.close() && written) {
    error = systemReason(errno, "the file could not be closed");
    written = false;
  }
  return written;
}

}  // namespace

FileWriteResult writeFileAtomically(const std::string &path,
                                    const std::function<bool(std::ostream &)> &writer,
                                    std::string *error) {
  AtomicFileWrite write;
  FileWriteResult result = write.stage(path, writer);
  if (result == FileWriteResult::kWritten && !write.commit()) result = FileWriteResult::kNotWritten;
  if (error) *error = write.error();
  return result;
}

AtomicFileWrite::~AtomicFileWrite() { removeStaged(); }

FileWriteResult AtomicFileWrite::stage(const std::string &path,
                                       const std::function<bool(std::ostream &)> &writer) {
  error_.clear();
  if (path.empty() || path.back() == '/') {
    error_ = "the path names no file";
    return FileWriteResult::kNotOpened;
  }
  const std::string target = followLinks(path);
  struct stat status;
  const bool exists = stat(target.c_str(), &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) {
    error_ = std::strerror(EISDIR);
    return FileWriteResult::kNotOpened;
  }
  // A file the process may not write stays protected, as it would be from a
  // write in place.
  if (exists && access(target.c_str(), W_OK) != 0) {
    error_ = std::strerror(errno);
    return FileWriteResult::kNotOpened;
  }
  if (exists && !S_ISREG(status.st_mode)) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      error_ = std::strerror(errno);
      return FileWriteResult::kNotOpened;
    }
    return writeThrough(fd, false, writer, error_) ? FileWriteResult::kWritten
                                                   : FileWriteResult::kNotWritten;
  }

  std::string temporary;
  const int fd = createTemporary(target, temporary);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return FileWriteResult::kNotOpened;
  }
  if (exists) {
    // Best effort: what a write in place would have kept.
    (void)fchmod(fd, status.st_mode & 07777);
    if (status.st_uid != geteuid() || status.st_gid != getegid()) {
      (void)fchown(fd, status.st_uid, status.st_gid);
    }
  }
  bool written = false;
  try {
    written = writeThrough(fd, true, writer, error_);
  } catch (...) {
    std::remove(temporary.c_str());
    throw;
  }
  if (!written) {
    std::remove(temporary.c_str());
    return FileWriteResult::kNotWritten;
  }
  staged_.push_back({temporary, target});
  return FileWriteResult::kWritten;
}

bool AtomicFileWrite::commit() {
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    if (std::rename(staged_[i].temporary.c_str(), staged_[i].target.c_str()) != 0) {
      error_ = std::strerror(errno);
      staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(i));
      removeStaged();
      return false;
    }
  }
  staged_.clear();
  return true;
}

void AtomicFileWrite::removeStaged() {
  for (const Staged &file : staged_) std::remove(file.temporary.c_str());
  staged_.clear();
}

}  // namespace util
