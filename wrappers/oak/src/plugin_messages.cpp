#include "wrappers/oak/src/plugin_messages.h"

#include <cstdarg>
#include <cstdio>

namespace orvandel {
namespace daiPlugin {

void warn(const char *format, ...) {
  // Build the whole line first so that warnings of several threads do not
  // interleave.
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line = kWarningPrefix;
  if (length > 0) {
    const std::size_t prefix = line.size();
    line.resize(prefix + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&line[prefix], static_cast<std::size_t>(length) + 1, format, args);
    line.resize(prefix + static_cast<std::size_t>(length));
  }
  va_end(args);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::runtime_error pluginError(const std::string &message) {
  return std::runtime_error(kErrorPrefix + message);
}

}  // namespace daiPlugin
}  // namespace orvandel
