#ifndef ORVANDEL_REPLAY_INPUT_FILTER_H_
#define ORVANDEL_REPLAY_INPUT_FILTER_H_

// The stages of the replay's input chain. The recording reader is the head;
// every filter wraps the stage before it, pulls a sample from it and passes
// the sample on, changed, thinned or not at all. The chain is pulled by one
// thread at a time.

#include <string>

#include "replay/input_sample.h"

namespace odometry {

class InputFilter {
 public:
  // Fills `sample` with the next sample; false when the stream has ended.
  // Callers reuse one sample for every call.
  virtual bool next(InputSample &sample) = 0;
  // Starts the stream again from its beginning. Only the reader rewinds;
  // filters do not pass this on.
  virtual void restart() {}
  virtual ~InputFilter() = default;
};

// The head of the chain: the reader of a recording folder.
class InputI : public InputFilter {
 public:
  // The video file or PNG folder of a camera, or empty when it has none;
  // `isImageFolder` tells which.
  virtual std::string framePath(int cameraIndex, bool *isImageFolder) const = 0;
  // The path of data.jsonl.
  virtual std::string path() const = 0;
  // The cameras, from 0 upward, that have a video or PNG folder.
  virtual int videoCount() const = 0;
  // The recording's frame rate estimated from its frame lines.
  virtual bool estimateFrameRate(double *framesPerSecond) const = 0;
};

// The two filters a running replay can switch on and off. `toggle` may be
// called from any thread; a switch takes effect from a following sample.
class InputFilterGnssPause : public InputFilter {
 public:
  // Flips the filter and returns whether it is now on.
  virtual bool toggle() = 0;
};

class InputFilterSimulatedOcclusion : public InputFilter {
 public:
  virtual bool toggle() = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_REPLAY_INPUT_FILTER_H_
