#ifndef ORVANDEL_UTIL_PARSE_LIST_H_
#define ORVANDEL_UTIL_PARSE_LIST_H_

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace util {

// Splits `text` at `delimiter` with getline semantics and appends each part,
// converted by `convert`, to `out`. Parts are not trimmed: the empty text gives
// nothing, a delimiter at the very end adds no part, two adjacent delimiters
// give an empty part. An exception of `convert` passes to the caller; parts
// appended before it stay in `out`.
template <class T>
void parseList(const std::string &text, std::vector<T> &out, char delimiter,
               const std::function<T(const std::string &)> &convert) {
  std::istringstream stream(text);
  std::string part;
  while (std::getline(stream, part, delimiter)) out.push_back(convert(part));
}

}  // namespace util

#endif  // ORVANDEL_UTIL_PARSE_LIST_H_
