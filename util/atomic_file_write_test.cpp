#include "util/atomic_file_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "testing/file_size_limit.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace util {
namespace {

using testing_support::FileSizeLimit;
using testing_support::TemporaryDirectory;

// The names in a folder: a save must leave no temporary file behind.
std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void putFile(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

mode_t permissionsOf(const std::string &path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

std::function<bool(std::ostream &)> text(const std::string &content) {
  return [content](std::ostream &out) { return static_cast<bool>(out << content); };
}

TEST(AtomicFileWriteTest, WritesNewAndReplacedFilesAsAPlainWriteWould) {
  TemporaryDirectory folder;
  const std::string path = folder.file("new.txt");
  EXPECT_EQ(writeFileAtomically(path, text("first")), FileWriteResult::kWritten);
  EXPECT_EQ(readFile(path), "first");
  EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"new.txt"});
  // A new file gets the permissions of a plain create under the same umask.
  putFile(folder.file("plain.txt"), "");
  EXPECT_EQ(permissionsOf(path), permissionsOf(folder.file("plain.txt")));

  // A replaced file keeps its permissions.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(writeFileAtomically(path, text("second, longer")), FileWriteResult::kWritten);
  EXPECT_EQ(readFile(path), "second, longer");
  EXPECT_EQ(permissionsOf(path), 0640u);

  // A link is followed: the file it names is replaced, the link stays.
  ASSERT_TRUE(createDirectories(folder.file("elsewhere")));
  putFile(folder.file("elsewhere/real.txt"), "old");
  ASSERT_EQ(symlink("elsewhere/real.txt", folder.file("link.txt").c_str()), 0);
  EXPECT_EQ(writeFileAtomically(folder.file("link.txt"), text("through the link")),
            FileWriteResult::kWritten);
  EXPECT_EQ(readFile(folder.file("elsewhere/real.txt")), "through the link");
  struct stat status;
  ASSERT_EQ(lstat(folder.file("link.txt").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(namesIn(folder.file("elsewhere")), std::set<std::string>{"real.txt"});
}

TEST(AtomicFileWriteTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  const std::string big(64 * 1024, 'x');
  const struct {
    const char *name;
    std::function<bool(std::ostream &)> writer;
    std::size_t sizeLimit;  // 0: none
    FileWriteResult result;
  } cases[] = {
      {"the writer gives up",
       [](std::ostream &out) {
         out << "part";
         return false;
       },
       0, FileWriteResult::kNotWritten},
      {"the stream failed",
       [](std::ostream &out) {
         out << "part";
         out.setstate(std::ios::badbit);
         return true;
       },
       0, FileWriteResult::kNotWritten},
      {"the file-size limit part-way", text(big), 4096, FileWriteResult::kNotWritten},
      {"the limit at the last bytes", text(big), big.size() - 1, FileWriteResult::kNotWritten},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    const std::string path = folder.file("map.bin");
    putFile(path, "the old map");
    std::string error;
    FileWriteResult result;
    if (c.sizeLimit > 0) {
      FileSizeLimit limit(c.sizeLimit);
      result = writeFileAtomically(path, c.writer, &error);
    } else {
      result = writeFileAtomically(path, c.writer, &error);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(readFile(path), "the old map");
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"map.bin"});
  }

  // An exception from the writer passes on and leaves no trace either.
  TemporaryDirectory folder;
  putFile(folder.file("map.bin"), "the old map");
  EXPECT_THROW(writeFileAtomically(folder.file("map.bin"),
                                   [](std::ostream &out) -> bool {
                                     out << "part";
                                     throw std::invalid_argument("no");
                                   }),
               std::invalid_argument);
  EXPECT_EQ(readFile(folder.file("map.bin")), "the old map");
  EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"map.bin"});

  // Nothing to open: a missing folder, a folder in the file's place.
  ASSERT_TRUE(createDirectories(folder.file("taken.bin")));
  for (const std::string &path :
       {folder.file("missing/map.bin"), folder.file("taken.bin"), folder.path() + "/"}) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_EQ(writeFileAtomically(path, text("new"), &error), FileWriteResult::kNotOpened);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"map.bin", "taken.bin"}));
  EXPECT_TRUE(namesIn(folder.file("taken.bin")).empty());
}

TEST(AtomicFileWriteTest, StagedFilesAreReplacedOnlyTogether) {
  TemporaryDirectory folder;
  putFile(folder.file("a.pcd"), "old a");
  putFile(folder.file("a.bin"), "old b");
  {
    AtomicFileWrite write;
    EXPECT_EQ(write.stage(folder.file("a.pcd"), text("new a")), FileWriteResult::kWritten);
    FileSizeLimit limit(1024);
    EXPECT_EQ(write.stage(folder.file("a.bin"), text(std::string(4096, 'b'))),
              FileWriteResult::kNotWritten);
  }
  EXPECT_EQ(readFile(folder.file("a.pcd")), "old a");
  EXPECT_EQ(readFile(folder.file("a.bin")), "old b");
  EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"a.bin", "a.pcd"}));

  AtomicFileWrite write;
  EXPECT_EQ(write.stage(folder.file("a.pcd"), text("new a")), FileWriteResult::kWritten);
  EXPECT_EQ(write.stage(folder.file("a.bin"), text("new b")), FileWriteResult::kWritten);
  EXPECT_EQ(readFile(folder.file("a.pcd")), "old a");
  EXPECT_TRUE(write.commit());
  EXPECT_EQ(readFile(folder.file("a.pcd")), "new a");
  EXPECT_EQ(readFile(folder.file("a.bin")), "new b");
  EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"a.bin", "a.pcd"}));
}

// A process that saves `path` and stops part-way, its temporary file partly
// written; ended (killed) at the latest when the object goes.
class StoppedSave {
 public:
  // Returns once the temporary file is there.
  explicit StoppedSave(const std::string &path) : pid(start(path)) {}
  ~StoppedSave() { end(); }
  StoppedSave(const StoppedSave &) = delete;
  StoppedSave &operator=(const StoppedSave &) = delete;

  void end() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // -1 when it could not be started, or after end().
  pid_t pid;

 private:
  static pid_t start(const std::string &path);
};

pid_t StoppedSave::start(const std::string &path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Never outlives the test, whatever happens to it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    writeFileAtomically(path, [&](std::ostream &out) {
      out << "part of a save" << std::flush;
      const char done = 1;
      if (write(ready[1], &done, 1) != 1) _exit(1);
      pause();
      return false;
    });
    _exit(0);
  }
  ::close(ready[1]);
  char done = 0;
  const bool started = pid > 0 && read(ready[0], &done, 1) == 1;
  ::close(ready[0]);
  if (pid > 0 && !started) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return started ? pid : -1;
}

// A save killed part-way leaves its temporary file; the next save to the same
// target removes it, and keeps that of a writer still at work.
TEST(AtomicFileWriteTest, SaveRemovesTheTemporaryFilesOfWritersThatNoLongerRun) {
  TemporaryDirectory folder;
  const std::string path = folder.file("map.bin");
  putFile(path, "the old map");
  // The temporary file a stopped save left: the name that came with it.
  const auto temporaryOf = [&](pid_t writer, const std::set<std::string> &before) {
    std::string made;
    for (const std::string &name : namesIn(folder.path())) {
      if (!before.count(name)) made = name;
    }
    EXPECT_EQ(made.rfind(".map.bin." + std::to_string(writer) + "-", 0), 0u) << made;
    return made;
  };
  // Both start before one of them is killed: a save removes what dead
  // writers left, the second one's too.
  StoppedSave killedSave(path);
  const pid_t killed = killedSave.pid;
  ASSERT_GT(killed, 0);
  const std::string killedTemporary = temporaryOf(killed, {"map.bin"});
  StoppedSave working(path);
  ASSERT_GT(working.pid, 0);
  const std::string workingTemporary = temporaryOf(working.pid, {"map.bin", killedTemporary});
  killedSave.end();
  ASSERT_EQ(namesIn(folder.path()).size(), 3u);

  // Names near the pattern that are not the temporary files of this target:
  // another target's, a file that only begins like one, the target's name
  // without the leading dot, a process id that is not a number.
  const std::string dead = std::to_string(killed);
  const std::set<std::string> others = {
      ".map.bin2." + dead + "-1.tmp",     ".map." + dead + "-1.tmp",
      ".map.bin." + dead + "-1.tmp.keep", "map.bin." + dead + "-1.tmp",
      ".map.bin." + dead + "-x.tmp",      ".map.bin.0-1.tmp",
      ".map.bin.x" + dead + "-1.tmp"};
  for (const std::string &name : others) putFile(folder.file(name), "not a leftover");

  EXPECT_EQ(writeFileAtomically(path, text("the new map")), FileWriteResult::kWritten);
  EXPECT_EQ(readFile(path), "the new map");
  std::set<std::string> expected = others;
  expected.insert({"map.bin", workingTemporary});
  EXPECT_EQ(namesIn(folder.path()), expected);
  EXPECT_EQ(readFile(folder.file(workingTemporary)), "part of a save");

  // Once that writer has gone too, the next save removes its file as well.
  working.end();
  EXPECT_EQ(writeFileAtomically(path, text("the third map")), FileWriteResult::kWritten);
  expected.erase(workingTemporary);
  EXPECT_EQ(namesIn(folder.path()), expected);
}

// A device cannot be replaced: it is written as a stream, failures included.
TEST(AtomicFileWriteTest, DevicesAreWrittenDirectly) {
  EXPECT_EQ(writeFileAtomically("/dev/null", text("gone")), FileWriteResult::kWritten);
  std::string error;
  EXPECT_EQ(writeFileAtomically("/dev/full", text("no room"), &error),
            FileWriteResult::kNotWritten);
  EXPECT_EQ(error, std::strerror(ENOSPC));
}

}  // namespace
}  // namespace util
