#ifndef ORVANDEL_REPLAY_H_
#define ORVANDEL_REPLAY_H_

// Plays a recording folder (data.jsonl, the per-camera videos or PNG folders,
// calibration.json, vio_config.yaml) back through a Vio, as if live: at the
// recorded speed, faster, or as fast as possible.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvandel/bitmap.h"
#include "orvandel/camera.h"
#include "orvandel/export.h"
#include "orvandel/output.h"
#include "orvandel/vio.h"

namespace orvandel {

// One camera image that produced an output.
struct Frame {
  // 0 and 1 for the recording's cameras, 2 for its RGB video.
  int index = 0;
  CameraPose cameraPose;
  // A copy the host may keep, as many and as long as it likes; null when
  // there is no image.
  std::shared_ptr<Bitmap> image;
};

class ORVANDEL_EXPORT Replay {
 public:
  class Builder;

  // A replay of the folder through a Vio made by `vioBuilder`. The replay
  // writes the folder's configuration and calibration into the builder's
  // settings, which the host's copies share.
  static Builder builder(const std::string &dataFolder, Vio::Builder vioBuilder);

  // Performs close() first. An error that ended the replay and never reached
  // the host (close() or the next replayOneLine would have thrown it) is
  // printed as a warning.
  virtual ~Replay();

  // Plays the recording on a thread of the replay; close() stops it.
  virtual void startReplay() = 0;
  // Plays the whole recording on the caller's thread.
  virtual void runReplay() = 0;
  // Reads one sample and hands it to the Vio; false once the recording has
  // ended or a stop was requested. An error of the recording or of the Vio is
  // thrown here; the replay has then ended.
  virtual bool replayOneLine() = 0;
  // 1 plays at the recorded speed, 2 twice as fast; 0 or less as fast as
  // possible. Read when the first frame is played.
  virtual void setPlaybackSpeed(double speed) = 0;
  // Paces the samples without handing them to the Vio.
  virtual void setDryRun(bool dryRun) = 0;
  // Outputs arrive on the Vio's delivery thread. May be called at any time,
  // also from inside a callback; once it has returned (outside a callback),
  // the callback it replaced is neither running nor called again. An
  // exception this callback, the extended one or the Vio builder's mapper
  // callback throws ends the replay as an error of the Vio does: none of them
  // is called again, and replayOneLine (or runReplay; close() after
  // startReplay) throws it, once. When the Vio then cannot save its files as
  // it shuts down, that is one std::runtime_error naming both, with the
  // first error nested in it.
  virtual void setOutputCallback(
      const std::function<void(std::shared_ptr<const VioOutput>)> &callback) = 0;
  // Each output with copies of the camera images that produced it, also
  // when outputs wait for a slow callback (as many as vioOutputQueueSize).
  virtual void setExtendedOutputCallback(
      const std::function<void(std::shared_ptr<const VioOutput>,
                               const std::vector<std::shared_ptr<const Frame>> &)> &callback) = 0;
  // Stops the replay and waits for the thread that plays it: its own
  // (startReplay), or a host thread in runReplay or replayOneLine. When it
  // returns the replay has ended, its last outputs delivered, the final
  // mapper call made and its files saved; a runReplay on another thread has
  // returned, replayOneLine returns false from then on, and the replay may
  // be destroyed. Throws the error that ended the replay, once (unless
  // runReplay or replayOneLine threw it already). Inside one of the
  // replay's callbacks it only asks the replay to stop, and returns at once:
  // the replay ends after the callback has returned.
  virtual void close() = 0;
};

class ORVANDEL_EXPORT Replay::Builder {
 public:
  // The settings; their layout is the engine's own.
  class ORVANDEL_EXPORT Data {
   public:
    virtual ~Data();
  };

  explicit Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

  // Decode recorded videos with the ffmpeg program (default); without it only
  // PNG folders can be replayed.
  Builder setFfmpeg(bool useFfmpeg);

  std::unique_ptr<Replay> build();

  std::shared_ptr<Data> data;
};

}  // namespace orvandel

#endif  // ORVANDEL_REPLAY_H_
