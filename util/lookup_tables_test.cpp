/*
 * Checks the lookup tables in util. Descriptor layout names map to codes only on an exact match.
 * State block codes 0 to 7 map to their names, and the label and extension texts are fixed.
 */
#include "util/lookup_tables.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace util {
namespace {

TEST(LookupTablesTest, DescriptorLayoutsAreExactNames) {
  EXPECT_EQ(descriptorLayoutCode("64Bfffffii"), 0);
  EXPECT_EQ(descriptorLayoutCode("64BfffBB"), 1);
  // A prefix of a known name is not a known name: no silent default layout.
  EXPECT_THROW(descriptorLayoutCode("64Bfffff"), std::out_of_range);
  EXPECT_THROW(descriptorLayoutCode(""), std::out_of_range);
}

TEST(LookupTablesTest, StateBlockNamesCoverEveryBlock) {
  const char *expected[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"};
  for (int code = 0; code < 8; ++code) EXPECT_EQ(stateBlockName(code), expected[code]);
  // Code 8 is one past the last block and -1 is one before the first, so both are refused.
  EXPECT_THROW(stateBlockName(8), std::out_of_range);
  EXPECT_THROW(stateBlockName(-1), std::out_of_range);
}

TEST(LookupTablesTest, LabelsAndExtension) {
  EXPECT_STREQ(kTrackStatisticsLabels[0], "recent origin");
  EXPECT_STREQ(kTrackStatisticsLabels[3], "all lost");
  EXPECT_STREQ(kRawFrameExtension, "bin");
}

}  // namespace
}  // namespace util
