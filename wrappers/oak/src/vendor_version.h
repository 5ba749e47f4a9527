#ifndef ORVANDEL_WRAPPERS_OAK_SRC_VENDOR_VERSION_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_VENDOR_VERSION_H_

// The series of the camera vendor's package the plug-in is written for. Its
// calls (pipelines of XLinkIn/XLinkOut nodes read through
// Device.getOutputQueue, sockets named CAM_A, CAM_B, ...) are those of the
// 2.x series; another series fails at the first call it lacks, far from the
// cause, so the version is checked before any node is made.

#include <string>

namespace orvandel {
namespace daiPlugin {

// The command that installs a supported version of the package.
constexpr char kVendorInstallLine[] = "pip install \"depthai>=2,<3\"";

// Empty when `version` (the package's __version__, "2.24.0.0") is of the 2.x
// series or names no series (a text without a leading number); otherwise the
// message of the refusal: "depthai VERSION is installed, but the Orvandel
// camera plug-in supports only the 2.x series of depthai; install one with:
// pip install "depthai>=2,<3"".
std::string unsupportedVendorVersion(const std::string &version);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_VENDOR_VERSION_H_
