#ifndef ORVANDEL_SLAM_ENGINE_SLAM_DRIVER_H_
#define ORVANDEL_SLAM_ENGINE_SLAM_DRIVER_H_

// The mapping driver: the implementation of `slam::Slam` that the odometry's
// hand-over submits key-frame candidates to. It owns the mapping step
// (`SyncSlam`), made on the first input (whose frame set sets up the
// cameras), and runs each input through it, by default on a worker thread of
// its own (`slamThread`), otherwise at once on the submitting thread. Inputs
// are processed one at a time in submission order; each submission returns a
// handle whose future becomes ready with the filled Result.
//
// The worker applies `cpuAffinity` to itself. Destroying the driver stops
// the worker after the input it is running: inputs still queued are dropped
// (their futures become ready with std::future_error, broken promise), then
// the step is destroyed, which
// runs the mapping's shutdown on the destroying thread.
//
// An exception thrown by the step reaches whoever waits on that input's
// future; the step stays in use for later inputs.

#include <functional>
#include <memory>

#include "odometry/pipeline/slam.h"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
struct SlamParameters;
}  // namespace odometry

namespace slam {

class DebugPublisher;

// One mapping step per key-frame candidate. Runs on one thread at a time.
class SyncSlam {
 public:
  virtual ~SyncSlam() = default;
  // Turns the candidate into a key frame of the map and fills `result`
  // (cleared first). Returns true.
  virtual bool process(const Slam::Input &input, Slam::Result &result) = 0;

  // The engine's step, built from the first input's frame set; mapper
  // outputs go to `sink` (may be null: none), debug output to `publisher`
  // (may be null). The parameters and the sink must outlive it.
  static std::unique_ptr<SyncSlam> create(const odometry::Parameters &parameters,
                                          const Slam::Input &firstInput, api::OutputProcessor *sink,
                                          DebugPublisher *publisher);
};

// Makes the step for the first input, with the debug publisher stored at
// that moment.
using SyncSlamFactory =
    std::function<std::unique_ptr<SyncSlam>(const Slam::Input &firstInput, DebugPublisher *)>;

// Refuses a map to load that is not fixed, std::invalid_argument
// "mapLoadPath requires fixedMap: set fixedMap: true to localise in the loaded
// map", and a fixed map with nothing to localise against (no map to load, no
// landmarks, no absolute pose priors), "fixedMap requires mapLoadPath: set
// mapLoadPath to the map file to localise in".
void checkMapLoading(const odometry::SlamParameters &slam);

// The driver running the engine's step. The parameters and the sink must
// outlive it. Throws std::system_error when the worker cannot be started, and
// as checkMapLoading does. Warns, once, that useVioAbsolutePrior is not
// applied when useLandmarks or useAbsolutePosePrior is set.
std::unique_ptr<Slam> createSlam(const odometry::Parameters &parameters,
                                 api::OutputProcessor *sink);
// The driver running steps made by `factory`.
std::unique_ptr<Slam> createSlam(const odometry::Parameters &parameters, SyncSlamFactory factory);

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_SLAM_DRIVER_H_
