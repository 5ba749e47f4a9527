#ifndef ORVANDEL_WRAPPERS_OAK_SRC_PLUGIN_MESSAGES_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_PLUGIN_MESSAGES_H_

// How the camera plug-in speaks: warnings are single lines on standard error
// prefixed "Orvandel SDK: WARN: ", errors are std::runtime_error whose text
// begins "Orvandel SDK:  error: " (two blanks, as hosts match it).

#include <stdexcept>
#include <string>

namespace orvandel {
namespace daiPlugin {

constexpr char kWarningPrefix[] = "Orvandel SDK: WARN: ";
constexpr char kErrorPrefix[] = "Orvandel SDK:  error: ";

// printf-style; the caller supplies the trailing newline, as the texts do.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The plug-in's error for `message`.
std::runtime_error pluginError(const std::string &message);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_PLUGIN_MESSAGES_H_
