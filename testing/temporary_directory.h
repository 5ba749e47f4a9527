#ifndef ORVANDEL_TESTING_TEMPORARY_DIRECTORY_H_
#define ORVANDEL_TESTING_TEMPORARY_DIRECTORY_H_

#include <string>

namespace testing_support {

// A fresh directory under the system's temporary folder, removed with all its
// content when the object goes away.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string &name) const;

 private:
  std::string path_;
};

// Location of the test data shipped with the sources.
std::string testDataPath(const std::string &name);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_TEMPORARY_DIRECTORY_H_
