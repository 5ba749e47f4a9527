#ifndef ORVANDEL_UTIL_AUTO_EXPOSURE_H_
#define ORVANDEL_UTIL_AUTO_EXPOSURE_H_

// Brightness controller for the camera. For each image it measures the mean
// brightness on a sparse pixel grid, runs a damped proportional-integral law
// towards a target brightness and asks the host, through a callback, for a
// change of brightness in grey levels together with the exposure and
// sensitivity bounds to respect. It also tells whether the brightness has ever
// come within the dead band around the target, so that odometry can wait for
// the image to settle.

#include <cstdint>
#include <functional>
#include <memory>

#include "orvandel/types.h"

namespace util {

// The settings the controller reads; the engine fills them from the odometry
// group of its parameter record (keys of the same names).
struct AutoExposureParameters {
  std::uint32_t aeTargetBrightness = 127;  // 0 to 255
  std::uint32_t aeDeadBand = 10;           // grey levels
  float aeIntegralTime = 5.0f;             // the integral gain is its reciprocal
  float aeMinInterval = 0.15f;             // seconds between two updates
  std::uint32_t aeStride = 5;              // sampling grid step, pixels
  std::uint32_t aeBorder = 10;             // margin left out at every edge, pixels
  float aeDampingFactor = 1.0f;            // gain on the whole correction, [0.1, 1]
  std::uint32_t aeMinExposure = 1000;
  std::uint32_t aeMaxExposure = 30000;
  std::uint32_t aeMinIso = 100;
  std::uint32_t aeMaxIso = 800;
};

class AutoExposure {
 public:
  using Callback = std::function<void(const orvandel::AutoExposureOutput &)>;

  // Refuses, with std::invalid_argument and in this order, a target
  // brightness above 255, a damping factor outside [0.1, 1.0] and a stride of
  // 0. The callback may be empty; the controller then still integrates and
  // reports convergence.
  static std::unique_ptr<AutoExposure> create(const AutoExposureParameters &parameters,
                                              Callback callback);

  // Feeds one image. `stride` is the number of bytes per row, 0 for packed
  // rows. Supported formats: GRAY (1 byte per pixel), RGB and BGR (3), RGBA
  // and BGRA (4). The first image only starts the clock; later images are
  // measured once `aeMinInterval` has passed since the last update. A measured
  // image with an unsupported format, a negative size, null data or a stride
  // shorter than a row is refused with std::invalid_argument, as is a time
  // that is not finite; a refused image changes nothing.
  virtual void update(double time, int width, int height, const std::uint8_t *data,
                      orvandel::ColorFormat colorFormat, int stride, int tag) = 0;

  // True once an update measured a brightness inside the dead band; it stays
  // true for the rest of the controller's life.
  virtual bool isConverged() const = 0;

  // Keeps an opaque handle for the host; the control law does not read it.
  virtual void setHandle(void *handle) = 0;

  virtual ~AutoExposure() = default;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_AUTO_EXPOSURE_H_
