#ifndef ORVANDEL_REPLAY_INTERNAL_REPLAY_H_
#define ORVANDEL_REPLAY_INTERNAL_REPLAY_H_

// The replay as the engine's own tools see it: the public Replay plus sample
// filtering and observation, filter switching and access to its parameters
// and Vio; and the seam through which the replay reaches the Vio it drives.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvandel/replay.h"
#include "orvandel/vio.h"
#include "replay/input_sample.h"

struct CommandLineParameters;

namespace tracker {
class FrameSet;
}
namespace api {
struct VisualizationSettings;
}

namespace odometry {
class DebugAPI;
}  // namespace odometry

namespace replay {

// What the replay needs of a Vio beyond the public interface: the engine's
// internal inputs (lidar scans, tracker frame sets) and the notice of each
// processed frame set, which the extended output callback pairs with its
// output.
class VioInternals {
 public:
  virtual ~VioInternals() = default;
  virtual void addLidarSample(const util::LidarSample &sample) = 0;
  virtual void addTrackerFrameSet(const tracker::FrameSet &frameSet) = 0;
  virtual void setFrameSetCallback(
      const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) = 0;
  // Read by the camera picture at its next render.
  virtual void setVisualizationSettings(const api::VisualizationSettings &settings) = 0;
  // The odometry reports to the receiver from its next step on.
  virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
  // Shuts the Vio down: it stops, delivers its last outputs and writes what
  // it was asked to write as it ends. Throws std::runtime_error when one of
  // those files was not written, or what a host callback of the Vio threw
  // (see api::InternalAPI::shutdown).
  virtual void shutdown() = 0;
};

// A built Vio and its internal inputs (both required). The replay destroys
// the internals first, then the Vio.
struct ReplayVio {
  std::unique_ptr<orvandel::Vio> vio;
  std::unique_ptr<VioInternals> internals;
};

// The replay's access to the host's Vio builder: it reads the host's
// configuration and calibration texts, writes back the combined configuration
// and the calibration it uses, hands over its parameters (which the build
// then uses unchanged, without applying either configuration text again) and
// the per-camera image scales and widths, and builds.
class VioBuilderAccess {
 public:
  // Runs the call it is given (the host's mapper callback with one output)
  // on the delivery thread, in whatever scope the replay needs around it.
  using MapperCallbackScope = std::function<void(const std::function<void()> &call)>;

  virtual ~VioBuilderAccess() = default;
  virtual std::string configurationYaml() const = 0;
  virtual void setConfigurationYaml(const std::string &yaml) = 0;
  virtual std::string configurationJson() const = 0;
  virtual std::string calibrationJson() const = 0;
  virtual void setCalibrationJson(const std::string &json) = 0;
  virtual void setParametersOverride(std::shared_ptr<CommandLineParameters> parameters) = 0;
  virtual void setCameraScales(const std::vector<double> &scales,
                               const std::vector<int> &widths) = 0;
  // The Vio calls the host's mapper callback, if any, through `scope` (when
  // set); the builder's own settings keep the host's callback as it is.
  virtual ReplayVio build(const MapperCallbackScope &scope) = 0;
};

// The access to a public Vio builder's settings; defined together with the
// Vio builder, whose settings only it knows. Replay::Builder::build is
// createInternalReplay(data, accessVioBuilder(data.vioBuilder)).
std::unique_ptr<VioBuilderAccess> accessVioBuilder(orvandel::Vio::Builder builder);

// The settings of Replay::Builder. Only useFfmpeg has a public setter.
class ReplayBuilderData : public orvandel::Replay::Builder::Data {
 public:
  ReplayBuilderData(std::string dataFolder, orvandel::Vio::Builder vioBuilder)
      : dataFolder(std::move(dataFolder)), vioBuilder(std::move(vioBuilder)) {}

  std::string dataFolder;
  // A YAML parameter file used instead of the folder's vio_config.yaml.
  std::string parametersFile;
  orvandel::Vio::Builder vioBuilder;
  bool useFfmpeg = true;
  // Shared instead of new parameters, when set.
  std::shared_ptr<CommandLineParameters> parameters;
  // "-key=value" arguments (index 0, the program name, is skipped).
  int argc = 0;
  char **argv = nullptr;
  double targetFrameRate = -1.0;                // when positive, the tracker's frameRate
  std::vector<std::int32_t> targetFrameWidths;  // when non-empty, the tracker's targetFrameWidth
};

class InternalReplay : public orvandel::Replay {
 public:
  // Samples the filter rejects are neither fed nor observed. The filter runs
  // inside the step, on the stepping thread: close() there only asks for the
  // stop (after startReplay it throws, as the replay's thread cannot wait
  // for itself).
  virtual void setSampleFilter(const std::function<bool(odometry::InputSample &)> &filter) = 0;
  // Called on the replay's worker with every sample and its pacing delay
  // (seconds waited, or the gap skipped).
  virtual void setSampleCallback(
      const std::function<void(const odometry::InputSample &, double)> &callback) = 0;
  // Kind 0 switches the GNSS pause, kind 1 the simulated occlusion; each is
  // off until its first switch. Safe from any thread.
  virtual void toggleInputFilter(int kind) = 0;
  // The Vio's visualisation of `type` (see orvandel::Vio). For "POSE" the
  // trajectories the recording holds beside its inputs (ground truth, other
  // systems' poses, satellite fixes) are read from its data.jsonl and drawn
  // as comparison tracks. Throws std::logic_error once the replay has
  // finished (the Vio is gone), and the Vio's and the readers' errors.
  virtual std::shared_ptr<orvandel::Visualization> createVisualization(const std::string &type) = 0;
  // Forwarded to the Vio; throws std::logic_error once the replay has finished.
  virtual void setVisualizationSettings(const api::VisualizationSettings &settings) = 0;
  // Forwarded to the Vio's odometry (the receiver must outlive the replay);
  // throws std::logic_error once the replay has finished.
  virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
  virtual std::shared_ptr<CommandLineParameters> getParameters() const = 0;
  // Null once the replay has finished.
  virtual orvandel::Vio *getVio() const = 0;
  virtual bool isFinished() const = 0;
  // Frame lines left out because their images could not be read (a video
  // shorter than data.jsonl, a missing PNG file), so far.
  virtual int discardedFrames() const = 0;
};

// Builds the replay of data.dataFolder: reads the parameters (the folder's
// vio_config.yaml or data.parametersFile, then the builder's texts, then the
// arguments), opens the recording and its videos, reads the calibration and
// builds the Vio through `vioBuilder`. Errors of the caller's input or of the
// recording throw (std::invalid_argument, std::runtime_error).
std::unique_ptr<InternalReplay> createInternalReplay(ReplayBuilderData &data,
                                                     std::unique_ptr<VioBuilderAccess> vioBuilder);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_INTERNAL_REPLAY_H_
