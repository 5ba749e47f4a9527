// libFuzzer target of the data.jsonl reader (built with
// ORVANDEL_BUILD_FUZZERS). Each input becomes the data.jsonl of a recording
// folder that also holds a lidar data file, and is read to its end, with the
// frame-rate estimate. A bad recording may only throw; the address and
// undefined-behaviour sanitizers catch everything else.
//
//   build-fuzz/replay/replay_recording_reader_fuzzer -close_fd_mask=3 \
//       -dict=replay/recording_reader_fuzzer.dict CORPUS_DIR

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "parameters/parameters.h"
#include "replay/input_sample.h"
#include "replay/recording_reader.h"

namespace {

std::string makeFolder() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvandel-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  // 96 bytes: whole records of every lidar format.
  std::ofstream(pattern + "/scan.bin", std::ios::binary)
      << std::string("\x01\x00\x80\x3f\x00\x00\x00\x40\x00\x00\x40\x40\x10\x27\x00\x00\x05\x03",
                     18) +
             std::string(78, '\x02');
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::string folder = makeFolder();
  {
    std::ofstream file(folder + "/data.jsonl", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  odometry::Parameters parameters;
  parameters.odometry.lidarTimeOffset = 0.5;
  try {
    auto reader = replay::createRecordingReader(folder, &parameters);
    odometry::InputSample sample;
    for (int lines = 0; lines < 100000 && reader->next(sample); ++lines) {
    }
    double framesPerSecond = 0.0;
    reader->estimateFrameRate(&framesPerSecond);
  } catch (const std::exception &) {
    // A refused recording.
  }
  return 0;
}
