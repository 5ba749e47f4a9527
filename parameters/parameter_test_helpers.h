#ifndef ORVANDEL_PARAMETERS_PARAMETER_TEST_HELPERS_H_
#define ORVANDEL_PARAMETERS_PARAMETER_TEST_HELPERS_H_

// Small helpers shared by the configuration tests.

#include <sstream>
#include <string>
#include <vector>

#include "parameters/parameter_parser.h"

namespace parameters_test {

using StringList = std::vector<std::string>;

// Runs `action` and returns the exception text, or "" when nothing is thrown.
template <typename Exception, typename Action>
std::string messageOf(Action action) {
  try {
    action();
  } catch (const Exception &error) {
    return error.what();
  }
  return "";
}

// argv with a program name in front of `arguments`, as main() receives it.
class Arguments {
 public:
  explicit Arguments(const StringList &arguments) : storage_{"program"} {
    storage_.insert(storage_.end(), arguments.begin(), arguments.end());
    for (std::string &argument : storage_) pointers_.push_back(&argument[0]);
  }
  Arguments(const Arguments &) = delete;
  Arguments &operator=(const Arguments &) = delete;
  int argc() { return static_cast<int>(pointers_.size()); }
  char **argv() { return pointers_.data(); }

 private:
  StringList storage_;
  std::vector<char *> pointers_;
};

inline void parseArguments(ParameterParser &parser, const StringList &arguments) {
  Arguments args(arguments);
  parser.parseArguments(args.argc(), args.argv());
}

inline void parseYaml(ParameterParser &parser, const std::string &text) {
  std::istringstream in(text);
  parser.parseYaml(in);
}

inline void parseJson(ParameterParser &parser, const std::string &text) {
  std::istringstream in(text);
  parser.parseJson(in);
}

}  // namespace parameters_test

#endif  // ORVANDEL_PARAMETERS_PARAMETER_TEST_HELPERS_H_
