#include "util/string_utils.h"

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

int positiveModulo(int a, int b) {
  const int remainder = a % b;
  return remainder < 0 ? remainder + b : remainder;
}

}  // namespace util
