#ifndef ORVANDEL_WRAPPERS_OAK_SRC_AUTO_EXPOSURE_CONTROL_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_AUTO_EXPOSURE_CONTROL_H_

// Closing the loop between the engine's auto-exposure results and the
// cameras: the session records the exposure time and sensitivity of each
// frame it feeds, and when the engine reports how much brighter or darker a
// frame should be and within which bounds the camera may move, it chooses
// the next manual exposure time and sensitivity from the recorded ones.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "orvandel/types.h"

namespace orvandel {
namespace daiPlugin {

struct ExposureSetting {
  std::uint32_t exposureMicroseconds = 0;
  std::uint32_t sensitivity = 0;
};

// The setting sent once before the engine starts.
constexpr ExposureSetting kInitialExposure = {1000, 800};

// The exposure of the last 10 frames fed to the engine, oldest first. Safe
// to use from the session worker and the engine's callback thread at once.
class ExposureHistory {
 public:
  static constexpr std::size_t kCapacity = 10;

  // Appends; beyond the capacity the oldest entry is dropped.
  void record(ExposureSetting setting, double frameTime);
  // Drops every entry older than `frameTime`; when the oldest left has
  // exactly that time it is removed and returned. Otherwise warns "Could not
  // get exposure time and gain for image with timestamp=..." and returns
  // nothing.
  std::optional<ExposureSetting> find(double frameTime);

 private:
  struct Entry {
    ExposureSetting setting;
    double time;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

// The next setting for a frame taken with `frame` whose engine result is
// `result`: the shortest exposure within the bounds whose required
// sensitivity does not exceed the upper sensitivity bound, and that
// sensitivity, kept within its bounds.
ExposureSetting nextExposure(const ExposureSetting &frame, const AutoExposureOutput &result);

// `find` followed by `nextExposure`; nothing when the frame was not recorded.
std::optional<ExposureSetting> nextExposure(ExposureHistory &history,
                                            const AutoExposureOutput &result);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_AUTO_EXPOSURE_CONTROL_H_
