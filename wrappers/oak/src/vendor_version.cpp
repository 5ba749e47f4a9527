/*
 * Checks the vendor package's version text, returning empty to accept or the refusal message.
 */
#include "wrappers/oak/src/vendor_version.h"

#include <cctype>

namespace orvandel {
namespace daiPlugin {

std::string unsupportedVendorVersion(const std::string &version) {
  std::size_t end = 0;
  while (end < version.size() && std::isdigit(static_cast<unsigned char>(version[end]))) ++end;
  // The whole leading digit run must equal "2", so "20.1" is refused; a text with no leading digit
  // is accepted.
  if (end == 0 || version.compare(0, end, "2") == 0) return "";
  return "depthai " + version +
         " is installed, but the Orvandel camera plug-in supports only the 2.x series of "
         "depthai; install one with: " +
         kVendorInstallLine;
}

}  // namespace daiPlugin
}  // namespace orvandel
