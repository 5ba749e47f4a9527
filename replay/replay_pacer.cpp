#include "replay/replay_pacer.h"

namespace replay {

ReplayPacer::ReplayPacer(double dataTimeOrigin, double wallTimeOrigin, double speed)
    : dataTimeOrigin(dataTimeOrigin), wallTimeOrigin(wallTimeOrigin), speed_(speed) {}

ReplayPacer::Decision ReplayPacer::decide(double time, double now) {
  if (speed_ <= 0.0) return {};
  const double delay = (time - dataTimeOrigin) / speed_ - (now - wallTimeOrigin);
  if (delay > 1.0) {
    // The delay is wall time; the recording time it stands for is delay
    // times the speed.
    dataTimeOrigin += delay * speed_;
    return {delay, false};
  }
  if (delay > 0.0) return {delay, true};
  return {};
}

}  // namespace replay
