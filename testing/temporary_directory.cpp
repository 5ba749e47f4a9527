/*
 * Makes a uniquely named directory under the system temporary folder when it is constructed, and
 * removes it recursively when it is destroyed. File names inside it and test data paths are joined
 * with a slash.
 */
#include "testing/temporary_directory.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testing_support {

TemporaryDirectory::TemporaryDirectory() {
  const std::string pattern =
      (std::filesystem::temp_directory_path() / "orvandel-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryDirectory::file(const std::string &name) const { return path_ + "/" + name; }

std::string testDataPath(const std::string &name) {
  return std::string(ORVANDEL_TESTING_DATA_DIR) + "/" + name;
}

}  // namespace testing_support
