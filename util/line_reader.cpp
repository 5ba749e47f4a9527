/*
 * Reads a line straight from the stream buffer one byte at a time, keeping at most the cap plus
 * one byte; it counts lines and tells whether a line was whole, over the cap, cut off at the end
 * of the file or absent. lineExcerpt shortens a line for messages.
 */
#include "util/line_reader.h"

#include <streambuf>

namespace util {

LineReader::LineReader(std::istream &stream, std::size_t maxLength)
    : stream(stream), maxLength(maxLength) {}

LineReader::Result LineReader::next(std::string &line) {
  line.clear();
  std::streambuf *buffer = stream.rdbuf();
  // Once the stream is at its end or failed, every later call returns END.
  if (!buffer || !stream.good()) return Result::END;
  bool tooLong = false;
  bool any = false;
  while (true) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      stream.setstate(std::ios::eofbit);
      if (!any) return Result::END;
      ++number;
      // An unterminated tail keeps its CR bytes; only a terminated line loses a trailing CR.
      if (line.size() > maxLength) line.resize(maxLength);
      return Result::UNTERMINATED;
    }
    any = true;
    if (c == '\n') break;
    // With cap 4, "abcd\r" keeps 5 bytes and loses the CR, giving LINE; "abcd\r\r" keeps 4 bytes
    // plus a CR, drops the last byte and gives TOO_LONG.
    if (line.size() < maxLength + 1) {  // one byte more keeps a CR before the line end
      line.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  ++number;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tooLong || line.size() > maxLength) {
    line.clear();
    return Result::TOO_LONG;
  }
  return Result::LINE;
}

std::string lineExcerpt(const std::string &line, std::size_t maxLength) {
  if (line.size() <= maxLength) return line;
  return line.substr(0, maxLength) + "...";
}

}  // namespace util
