/*
 * Warnings are formatted into one heap string, prefix included, and written with one fputs. Fatal
 * messages go into a fixed 256-byte stack buffer, are printed and abort the process. fatalCheck is
 * the "x:<code>" path shared by the check macros.
 */
#include "util/logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace util {
namespace {

constexpr std::size_t kFatalBufferSize = 256;

}  // namespace

void warn(const char *format, ...) {
  // Build the whole line first so that concurrent warnings do not interleave.
  va_list args;
  va_start(args, format);
  va_list copy;
  // vsnprintf consumes the va_list it reads, so the measuring pass works on a copy and args stays
  // usable for the real pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line = "Orvandel WARN: ";
  // A length of 0, or a negative one from a formatting error, prints the prefix alone.
  if (length > 0) {
    const std::size_t prefix = line.size();
    // One extra byte for the terminator vsnprintf writes; the resize after it drops that byte.
    line.resize(prefix + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&line[prefix], static_cast<std::size_t>(length) + 1, format, args);
    line.resize(prefix + static_cast<std::size_t>(length));
  }
  va_end(args);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void fatal(const char *format, ...) {
  char buffer[kFatalBufferSize];
  va_list args;
  va_start(args, format);
  // Longer output is cut to 255 characters plus the terminator.
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::fprintf(stderr, "Orvandel ERROR: %s\n", buffer);
  std::fflush(stderr);
  std::abort();
}

void fatalCheck(int code) { fatal("x:%d", code); }

}  // namespace util
