/*
 * Turns an exception into message text and builds one error whose text joins two, keeping the
 * first one nested inside it.
 */
#include "util/error_text.h"

#include <stdexcept>

namespace util {

std::string exceptionText(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

std::exception_ptr withFollowingErrors(const std::exception_ptr &error, const std::string &more) {
  try {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      // throw_with_nested nests the exception being handled, which is `error` itself.
      std::throw_with_nested(std::runtime_error(exceptionText(error) + "\n" + more));
    }
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace util
