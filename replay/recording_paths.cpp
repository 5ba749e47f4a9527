#include "replay/recording_paths.h"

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

}  // namespace replay
