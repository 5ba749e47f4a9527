#ifndef ORVANDEL_REPLAY_RECORDING_READER_H_
#define ORVANDEL_REPLAY_RECORDING_READER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "replay/input_filter.h"

namespace odometry {
struct Parameters;
}

namespace replay {

// The longest line of data.jsonl that is read (bytes, without the line end):
// frame lines with thousands of features stay far below it.
constexpr std::size_t kMaxRecordingLineLength = 16u << 20;

// The reader of a recording folder's data.jsonl: one sample per line, the
// head of the replay's input chain. A recording is outside input: every count
// and index is checked, and a bad line gives an exception, never a crash.
//
// - Every error of a line throws std::runtime_error with the line's place,
//   "<path>:<line number>: ": then "Malformed JSON line: <line>" for a line
//   that is not JSON (its first 200 bytes), the JSON library's text for a
//   missing required key or a value of the wrong type, or the reader's own
//   text for an integer out of range.
// - A line longer than kMaxRecordingLineLength is skipped with a warning
//   (an empty sample), without being kept in memory.
// - The header line and lines without "time" give empty samples; so does the
//   second frame line of a stereo depth frame (its first entry is depth
//   camera 3), which the replay cannot play: it is skipped with a warning,
//   given once.
// - A last line without its line end (a recording cut off while writing)
//   ends the stream with a warning; so does a file whose lines end in CR
//   alone, which reads as one such line.
// - data.jsonl and the lidar data files must be regular files (a named pipe
//   would block the replay): data.jsonl otherwise throws, a lidar file is
//   left out with a warning.
// - A lidar "dataFile" must be a relative path inside the folder; otherwise,
//   like a missing file, the scan is left out with a warning (once each).
//
// `parameters` (may be null) gives the lidar time offset.
std::shared_ptr<odometry::InputI> createRecordingReader(const std::string &folder,
                                                        const odometry::Parameters *parameters);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_RECORDING_READER_H_
