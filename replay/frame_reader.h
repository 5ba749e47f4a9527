#ifndef ORVANDEL_REPLAY_FRAME_READER_H_
#define ORVANDEL_REPLAY_FRAME_READER_H_

// Readers of one camera's recorded images, in order: a video file decoded by
// an ffmpeg child process, or a folder of numbered PNG files (00000000.png,
// 00000001.png, ...). Raw frame files (data.bin with its data.bin.json side
// file) are written by the recorder for other tools; the replay does not read
// them.

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "replay/video_input_options.h"

namespace replay {

class Reader {
 public:
  virtual ~Reader() = default;
  // The next frame; false at the end of the stream or on a read error. A
  // video reader throws std::runtime_error, naming the file and how its
  // decoder ended, at an end that its decoder did not reach by finishing the
  // video (killed by a signal, or an exit with an error status); every later
  // read throws the same.
  virtual bool read(cv::Mat &out) = 0;
  virtual bool isOpen() const = 0;
  virtual void getResolution(int &width, int &height) const = 0;
  // False when the source has no frame rate.
  virtual bool getFps(double &fps) const = 0;
  // The orvandel::ColorFormat value of the frames `read` delivers.
  virtual bool getColorFormat(int &colorFormat) const = 0;
};

// A PNG-folder reader when the options say so, else an ffmpeg reader. Throws
// std::runtime_error "Only ImageReader is supported in this build." for a
// video without ffmpeg, "Could not open video: <path>" when the source cannot
// be probed, and "No such file <path>" for a PNG folder without its first file.
std::unique_ptr<Reader> makeReader(const VideoInputOptions &options);

// The two readers; `makeReader` chooses and checks them.
std::unique_ptr<Reader> makeImageReader(const std::string &folder);
std::unique_ptr<Reader> makeFfmpegReader(const std::string &path, const std::string &filter);

// The ffmpeg reader's pieces, exposed for tests. Paths are passed as one
// argument each, prefixed "file:" so that no part of a name is read as an
// ffmpeg protocol or option; the filter is the one argument after -vf.
std::vector<std::string> ffprobeArguments(const std::string &streams, const std::string &entries,
                                          const std::string &format, const std::string &path);
std::vector<std::string> ffmpegDecoderArguments(const std::string &path, const std::string &filter,
                                                const std::string &pixelFormat);
// "WxH": true when both numbers were read and are positive.
bool parseResolution(const std::string &text, int &width, int &height);
// "N/D": the rate N / D; 0 with a warning when the text has no such pair or D
// is 0 (ffprobe reports 0/0 for an unknown rate).
double parseFrameRate(const std::string &text);
bool probeResolution(const std::string &path, int &width, int &height);
bool probePixelFormat(const std::string &path, std::string &pixelFormat);
double probeFps(const std::string &path);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_FRAME_READER_H_
