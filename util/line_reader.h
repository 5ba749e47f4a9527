#ifndef ORVANDEL_UTIL_LINE_READER_H_
#define ORVANDEL_UTIL_LINE_READER_H_

// Lines of a text file that comes from outside, with a cap on their length:
// a line longer than the cap is passed over without being kept, so a file
// with a gigantic line costs neither its size in memory nor a parse of it.
// Lines end in LF or CR LF; the line end is not part of the line.

#include <cstddef>
#include <istream>
#include <string>

namespace util {

class LineReader {
 public:
  enum class Result {
    LINE,          // a whole line
    TOO_LONG,      // a line longer than the cap, passed over; `line` is empty
    UNTERMINATED,  // bytes after the last line end (a file cut off while
                   // written); `line` holds them, up to the cap
    END,           // nothing left
  };

  // `stream` must outlive the reader.
  LineReader(std::istream &stream, std::size_t maxLength);

  Result next(std::string &line);

  // The 1-based number of the line `next` last gave (0 before the first).
  std::size_t lineNumber() const { return number; }

 private:
  std::istream &stream;
  const std::size_t maxLength;
  std::size_t number = 0;
};

// The start of a line for a message: at most `maxLength` bytes, then "...".
std::string lineExcerpt(const std::string &line, std::size_t maxLength = 200);

}  // namespace util

#endif  // ORVANDEL_UTIL_LINE_READER_H_
