// The replay object a host holds. It owns the replay through a shared
// pointer so that the host may drop it anywhere, also inside one of the
// replay's own callbacks: there the replay's threads are waiting for the
// callback to return, so shutting the replay down on that thread could never
// finish. The replay is then stopped and shut down on a thread of its own.

#include <memory>
#include <thread>
#include <utility>

#include "replay/internal_replay_impl.h"

namespace replay {
namespace {

class ReplayHandle : public InternalReplay {
 public:
  explicit ReplayHandle(std::shared_ptr<InternalReplayImpl> replay) : replay(std::move(replay)) {}

  ~ReplayHandle() override {
    if (!replay->insideCallback()) return;
    replay->requestStop();
    std::thread([replay = std::move(replay)]() mutable { replay.reset(); }).detach();
  }

  void startReplay() override { replay->startReplay(); }
  void runReplay() override { replay->runReplay(); }
  bool replayOneLine() override { return replay->replayOneLine(); }
  void setPlaybackSpeed(double speed) override { replay->setPlaybackSpeed(speed); }
  void setDryRun(bool dryRun) override { replay->setDryRun(dryRun); }
  void setOutputCallback(
      const std::function<void(std::shared_ptr<const orvandel::VioOutput>)> &callback) override {
    replay->setOutputCallback(callback);
  }
  void setExtendedOutputCallback(
      const std::function<void(std::shared_ptr<const orvandel::VioOutput>,
                               const std::vector<std::shared_ptr<const orvandel::Frame>> &)>
          &callback) override {
    replay->setExtendedOutputCallback(callback);
  }
  void close() override { replay->close(); }

  void setSampleFilter(const std::function<bool(odometry::InputSample &)> &filter) override {
    replay->setSampleFilter(filter);
  }
  void setSampleCallback(
      const std::function<void(const odometry::InputSample &, double)> &callback) override {
    replay->setSampleCallback(callback);
  }
  void toggleInputFilter(int kind) override { replay->toggleInputFilter(kind); }
  std::shared_ptr<orvandel::Visualization> createVisualization(const std::string &type) override {
    return replay->createVisualization(type);
  }
  void setVisualizationSettings(const api::VisualizationSettings &settings) override {
    replay->setVisualizationSettings(settings);
  }
  void connectDebugAPI(odometry::DebugAPI &debugApi) override { replay->connectDebugAPI(debugApi); }
  std::shared_ptr<CommandLineParameters> getParameters() const override {
    return replay->getParameters();
  }
  orvandel::Vio *getVio() const override { return replay->getVio(); }
  bool isFinished() const override { return replay->isFinished(); }
  int discardedFrames() const override { return replay->discardedFrames(); }

 private:
  std::shared_ptr<InternalReplayImpl> replay;
};

}  // namespace

std::unique_ptr<InternalReplay> createInternalReplay(ReplayBuilderData &data,
                                                     std::unique_ptr<VioBuilderAccess> vioBuilder) {
  return std::make_unique<ReplayHandle>(
      std::make_shared<InternalReplayImpl>(data, std::move(vioBuilder)));
}

}  // namespace replay
