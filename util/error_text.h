#ifndef ORVANDEL_UTIL_ERROR_TEXT_H_
#define ORVANDEL_UTIL_ERROR_TEXT_H_

// Exceptions that carry on as text: what a warning prints of one, and one
// error made of two so that neither is lost.

#include <exception>
#include <string>

namespace util {

// The text of an exception for a message: its what(), or "an exception that
// is not a std::exception".
std::string exceptionText(const std::exception_ptr &error);

// `error` followed by `more` (failures that came after it, one a line): a
// std::runtime_error whose text is error's text, a line break and `more`,
// with `error` itself nested in it (std::rethrow_if_nested gives it back, of
// its own type).
std::exception_ptr withFollowingErrors(const std::exception_ptr &error, const std::string &more);

}  // namespace util

#endif  // ORVANDEL_UTIL_ERROR_TEXT_H_
