#ifndef ORVANDEL_REPLAY_RECORDING_READER_H_
#define ORVANDEL_REPLAY_RECORDING_READER_H_

#include <memory>
#include <string>

#include "replay/input_filter.h"

namespace odometry {
struct Parameters;
}

namespace replay {

// The reader of a recording folder's data.jsonl: one sample per line, the
// head of the replay's input chain. A recording is outside input: every count
// and index is checked, and a bad line gives an exception, never a crash.
//
// - A line that is not JSON throws std::runtime_error "Malformed JSON line:
//   <line>"; a missing required key or a value of the wrong type throws the
//   JSON library's error (std::exception).
// - The header line and lines without "time" give empty samples; so does the
//   second frame line of a stereo depth frame (its first entry is depth
//   camera 3), which the replay cannot play: it is skipped with a warning,
//   given once.
// - A last line without its line end (a recording cut off while writing)
//   ends the stream with a warning.
// - A lidar "dataFile" must be a relative path inside the folder; otherwise,
//   like a missing file, the scan is left out with a warning (once each).
//
// `parameters` (may be null) gives the lidar time offset.
std::shared_ptr<odometry::InputI> createRecordingReader(const std::string &folder,
                                                        const odometry::Parameters *parameters);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_RECORDING_READER_H_
