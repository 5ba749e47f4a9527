#include "wrappers/oak/src/auto_exposure_control.h"

#include <algorithm>
#include <cmath>

#include "wrappers/oak/src/plugin_messages.h"

namespace orvandel {
namespace daiPlugin {
namespace {

// The sensitivity offset of the brightness model below, and a guard
// against a zero denominator for a black frame.
constexpr float kSensitivityOffset = 6.9099274f;
constexpr float kDenominatorGuard = 0.1f;
constexpr float kRequiredLimit = 1e9f;

// Brightness is taken as proportional to exposure times (sensitivity - the
// offset). For a frame of mean brightness b taken at exposure E and
// sensitivity S, reaching the target brightness T with exposure x needs
//   g(x) = (S - offset) * E * T / (x * b) + offset,
// computed in single precision and rounded half away from zero.
class SensitivityModel {
 public:
  SensitivityModel(const ExposureSetting &frame, std::uint32_t target, std::uint8_t brightness)
      : frame_(frame), target_(target), brightness_(brightness) {}

  long required(std::int64_t exposure) const {
    // In floating point: an integer product wraps for long exposures (or a
    // negative bound) and breaks the ordering the search relies on. For
    // exposures below 2^24 / 255 µs the product is exact either way.
    const float product = static_cast<float>(exposure) * static_cast<float>(brightness_);
    const float value = (static_cast<float>(frame_.sensitivity) - kSensitivityOffset) *
                            static_cast<float>(frame_.exposureMicroseconds) *
                            static_cast<float>(target_) / (product + kDenominatorGuard) +
                        kSensitivityOffset;
    // lround of a value past long's range is unspecified.
    return std::lround(std::clamp(value, -kRequiredLimit, kRequiredLimit));
  }

 private:
  ExposureSetting frame_;
  std::uint32_t target_;
  std::uint32_t brightness_;
};

// The shortest exposure in [lower, upper] whose required sensitivity is not
// above `maxSensitivity`, by binary search (the requirement falls as the
// exposure grows); the upper bound when the bounds are crossed.
std::int64_t shortestExposure(const SensitivityModel &model, const AutoExposureOutput &result) {
  const std::int64_t lower = result.minExposure;
  const std::int64_t upper = result.maxExposure;
  if (lower > upper) return upper;
  std::int64_t lo = lower;
  std::int64_t hi = upper;
  while (lo <= hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const long sensitivity = model.required(mid);
    if (sensitivity < result.minIso || sensitivity <= result.maxIso) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return std::clamp(lo, lower, upper);
}

// Exposure and sensitivity are unsigned on the device: a negative bound
// gives 0, not a wrapped value.
std::uint32_t nonNegative(std::int64_t value) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, UINT32_MAX));
}

}  // namespace

void ExposureHistory::record(ExposureSetting setting, double frameTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({setting, frameTime});
  if (entries_.size() > kCapacity) entries_.pop_front();
}

std::optional<ExposureSetting> ExposureHistory::find(double frameTime) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(
        std::remove_if(entries_.begin(), entries_.end(),
                       [frameTime](const Entry &entry) { return entry.time < frameTime; }),
        entries_.end());
    if (!entries_.empty() && entries_.front().time == frameTime) {
      const ExposureSetting setting = entries_.front().setting;
      entries_.pop_front();
      return setting;
    }
  }
  warn("Could not get exposure time and gain for image with timestamp=%f\n", frameTime);
  return std::nullopt;
}

ExposureSetting nextExposure(const ExposureSetting &frame, const AutoExposureOutput &result) {
  // A change that would take the brightness below black aims at black.
  const std::int64_t target =
      std::max<std::int64_t>(0, std::int64_t{result.brightnessChange} + result.brightness);
  const SensitivityModel model(frame, static_cast<std::uint32_t>(target), result.brightness);
  const std::int64_t exposure = shortestExposure(model, result);
  std::int64_t sensitivity = model.required(exposure);
  if (sensitivity < result.minIso) {
    sensitivity = result.minIso;
  } else {
    sensitivity = std::min<std::int64_t>(sensitivity, result.maxIso);
  }
  return {nonNegative(exposure), nonNegative(sensitivity)};
}

std::optional<ExposureSetting> nextExposure(ExposureHistory &history,
                                            const AutoExposureOutput &result) {
  const std::optional<ExposureSetting> frame = history.find(result.time);
  if (!frame) return std::nullopt;
  return nextExposure(*frame, result);
}

}  // namespace daiPlugin
}  // namespace orvandel
