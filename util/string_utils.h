#ifndef ORVANDEL_UTIL_STRING_UTILS_H_
#define ORVANDEL_UTIL_STRING_UTILS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace util {

// Appends the parts of `text` between delimiters to `out` (not cleared), with
// getline semantics: the empty text adds nothing, a delimiter at the very end
// adds no empty part, two adjacent delimiters add an empty part.
void split(const std::string &text, std::vector<std::string> &out, char delimiter);

// ASCII letters a-z become A-Z; every other byte is kept, whatever the locale.
std::string toUpper(const std::string &text);
// ASCII letters A-Z become a-z; every other byte is kept.
std::string toLower(const std::string &text);

// The number of edits that turn `a` into `b`: a character left out, added or
// replaced, or two neighbours swapped, each counts one (each part of the text
// edited at most once).
std::size_t editDistance(const std::string &a, const std::string &b);

// a modulo b in 0 ... b - 1, for b > 0.
int positiveModulo(int a, int b);

}  // namespace util

#endif  // ORVANDEL_UTIL_STRING_UTILS_H_
