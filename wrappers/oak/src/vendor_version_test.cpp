/*
 * Tests the version check against texts it must accept and texts it must refuse.
 */
#include "wrappers/oak/src/vendor_version.h"

#include <gtest/gtest.h>

#include <string>

namespace orvandel {
namespace daiPlugin {
namespace {

TEST(VendorVersion, OnlyThe2xSeriesIsAccepted) {
  // Empty and non-numeric texts name no series, so they pass, as does any text whose leading
  // digits are exactly 2.
  for (const std::string version : {"2.24.0.0", "2.0.0", "2", "2.30.0.0.dev0+abc", "", "unknown"}) {
    EXPECT_EQ(unsupportedVendorVersion(version), "") << version;
  }
  // "20.1" and "12.0" start with or contain a 2 but are still refused.
  for (const std::string version : {"3.0.0", "3.0.0rc2", "1.15.0", "20.1", "12.0"}) {
    EXPECT_EQ(unsupportedVendorVersion(version),
              "depthai " + version +
                  " is installed, but the Orvandel camera plug-in supports only the 2.x series "
                  "of depthai; install one with: pip install \"depthai>=2,<3\"")
        << version;
  }
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
