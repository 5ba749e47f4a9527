// The public entry of the replay, and its access to the Vio builder.

#include <stdexcept>

#include "api/vio/builder_data.h"
#include "api/vio/internal_api.h"
#include "api/visualization/visualization_settings.h"
#include "orvandel/replay.h"
#include "replay/internal_replay.h"
#include "util/logging.h"

namespace orvandel {

Replay::~Replay() = default;
Replay::Builder::Data::~Data() = default;

// The settings live in a ReplayBuilderData; setFfmpeg and build cast the builder's data back to
// that type, so they hold only for builders made here.
Replay::Builder Replay::builder(const std::string &dataFolder, Vio::Builder vioBuilder) {
  return Builder(std::make_shared<replay::ReplayBuilderData>(dataFolder, std::move(vioBuilder)));
}

Replay::Builder Replay::Builder::setFfmpeg(bool useFfmpeg) {
  ORVANDEL_CHECK(data);  // a builder is made by Replay::builder
  // Only stored here; the replay reads the flag when build() hands it these settings.
  static_cast<replay::ReplayBuilderData &>(*data).useFfmpeg = useFfmpeg;
  return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() {
  ORVANDEL_CHECK(data);  // a builder is made by Replay::builder
  auto &settings = static_cast<replay::ReplayBuilderData &>(*data);
  return replay::createInternalReplay(settings, replay::accessVioBuilder(settings.vioBuilder));
}

}  // namespace orvandel

namespace replay {
namespace {

// The replay's inputs beyond the public interface, on the Vio it built.
class InternalInputs : public VioInternals {
 public:
  explicit InternalInputs(api::InternalAPI &vio) : vio(vio) {}
  void addLidarSample(const util::LidarSample &sample) override { vio.addLidarSample(sample); }
  // Each override forwards to the InternalAPI it references, so these inputs must not outlive that
  // Vio; build() returns the two together.
  void addTrackerFrameSet(const tracker::FrameSet &frameSet) override {
    vio.addTrackerFrameSet(frameSet);
  }
  void setFrameSetCallback(
      const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) override {
    vio.setFrameSetCallback(callback);
  }
  void setVisualizationSettings(const api::VisualizationSettings &settings) override {
    vio.setVisualizationSettings(settings);
  }
  void connectDebugAPI(odometry::DebugAPI &debugApi) override { vio.connectDebugAPI(debugApi); }
  void shutdown() override { vio.shutdown(); }

 private:
  api::InternalAPI &vio;
};

class BuilderAccess : public VioBuilderAccess {
 public:
  // `data` is taken from the member `builder`, not the moved-from parameter, which works only
  // because `builder` is declared before `data`.
  explicit BuilderAccess(orvandel::Vio::Builder builder)
      : builder(std::move(builder)), data(api::builderData(this->builder)) {}

  // Every getter and setter goes through `data`, so changes land in the BuilderData of the builder
  // that build() later uses.
  std::string configurationYaml() const override { return data.configurationYaml; }
  void setConfigurationYaml(const std::string &yaml) override { data.configurationYaml = yaml; }
  std::string configurationJson() const override { return data.configurationJson; }
  std::string calibrationJson() const override { return data.calibrationJson; }
  void setCalibrationJson(const std::string &json) override { data.calibrationJson = json; }
  void setParametersOverride(std::shared_ptr<CommandLineParameters> parameters) override {
    data.parametersOverride = std::move(parameters);
  }
  void setCameraScales(const std::vector<double> &scales, const std::vector<int> &widths) override {
    data.cameraScales = scales;
    data.cameraWidths = widths;
  }
  // Lends a scoped mapper callback only for this build; BuilderData is shared with the host.
  ReplayVio build(const MapperCallbackScope &scope) override {
    // The host's builder is shared with the host: the scoped callback is
    // only lent to this build.
    struct Lend {
      api::BuilderData &data;
      api::MapperCallback hostCallback;
      // Runs when build() returns or throws, so the host's own callback is always put back.
      ~Lend() { data.mapperCallback = std::move(hostCallback); }
    } lend{data, data.mapperCallback};
    // Wraps only when both a host callback and a scope exist; otherwise the host's callback, or
    // none, is used as it is.
    if (lend.hostCallback && scope) {
      data.mapperCallback = [host = lend.hostCallback,
                             scope](std::shared_ptr<const orvandel::mapping::MapperOutput> output) {
        // The scope decides how the host callback runs; the replay passes a scope that routes it
        // through its own mapper handling.
        scope([&] { host(output); });
      };
    }
    std::unique_ptr<api::InternalAPI> vio = api::buildInternalAPI(builder);
    // The Vio is referenced here before it is moved into the result.
    auto internals = std::make_unique<InternalInputs>(*vio);
    return {std::move(vio), std::move(internals)};
  }

 private:
  orvandel::Vio::Builder builder;
  api::BuilderData &data;
};

}  // namespace

std::unique_ptr<VioBuilderAccess> accessVioBuilder(orvandel::Vio::Builder builder) {
  return std::make_unique<BuilderAccess>(std::move(builder));
}

}  // namespace replay
