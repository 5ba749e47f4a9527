#ifndef ORVANDEL_RECORDER_RECORDING_PIPE_H_
#define ORVANDEL_RECORDER_RECORDING_PIPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The sink of one image stream of a recording. Every frame of a stream has the
// size, pixel format and row stride the stream was made with; the video
// recorder refuses frames that differ before they reach a pipe.
namespace recorder {

class RecordingPipe {
 public:
  virtual ~RecordingPipe();
  // Writes one frame read from `data`. False when the frame could not be
  // stored (file not writable, encoder gone); the first such failure of a
  // stream prints a warning.
  virtual bool write(const std::uint8_t *data) = 0;
};

// Appends raw frames to `path`, created (truncated) by the first frame: rows
// from the top, each `width` pixels of `bytesPerPixel` bytes exactly as given,
// packed even when the caller's rows are `rowStride` bytes apart (0 or less:
// packed already). Destroying a pipe that received a frame writes the side
// file path + ".json": {"fps":..,"height":..,"pixelFormat":..,"width":..}.
std::unique_ptr<RecordingPipe> createBinaryRecordingPipe(const std::string &path,
                                                         const std::string &pixelFormat,
                                                         std::size_t width, std::size_t height,
                                                         std::size_t bytesPerPixel, int fps,
                                                         int rowStride);

// Encodes frames into `path` through an ffmpeg child started by the first
// frame, fed through a pipe on its standard input that holds about one frame.
// `pixelFormat` is ffmpeg's name for the bytes as they are in memory. Packed
// 32-bit "rgba" and "bgra" input is reduced to 24 bits before it is written;
// with a row stride the alpha channel is kept (with a warning). `codec` "ffv1"
// selects the lossless argument list; any other text is the encoder arguments,
// split at white space. The encoder runs with the folder of `path` as its
// working folder. Destroying the pipe ends the encoder's input and waits for
// it to finish the file.
//
// At the first frame, a missing `ffmpeg` is the fatal error "Recording requires
// `ffmpeg` to be installed." and a child that cannot be started "ffmpeg:
// popen() failed"; a folder that does not exist stores no frame (a warning
// names the file).
std::unique_ptr<RecordingPipe> createFfmpegRecordingPipe(const std::string &path, double frameRate,
                                                         const std::string &pixelFormat, int width,
                                                         int height, int rowStride,
                                                         const std::string &codec,
                                                         std::size_t bytesPerPixel);

// The encoder's argument vector, program name first. The output path is one
// argument prefixed "file:", so ffmpeg reads no protocol or option from it.
std::vector<std::string> ffmpegEncoderArguments(const std::string &path, double frameRate,
                                                const std::string &pixelFormat, int width,
                                                int height, const std::string &codec);

// Checks the configured encoder arguments before any encoder runs: the first
// word names the encoder; every later word is one of the encoder options the
// recorder knows ("-crf", "-preset", "-b:v", "-x264-params", ...; the error
// text lists them) or the value that follows such an option, of the shape the
// option takes (a number, a name, key=value pairs, ...). The key=value options
// of the encoder libraries (-x264-params, -x264opts, -x265-params,
// -svtav1-params, -aom-params) pass only keys known to name no file, and
// -flags only named flags other than pass1 and pass2. Any other option,
// whatever ffmpeg would make of it, a value of another shape (a path, a URL),
// another key or flag, a stray word (ffmpeg would write it as another output
// file) and an option lacking its value throw std::invalid_argument naming
// the key videoEncoderArguments.
void checkEncoderArguments(const std::string &encoderArguments);

// The frame rate as the encoder is given it: six significant digits, no
// trailing zeros, whatever the locale (30 gives "30", 29.97 gives "29.97").
std::string frameRateText(double frameRate);

}  // namespace recorder

#endif  // ORVANDEL_RECORDER_RECORDING_PIPE_H_
