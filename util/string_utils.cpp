/*
 * Small string and integer helpers: delimiter splitting through a string stream, ASCII case
 * mapping, an edit distance that also counts swapped neighbours, and a modulo with a non-negative
 * result.
 */
#include "util/string_utils.h"

#include <algorithm>
#include <sstream>

namespace util {

void split(const std::string &text, std::vector<std::string> &out, char delimiter) {
  std::istringstream stream(text);
  std::string part;
  while (std::getline(stream, part, delimiter)) out.push_back(part);
}

std::string toUpper(const std::string &text) {
  std::string result = text;
  for (char &c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string toLower(const std::string &text) {
  std::string result = text;
  for (char &c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::size_t editDistance(const std::string &a, const std::string &b) {
  // Three rows of the table: distances between prefixes of a and b.
  const std::size_t n = b.size();
  std::vector<std::size_t> before(n + 1), previous(n + 1), current(n + 1);
  for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
      // For "ab" to "ba" at i = j = 2, this gives before[0] + 1 = 1, where the other moves give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // The two swaps rotate the rows: before takes row i-1, previous takes row i, and current gets
    // the oldest buffer to overwrite.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[n];
}

int positiveModulo(int a, int b) {
  const int remainder = a % b;
  // C++ division truncates, so -11 % 5 is -1, and adding b gives 4.
  return remainder < 0 ? remainder + b : remainder;
}

}  // namespace util
