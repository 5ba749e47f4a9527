#ifndef ORVANDEL_PYTHON_CONFIGURATION_TEXT_H_
#define ORVANDEL_PYTHON_CONFIGURATION_TEXT_H_

// A dictionary of configuration values as the YAML lines the engine parses:
// one "key: value" line per entry in the dictionary's order, the value
// written as Python's str gives it (True, 0.5, a list in brackets). Nothing
// is quoted or nested, so a value's text is the YAML scalar the engine reads.

#include <pybind11/pybind11.h>

#include <string>

namespace python {

// A key must be a str (written as UTF-8) or bytes (written as they are);
// another key throws pybind11's cast error. What a value's str raises
// propagates.
inline std::string configurationText(const pybind11::dict &configuration) {
  std::string text;
  for (const auto &entry : configuration) {
    text += entry.first.cast<std::string>();
    text += ": ";
    text += pybind11::str(entry.second).cast<std::string>();
    text += "\n";
  }
  return text;
}

}  // namespace python

#endif  // ORVANDEL_PYTHON_CONFIGURATION_TEXT_H_
