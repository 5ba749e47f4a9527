/*
 * Checks the file helpers against real files made in a temporary directory, looking at what each
 * call returns and at what it leaves on disk. writeFile makes the fixtures. WorkingDirectory moves
 * the working directory for one scope, so that relative paths resolve inside the temporary
 * directory, and its destructor moves it back. Tests that rely on permissions are skipped for the
 * superuser, since file modes do not stop it.
 */
#include "util/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "testing/named_pipe.h"
#include "testing/temporary_directory.h"

namespace util {
namespace {

using testing_support::TemporaryDirectory;

// Binary mode lets bytes such as \r\n and an embedded NUL reach the file unchanged. The stream is
// flushed and closed when it goes out of scope.
void writeFile(const std::string &path, const std::string &content) {
  std::ofstream file(path, std::ios::binary);
  file << content;
}

// Runs the test body with the working directory moved, and moves it back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string &path) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof(buffer))) previous = buffer;
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  // Restoring in the destructor puts the directory back even when a fatal assertion ends the test
  // body early, so later tests start from the original working directory.
  ~WorkingDirectory() { EXPECT_EQ(chdir(previous.c_str()), 0); }

 private:
  std::string previous;
};

TEST(FileUtilsTest, ExistenceOfFilesAndDirectories) {
  TemporaryDirectory tmp;
  const std::string file = tmp.file("data.txt");
  writeFile(file, "x");
  EXPECT_TRUE(fileExists(file));
  EXPECT_FALSE(fileExists(tmp.file("missing.txt")));
  // The path exists but is a directory, not a regular file, so fileExists is false.
  EXPECT_FALSE(fileExists(tmp.path()));
  EXPECT_TRUE(isDirectory(tmp.path()));
  EXPECT_FALSE(isDirectory(file));
  EXPECT_FALSE(isDirectory(tmp.file("missing")));
  if (geteuid() != 0) {  // Permissions do not stop the superuser.
    const std::string locked = tmp.file("locked.txt");
    writeFile(locked, "x");
    // With mode 0 the open for reading fails, and fileExists reports that as false.
    chmod(locked.c_str(), 0);
    EXPECT_FALSE(fileExists(locked));
  }
}

TEST(FileUtilsTest, ReadFileReturnsTheWholeContentOrNothing) {
  TemporaryDirectory tmp;
  // The content is built by concatenation so that the NUL byte stays in it. readFile must then
  // return it whole, past the NUL and with the \r\n untouched.
  const std::string content = std::string("line one\r\nline two\n") + '\0' + "tail";
  writeFile(tmp.file("a.txt"), content);
  EXPECT_EQ(readFile(tmp.file("a.txt")), content);
  EXPECT_EQ(readFile(tmp.file("missing.txt")), "");
  // The directory opens but is not a regular file, so readFile gives the empty string.
  EXPECT_EQ(readFile(tmp.path()), "");
}

// Only regular files are opened: a named pipe would block the opening until
// a writer comes, so it counts as no file and reads as nothing, and a file
// of that name in a parent directory is found instead.
TEST(FileUtilsTest, NamedPipesAreNeitherOpenedNorRead) {
  TemporaryDirectory tmp;
  createDirectories(tmp.file("rec"));
  writeFile(tmp.file("calibration.json"), "{}");
  testing_support::NamedPipe pipe(tmp.file("rec/calibration.json"));
  ASSERT_TRUE(pipe.created());
  EXPECT_FALSE(fileExists(pipe.path()));
  EXPECT_EQ(readFile(pipe.path()), "");
  // fileExists is false for the pipe, so findFile climbs one level, from rec to tmp, and finds the
  // regular calibration.json there.
  EXPECT_EQ(findFile(pipe.path(), 1), tmp.file("calibration.json"));

  const struct {
    std::string path;
    FileOpening result;
  } cases[] = {{pipe.path(), FileOpening::kNotRegular},
               {tmp.path(), FileOpening::kNotRegular},
               {tmp.file("missing"), FileOpening::kMissing},
               {tmp.file("calibration.json"), FileOpening::kOpened}};
  for (const auto &c : cases) {
    // result starts as kOpened, so a call that never set it would fail the kMissing and
    // kNotRegular cases.
    FileOpening result = FileOpening::kOpened;
    const std::unique_ptr<std::istream> file = openRegularFile(c.path, &result);
    EXPECT_EQ(result, c.result) << c.path;
    EXPECT_EQ(file != nullptr, c.result == FileOpening::kOpened) << c.path;
  }
  // The regular file reads whole, and its stream can tell its size.
  const std::unique_ptr<std::istream> file = openRegularFile(tmp.file("calibration.json"));
  ASSERT_NE(file, nullptr);
  // Seeking to the end and reading the position gives the two bytes of "{}". Seeking back to 0
  // before reading the whole stream confirms it can be reread.
  file->seekg(0, std::ios::end);
  EXPECT_EQ(file->tellg(), std::streampos(2));
  file->seekg(0);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*file), {}), "{}");
  EXPECT_FALSE(pipe.releasedAReader());
}

TEST(FileUtilsTest, CreateDirectoriesMakesMissingParents) {
  TemporaryDirectory tmp;
  const std::string deep = tmp.file("x/y/z");
  EXPECT_TRUE(createDirectories(deep));
  EXPECT_TRUE(isDirectory(tmp.file("x")));
  EXPECT_TRUE(isDirectory(deep));
  // The second call gets EEXIST from mkdir, and isDirectory turns that into true.
  EXPECT_TRUE(createDirectories(deep)) << "an existing directory is fine";

  // The first rfind finds the trailing slash, so the recursion creates p/q itself. The final mkdir
  // then fails with EEXIST, and isDirectory confirms the result.
  EXPECT_TRUE(createDirectories(tmp.file("p/q/")));
  EXPECT_TRUE(isDirectory(tmp.file("p/q")));

  writeFile(tmp.file("plain"), "x");
  // An existing plain file gives EEXIST, and isDirectory turns that into false.
  EXPECT_FALSE(createDirectories(tmp.file("plain")));
  // mkdir below a file fails with neither EEXIST nor ENOENT, so the call returns false at once.
  EXPECT_FALSE(createDirectories(tmp.file("plain/below")));
  // The empty path fails with ENOENT and has no '/' to split at, so the result is false.
  EXPECT_FALSE(createDirectories(""));
}

TEST(FileUtilsTest, CreateDirectoriesWithARelativePath) {
  TemporaryDirectory tmp;
  WorkingDirectory cwd(tmp.path());
  EXPECT_TRUE(createDirectories("r/s"));
  EXPECT_TRUE(isDirectory(tmp.file("r/s")));
}

TEST(FileUtilsTest, FindFileLooksInParentDirectories) {
  TemporaryDirectory tmp;
  createDirectories(tmp.file("data/rec"));
  writeFile(tmp.file("data/config.yaml"), "a: 1");
  const std::string nested = tmp.file("data/rec/config.yaml");
  // The nested file is missing, and one level up from data/rec is data, which holds config.yaml.
  EXPECT_EQ(findFile(nested, 1), tmp.file("data/config.yaml"));
  EXPECT_EQ(findFile(nested, 0), "");
  EXPECT_EQ(findFile(tmp.file("data/config.yaml"), 0), tmp.file("data/config.yaml"));
  EXPECT_EQ(findFile(tmp.file("data/rec/other.yaml"), 3), "");
  // Two levels up from data/rec/deeper: data/rec, then data.
  createDirectories(tmp.file("data/rec/deeper"));
  // One level from data/rec/deeper reaches only data/rec, which holds no config.yaml.
  EXPECT_EQ(findFile(tmp.file("data/rec/deeper/config.yaml"), 1), "");
  EXPECT_EQ(findFile(tmp.file("data/rec/deeper/config.yaml"), 2), tmp.file("data/config.yaml"));
}

TEST(FileUtilsTest, FindFileEndsInTheWorkingDirectory) {
  TemporaryDirectory tmp;
  writeFile(tmp.file("config.yaml"), "a: 1");
  WorkingDirectory cwd(tmp.path());
  // The directory "rec" has no '/' left, so the search falls back to the bare name in the working
  // directory.
  EXPECT_EQ(findFile("rec/config.yaml", 1), "config.yaml");
  EXPECT_EQ(findFile("rec/config.yaml", 0), "");
  // A path that exists is returned as it is, before any level is counted.
  EXPECT_EQ(findFile("config.yaml", 0), "config.yaml");
  EXPECT_EQ(findFile("missing.yaml", 2), "");
}

TEST(FileUtilsTest, JoinAndStripTrailingSlash) {
  const struct {
    std::string directory, name, joined;
  } joins[] = {{"a/", "b", "a/b"}, {"a", "b", "a/b"}, {"a//", "b", "a//b"}, {"", "b", "/b"}};
  for (const auto &c : joins) EXPECT_EQ(joinPath(c.directory, c.name), c.joined);

  const struct {
    std::string path, stripped;
  } strips[] = {{"a/", "a"}, {"a", "a"}, {"a//", "a/"}, {"", ""}, {"/", ""}, {"a\\", "a\\"}};
  for (const auto &c : strips) EXPECT_EQ(stripTrailingSlash(c.path), c.stripped);
}

// Whether a file can be written later is found without writing anything: an
// existing file keeps its content and nothing new appears.
TEST(FileUtilsTest, WhyNotWritableLooksWithoutTouching) {
  TemporaryDirectory tmp;
  writeFile(tmp.file("old.bin"), "keep me");
  writeFile(tmp.file("plain.txt"), "not a folder");
  ASSERT_TRUE(createDirectories(tmp.file("folder")));
  ASSERT_EQ(mkfifo(tmp.file("pipe").c_str(), 0600), 0);
  // With foldersMade true the check climbs to the nearest folder that exists. missing/deeper is
  // judged by tmp, and plain.txt/sub stops at plain.txt, which exists but is no folder.
  const struct {
    std::string path;
    bool foldersMade;
    std::string reason;
  } cases[] = {
      {tmp.file("old.bin"), false, ""},
      {tmp.file("new.bin"), false, ""},
      {tmp.file("missing/new.bin"), false, "the folder " + tmp.file("missing") + " does not exist"},
      {tmp.file("missing/deeper/new.obj"), true, ""},
      {tmp.file("folder"), false, "it is a folder"},
      {tmp.file("folder/"), true, "the path names a folder, not a file"},
      {tmp.file("pipe"), false, "it is not a regular file"},
      {tmp.file("plain.txt/new.bin"), false, tmp.file("plain.txt") + " is not a folder"},
      {tmp.file("plain.txt/sub/new.obj"), true, tmp.file("plain.txt") + " is not a folder"},
      {"", false, "the path is empty"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(whyNotWritable(c.path, c.foldersMade), c.reason);
  }
  // None of the checks above created or changed anything.
  EXPECT_EQ(readFile(tmp.file("old.bin")), "keep me");
  EXPECT_FALSE(fileExists(tmp.file("new.bin")));
  EXPECT_FALSE(isDirectory(tmp.file("missing")));
  {
    WorkingDirectory cwd(tmp.path());
    EXPECT_EQ(whyNotWritable("new.bin", false), "");
    // A relative path is reported as given: the folder of "new.bin" is ".", and "missing" is named
    // without the temporary path.
    EXPECT_EQ(whyNotWritable("missing/new.bin", false), "the folder missing does not exist");
  }
  // Permissions bind every user but the superuser.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(tmp.file("folder").c_str(), 0500), 0);
    // Mode 0500 takes away write permission, so the reason starts with "the folder ".
    EXPECT_EQ(whyNotWritable(tmp.file("folder/new.bin"), false).rfind("the folder ", 0), 0u);
    // A file that may be written in a folder that takes no new file cannot be
    // replaced.
    ASSERT_EQ(chmod(tmp.file("folder").c_str(), 0700), 0);
    writeFile(tmp.file("folder/old.bin"), "keep me");
    ASSERT_EQ(chmod(tmp.file("folder").c_str(), 0500), 0);
    EXPECT_EQ(whyNotWritable(tmp.file("folder/old.bin"), false).rfind("the folder ", 0), 0u);
    ASSERT_EQ(chmod(tmp.file("folder").c_str(), 0700), 0);
  }
}

}  // namespace
}  // namespace util
