#ifndef ORVANDEL_UTIL_ATOMIC_FILE_WRITE_H_
#define ORVANDEL_UTIL_ATOMIC_FILE_WRITE_H_

// Saving files so that a save that fails (a full disk, a file-size limit, a
// writer that gives up) leaves the files it would have replaced as they were.
// The new content goes to a temporary file in the target's own folder; only
// after every write, the flush, the sync to the disk and the close succeeded
// is it renamed over the target, which replaces the old file in one step. On
// any failure the temporary file is removed. A process killed during a save
// cannot remove its own: the temporary file's name carries the writer's
// process id, and the next save to the same target removes those of writers
// that no longer run (while a concurrent writer's stays).
//
// A target that is a symbolic link is followed: the file it names is
// replaced and the link stays. A replaced file keeps its permission bits (and
// its owner, where the process may set it); a new one gets what a plain
// create would give it. A target that exists as a device or a named pipe is
// written directly, as a stream, since it cannot be replaced.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace util {

enum class FileWriteResult { kWritten, kNotOpened, kNotWritten };

// Writes the content of `path` by `writer`, which returns false when it could
// not write everything (a stream left failed counts as a failure too).
// kNotOpened when no temporary file could be made beside the target (a
// missing folder) or the target is a folder; kNotWritten when a write, the
// flush, the sync, the close or the rename failed. `error`, when given,
// receives the system's reason for a failure. An exception from `writer`
// removes the temporary file and passes on.
FileWriteResult writeFileAtomically(const std::string &path,
                                    const std::function<bool(std::ostream &)> &writer,
                                    std::string *error = nullptr);

// Several files replaced together: each is written to its temporary file
// first, and the renames follow only when all of them were written, so that
// a failure part-way leaves every old file as it was.
class AtomicFileWrite {
 public:
  AtomicFileWrite() = default;
  // Removes the temporary files not renamed.
  ~AtomicFileWrite();
  AtomicFileWrite(const AtomicFileWrite &) = delete;
  AtomicFileWrite &operator=(const AtomicFileWrite &) = delete;

  // Writes the new content of `path` to its temporary file, as
  // writeFileAtomically does, without touching `path` yet.
  FileWriteResult stage(const std::string &path, const std::function<bool(std::ostream &)> &writer);

  // Renames the staged files over their targets, in the order staged. False
  // when a rename failed; the files not renamed by then are removed.
  bool commit();

  // The system's reason for the last failure.
  const std::string &error() const { return error_; }

 private:
  struct Staged {
    std::string temporary;
    std::string target;
  };

  void removeStaged();

  std::vector<Staged> staged_;
  std::string error_;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_ATOMIC_FILE_WRITE_H_
