#ifndef ORVANDEL_PYTHON_VERSION_CHECK_H_
#define ORVANDEL_PYTHON_VERSION_CHECK_H_

// The module is compiled against one interpreter's C interface, which changes
// between minor versions; loading it into another one would fail in obscure
// ways, so the entry refuses it with a plain message first.

#include <cctype>
#include <cstring>
#include <string>

namespace python {

// Empty when `running` (the interpreter's version text, "3.11.2 (main, ...")
// is of the version `compiledFor` ("3.11"): the texts start alike and the
// running version's minor number does not go on with another digit (so 3.1
// does not accept 3.11). Otherwise the refusal message.
inline std::string interpreterMismatch(const char *compiledFor, const char *running) {
  const std::size_t length = std::strlen(compiledFor);
  if (std::strncmp(running, compiledFor, length) == 0 &&
      !std::isdigit(static_cast<unsigned char>(running[length]))) {
    return std::string();
  }
  return std::string("Python version mismatch: module was compiled for Python ") + compiledFor +
         ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace python

#endif  // ORVANDEL_PYTHON_VERSION_CHECK_H_
