/*
 * Captures standard error to check the warning prefix, and uses death tests to check the fatal
 * message format, truncation to the 256-byte buffer and the code that a failed check prints.
 */
#include "util/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(LoggingTest, WarnPrefixesEachLine) {
  testing::internal::CaptureStderr();
  warn("Long sample sync leader queue %zu\n", static_cast<std::size_t>(42));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Long sample sync leader queue 42\n");
}

TEST(LoggingDeathTest, FatalPrintsAndAborts) {
  EXPECT_DEATH(
      fatal("Allocator `%s` reached max capacity: %zu.", "pool", static_cast<std::size_t>(100)),
      "Orvandel ERROR: Allocator `pool` reached max capacity: 100\\.\n");
}

TEST(LoggingDeathTest, FatalTruncatesToBuffer) {
  const std::string longText(1000, 'a');
  // 255 characters fit the buffer with its terminator; the rest is cut.
  EXPECT_DEATH(fatal("%s", longText.c_str()), "Orvandel ERROR: a{255}\n");
}

TEST(LoggingDeathTest, ChecksUseTheirCode) {
  EXPECT_DEATH(ORVANDEL_CHECK_CODE(1 + 1 == 3, 88), "Orvandel ERROR: x:88\n");
  // A check that holds must return normally.
  ORVANDEL_CHECK(true);
}

}  // namespace
}  // namespace util
