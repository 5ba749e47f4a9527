// The replay's visualisations: made by its Vio; the trajectory view also
// shows the poses of other systems that the recording holds.

#include <stdexcept>

#include "api/visualization/comparison_tracks.h"
#include "api/visualization/visualization_settings.h"
#include "parameters/command_line_parameters.h"
#include "replay/internal_replay_impl.h"

namespace replay {

std::shared_ptr<orvandel::Visualization> InternalReplayImpl::createVisualization(
    const std::string &type) {
  std::lock_guard<std::mutex> lock(engineMutex);
  if (!engine.vio) throw std::logic_error("The replay has finished: no visualization.");
  std::shared_ptr<orvandel::Visualization> visualization = engine.vio->createVisualization(type);
  if (type == "POSE" && visualization) {
    // Read from the file itself: the replay's own reading position is
    // untouched.
    api::addRecordedComparisonTracks(*visualization, reader->path(),
                                     parameters->parameters.odometry.useExternalPoses);
  }
  return visualization;
}

void InternalReplayImpl::setVisualizationSettings(const api::VisualizationSettings &settings) {
  std::lock_guard<std::mutex> lock(engineMutex);
  if (!engine.internals) throw std::logic_error("The replay has finished: no visualization.");
  engine.internals->setVisualizationSettings(settings);
}

void InternalReplayImpl::connectDebugAPI(odometry::DebugAPI &debugApi) {
  std::lock_guard<std::mutex> lock(engineMutex);
  if (!engine.internals) throw std::logic_error("The replay has finished: no odometry.");
  engine.internals->connectDebugAPI(debugApi);
}

}  // namespace replay
