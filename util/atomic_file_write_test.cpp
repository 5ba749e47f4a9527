#include "util/atomic_file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
