/*
 * Auto-exposure control: create validates the parameters, and each update measures one image's
 * mean brightness and may report a brightness change through the callback. The first image only
 * sets the reference time, and images closer than aeMinInterval to the last measured one are
 * ignored. The change combines the current error with a clamped integral of past errors, scaled by
 * the damping factor. Images within the dead band of the target produce no callback but set the
 * converged flag, which nothing shown ever clears.
 */
#include "util/auto_exposure.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "util/timing_holders.h"

namespace util {
namespace {

// printf-style, so that the compilers check each message's arguments.
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char *format, ...) {
  // vsnprintf truncates longer messages to 255 characters plus the terminator.
  char buffer[256];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  throw std::invalid_argument(buffer);
}

// Bytes per pixel of the supported formats, 0 for the others.
int bytesPerPixel(orvandel::ColorFormat format) {
  // A result of 0 makes checkedStride reject the image.
  switch (format) {
    case orvandel::ColorFormat::GRAY:
      return 1;
    case orvandel::ColorFormat::RGB:
    case orvandel::ColorFormat::BGR:
      return 3;
    case orvandel::ColorFormat::RGBA:
    case orvandel::ColorFormat::BGRA:
      return 4;
    default:
      return 0;
  }
}

class AutoExposureImpl : public AutoExposure {
 public:
  // An aeIntegralTime of zero or less gives a zero gain, which switches the integral term off.
  AutoExposureImpl(const AutoExposureParameters &parameters, Callback callback)
      : parameters(parameters),
        callback(std::move(callback)),
        target(static_cast<float>(parameters.aeTargetBrightness)),
        integralGain(parameters.aeIntegralTime > 0.0f ? 1.0f / parameters.aeIntegralTime : 0.0f) {}

  void update(double time, int width, int height, const std::uint8_t *data,
              orvandel::ColorFormat colorFormat, int stride, int tag) override {
    // This runs before any check, so skipped and rejected images are counted as frames too.
    if (TimingStatistics *statistics = timingStatistics(TimingSlot::AutoExposure)) {
      statistics->nextFrame();
    }
    // This is checked before the first image stores its time, so a NaN never becomes lastTime.
    if (!std::isfinite(time)) refuse("Auto-exposure: image time %f is not finite", time);
    if (lastTime < 0.0) {
      lastTime = time;
      return;
    }
    // lastTime moves only after the image passes validation. Skipped images therefore stretch dt:
    // with aeMinInterval 0.1 and images every 0.04 s from t=0, the image at 0.12 is measured with
    // dt 0.12.
    const float dt = static_cast<float>(time - lastTime);
    if (parameters.aeMinInterval > dt) return;
    const int rowStride = checkedStride(width, height, data, colorFormat, stride);
    lastTime = time;

    const float mean =
        measureBrightness(width, height, data, bytesPerPixel(colorFormat), rowStride);
    const float error = target - mean;
    // The error is weighted by elapsed time and the sum is held within ±255. For example, target
    // 128, mean 100 and dt 0.5 add 14.
    integral = std::clamp(error * dt + integral, -integralLimit, integralLimit);

    const float distance = std::abs(mean - static_cast<float>(parameters.aeTargetBrightness));
    if (distance > static_cast<float>(parameters.aeDeadBand)) {
      if (callback) callback(output(error, mean, time, tag));
    } else {
      converged = true;
    }
  }

  bool isConverged() const override { return converged; }

  void setHandle(void *value) override { handle = value; }

 private:
  // Validates an image that is about to be measured; returns its row stride.
  static int checkedStride(int width, int height, const std::uint8_t *data,
                           orvandel::ColorFormat colorFormat, int stride) {
    const int pixelBytes = bytesPerPixel(colorFormat);
    if (pixelBytes == 0) {
      refuse("Auto-exposure: Unsupported color format: %d", static_cast<int>(colorFormat));
    }
    if (width < 0 || height < 0) refuse("Auto-exposure: invalid image size %dx%d", width, height);
    if (data == nullptr) refuse("Auto-exposure: image data is null");
    // Computed in 64 bits, so that a width times 4 cannot overflow before the comparison.
    const long long rowBytes = static_cast<long long>(width) * pixelBytes;
    if (rowBytes > std::numeric_limits<int>::max()) {
      refuse("Auto-exposure: image width %d is too large", width);
    }
    // A stride of 0 means the rows are tightly packed.
    if (stride == 0) return static_cast<int>(rowBytes);
    if (stride < rowBytes) {
      refuse("Auto-exposure: stride %d is shorter than a row of %lld bytes", stride, rowBytes);
    }
    return stride;
  }

  // Mean over one pixel per stride x stride block inside the border; a colour
  // pixel counts as the integer mean of its first three bytes.
  float measureBrightness(int width, int height, const std::uint8_t *data, int pixelBytes,
                          int stride) const {
    const long long border = parameters.aeBorder;
    const long long step = parameters.aeStride;
    // When the border covers all rows, no pixel is read and the mean is 0, so the error equals the
    // target. An over-wide border leaves count at 0 with the same result.
    if (border >= height - border) return 0.0f;
    std::uint64_t sum = 0;
    std::int64_t count = 0;
    for (long long y = border; y < height - border; y += step) {
      const std::uint8_t *row = data + y * stride;
      for (long long x = border; x < width - border; x += step) {
        const std::uint8_t *pixel = row + x * pixelBytes;
        // This is integer division, so bytes 10, 11 and 12 give 11. The fourth byte of a 4-byte
        // format is ignored, and channel order does not matter.
        sum += pixelBytes == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
        ++count;
      }
    }
    return count == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(count);
  }

  orvandel::AutoExposureOutput output(float error, float mean, double time, int tag) const {
    // For example, integral 14 with aeIntegralTime 2 gives 7; adding error 28 and applying damping
    // 0.5 gives 17.5, which rounds to 18.
    float u = (integral * integralGain + error) * parameters.aeDampingFactor;
    if (std::isnan(u)) u = 0.0f;  // an infinite gain times a zero integral
    u = std::clamp(u, -255.0f, 255.0f);
    orvandel::AutoExposureOutput result;
    result.brightnessChange = static_cast<std::int32_t>(std::round(u));  // halves away from zero
    // The mean is at most 255, so truncation to a byte cannot wrap.
    result.brightness = static_cast<std::uint8_t>(mean);
    result.minExposure = static_cast<std::int32_t>(parameters.aeMinExposure);
    result.maxExposure = static_cast<std::int32_t>(parameters.aeMaxExposure);
    result.minIso = static_cast<std::int32_t>(parameters.aeMinIso);
    result.maxIso = static_cast<std::int32_t>(parameters.aeMaxIso);
    result.time = time;
    result.tag = tag;
    return result;
  }

  const AutoExposureParameters parameters;
  Callback callback;
  void *handle = nullptr;
  const float target;
  const float integralGain;
  const float integralLimit = 255.0f;
  float integral = 0.0f;
  double lastTime = -1.0;  // negative: no image yet
  bool converged = false;
};

}  // namespace

std::unique_ptr<AutoExposure> AutoExposure::create(const AutoExposureParameters &parameters,
                                                   Callback callback) {
  // The damping check below is a negated range test, so a NaN damping is refused as well. Both
  // bounds are inclusive.
  if (parameters.aeTargetBrightness > 255u) {
    refuse("Auto-exposure: invalid target brightness value %u (0-255)",
           parameters.aeTargetBrightness);
  }
  const double damping = parameters.aeDampingFactor;
  if (!(damping >= 0.1 && damping <= 1.0)) {
    refuse("Auto-exposure: aeDampingFactor (%f) must be in interval (0.1, 1.0)", damping);
  }
  // A zero stride would keep measureBrightness from ever advancing.
  if (parameters.aeStride == 0) refuse("Auto-exposure: aeStride must be > 0");
  return std::make_unique<AutoExposureImpl>(parameters, std::move(callback));
}

}  // namespace util
