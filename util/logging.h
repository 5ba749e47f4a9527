#ifndef ORVANDEL_UTIL_LOGGING_H_
#define ORVANDEL_UTIL_LOGGING_H_

// The engine's two ways of speaking up outside the result of a call.
//
// Warnings are single lines on standard error, always printed, prefixed
// "Orvandel WARN: ". Fatal errors are for broken invariants and exhausted
// capacity, never for bad caller input (that throws): the message is formatted
// into a 256-byte buffer, printed as "Orvandel ERROR: %s\n" and the process
// aborts. Internal consistency checks use the message "x:" and a number.

namespace util {

// printf-style; the caller supplies the trailing newline, as the texts do.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Stops with the consistency-check message "x:<code>".
[[noreturn]] void fatalCheck(int code);

}  // namespace util

// Stops with "x:<code>" unless the condition holds. Use the documented code
// where one exists; otherwise ORVANDEL_CHECK uses the source line.
#define ORVANDEL_CHECK_CODE(condition, code)    \
  do {                                          \
    if (!(condition)) ::util::fatalCheck(code); \
  } while (false)
#define ORVANDEL_CHECK(condition) ORVANDEL_CHECK_CODE(condition, __LINE__)

#endif  // ORVANDEL_UTIL_LOGGING_H_
