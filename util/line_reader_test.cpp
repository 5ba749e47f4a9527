/*
 * Reads small texts through LineReader to check each result kind, both line ends, the cap boundary
 * and the line count, then checks that a 50 MiB line is passed over without growing the string,
 * and checks lineExcerpt.
 */
#include "util/line_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace util {
namespace {

using Result = LineReader::Result;

std::vector<std::pair<Result, std::string>> readAll(const std::string &text,
                                                    std::size_t maxLength) {
  std::istringstream stream(text);
  LineReader reader(stream, maxLength);
  std::vector<std::pair<Result, std::string>> lines;
  std::string line;
  // The line number must match the count of results so far, TOO_LONG and UNTERMINATED included.
  for (Result result = reader.next(line); result != Result::END; result = reader.next(line)) {
    lines.emplace_back(result, line);
    EXPECT_EQ(reader.lineNumber(), lines.size());
  }
  // A further call after END must still return END.
  EXPECT_EQ(reader.next(line), Result::END);
  return lines;
}

TEST(LineReaderTest, LinesEndsAndTheCap) {
  using Lines = std::vector<std::pair<Result, std::string>>;
  EXPECT_EQ(readAll("", 4), Lines());
  EXPECT_EQ(readAll("ab\ncd\r\n\n", 4),
            (Lines{{Result::LINE, "ab"}, {Result::LINE, "cd"}, {Result::LINE, ""}}));
  // Four bytes pass (also with CR LF), five do not; the next line is read.
  EXPECT_EQ(readAll("abcd\r\nabcde\nx\n", 4),
            (Lines{{Result::LINE, "abcd"}, {Result::TOO_LONG, ""}, {Result::LINE, "x"}}));
  // Only the last CR goes with the line end; the first stays, making five bytes for a cap of 4.
  EXPECT_EQ(readAll("abcd\r\r\nx\n", 4), (Lines{{Result::TOO_LONG, ""}, {Result::LINE, "x"}}));
  // A file cut off while written: its last bytes, up to the cap.
  EXPECT_EQ(readAll("ab\ncdefgh", 4),
            (Lines{{Result::LINE, "ab"}, {Result::UNTERMINATED, "cdef"}}));
  // CR alone is no line end.
  EXPECT_EQ(readAll("a\rb\r", 8), (Lines{{Result::UNTERMINATED, "a\rb\r"}}));
}

TEST(LineReaderTest, AHugeLineIsPassedOverWithoutKeepingIt) {
  std::string text(50u << 20, 'x');
  text += "\nlast\n";
  std::istringstream stream(std::move(text));
  LineReader reader(stream, 1024);
  std::string line;
  EXPECT_EQ(reader.next(line), Result::TOO_LONG);
  // 4096 leaves room for string growth above cap + 1 = 1025 bytes yet lies far below the 50 MiB
  // line, so the skipped bytes were not stored.
  EXPECT_LE(line.capacity(), 4096u);
  EXPECT_EQ(reader.next(line), Result::LINE);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(reader.lineNumber(), 2u);
}

TEST(LineReaderTest, Excerpt) {
  EXPECT_EQ(lineExcerpt("short", 5), "short");
  EXPECT_EQ(lineExcerpt("longer", 5), "longe...");
}

}  // namespace
}  // namespace util
