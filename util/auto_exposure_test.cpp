/*
 * Tests of the brightness controller, driven through feed() with synthetic images of one grey
 * value and observed through a Recorder that keeps every callback output. Each test builds its own
 * controller and sends a first image that only starts the clock, then images at chosen times, so
 * the number of outputs shows which updates were measured. The expected numbers are worked by hand
 * from the default parameters: target 127, dead band 10, integral time 5 s (gain 0.2), interval
 * 0.15 s and damping 1. Further tests cover parameter validation, refused images that must leave
 * the state untouched, and the frame count kept in the timing slot.
 */
#include "util/auto_exposure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "util/timing_holders.h"

namespace util {
namespace {

using orvandel::AutoExposureOutput;
using orvandel::ColorFormat;

// An image of one brightness: every colour byte `value`, the fourth byte of
// four-byte formats `alpha`, and rows padded with `padding` bytes of 0xEE.
struct Image {
  int width, height, stride;
  ColorFormat format;
  std::vector<std::uint8_t> bytes;

  // Bytes per pixel follow the format: GRAY 1, RGB or BGR 3, anything else 4; e.g. 101 RGB pixels
  // with padding 13 give a stride of 101 * 3 + 13 = 316 bytes.
  Image(int width, int height, ColorFormat format, std::uint8_t value, int padding = 0,
        std::uint8_t alpha = 0)
      : width(width), height(height), format(format) {
    const int pixelBytes = format == ColorFormat::GRAY                                ? 1
                           : format == ColorFormat::RGB || format == ColorFormat::BGR ? 3
                                                                                      : 4;
    stride = width * pixelBytes + padding;
    // Filling the whole buffer with 0xEE first means that only the padding bytes keep that value
    // once the loops below overwrite every pixel byte.
    bytes.assign(static_cast<std::size_t>(stride) * height, 0xEE);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t *pixel = &bytes[static_cast<std::size_t>(y) * stride + x * pixelBytes];
        // Index 3 exists only in four-byte formats, so only they get the alpha byte.
        for (int c = 0; c < pixelBytes; ++c) pixel[c] = c == 3 ? alpha : value;
      }
    }
  }
};

// Keeps outputs in call order; the callback captures this, so each test declares its Recorder
// before the controller, which is therefore destroyed first.
class Recorder {
 public:
  AutoExposure::Callback callback() {
    return [this](const AutoExposureOutput &output) { outputs.push_back(output); };
  }
  std::vector<AutoExposureOutput> outputs;
};

// Packed images are passed with stride 0, padded ones with their stride.
void feed(AutoExposure &controller, double time, const Image &image, int tag = 0,
          bool packed = true) {
  // Stride 0 tells the controller the rows are packed, while padded images must pass their real
  // stride so that the padding is skipped.
  controller.update(time, image.width, image.height, image.bytes.data(), image.format,
                    packed ? 0 : image.stride, tag);
}

Image gray(std::uint8_t value) { return Image(640, 480, ColorFormat::GRAY, value); }

TEST(AutoExposure, WorkedExample) {
  Recorder recorder;
  AutoExposureParameters parameters;
  auto controller = AutoExposure::create(parameters, recorder.callback());
  // The tag of this first image is never reported, since no output is made for it.
  feed(*controller, 0.0, gray(60), 1);
  EXPECT_TRUE(recorder.outputs.empty());  // the first image only starts the clock
  EXPECT_FALSE(controller->isConverged());
  feed(*controller, 0.2, gray(60), 7);
  ASSERT_EQ(recorder.outputs.size(), 1u);
  const AutoExposureOutput &out = recorder.outputs[0];
  // error 67, integral 67 * 0.2 = 13.4, round((13.4 * 0.2 + 67) * 1.0) = 70
  EXPECT_EQ(out.brightnessChange, 70);
  EXPECT_EQ(out.brightness, 60);
  EXPECT_EQ(out.minExposure, 1000);
  EXPECT_EQ(out.maxExposure, 30000);
  EXPECT_EQ(out.minIso, 100);
  EXPECT_EQ(out.maxIso, 800);
  // Time and tag come from the image that was measured, not from the one that started the clock.
  EXPECT_EQ(out.time, 0.2);
  EXPECT_EQ(out.tag, 7);
  // The integral carries on: 13.4 + 67 * 0.2 = 26.8, round(26.8 * 0.2 + 67) = 72.
  feed(*controller, 0.4, gray(60));
  ASSERT_EQ(recorder.outputs.size(), 2u);
  EXPECT_EQ(recorder.outputs[1].brightnessChange, 72);
  EXPECT_FALSE(controller->isConverged());
}

// The interval counts from the last measured update, not from the last image: at 0.25 s only 0.1 s
// has passed since 0.15 s, and at 0.30 s exactly 0.15 s has.
TEST(AutoExposure, UpdatesAreRateLimitedFromTheLastUpdate) {
  Recorder recorder;
  auto controller = AutoExposure::create(AutoExposureParameters(), recorder.callback());
  const Image dark = gray(20);
  feed(*controller, 0.0, dark);
  feed(*controller, 0.1, dark);  // 0.1 s: too early
  EXPECT_EQ(recorder.outputs.size(), 0u);
  feed(*controller, 0.15, dark);  // exactly the interval: due
  EXPECT_EQ(recorder.outputs.size(), 1u);
  feed(*controller, 0.25, dark);  // 0.1 s after the last update
  EXPECT_EQ(recorder.outputs.size(), 1u);
  feed(*controller, 0.30, dark);
  EXPECT_EQ(recorder.outputs.size(), 2u);
}

// Images at times up to 0 make no request even when 2 s apart; only the following image at 0.2 s
// is measured.
TEST(AutoExposure, NegativeTimesOnlyStoreTheTime) {
  Recorder recorder;
  auto controller = AutoExposure::create(AutoExposureParameters(), recorder.callback());
  for (double t : {-5.0, -3.0, -1.0, 0.0}) feed(*controller, t, gray(0));
  EXPECT_TRUE(recorder.outputs.empty());
  feed(*controller, 0.2, gray(0));
  EXPECT_EQ(recorder.outputs.size(), 1u);
}

TEST(AutoExposure, LargeErrorsSaturate) {
  struct Case {
    std::uint32_t target;
    std::uint8_t value;
    int expected;
  };
  // An error of 255 or -255 already gives a full-size proportional term and the integral only adds
  // to it, yet every request must stay at plus or minus 255.
  for (const Case &c : {Case{255, 0, 255}, Case{0, 255, -255}}) {
    Recorder recorder;
    AutoExposureParameters parameters;
    parameters.aeTargetBrightness = c.target;
    auto controller = AutoExposure::create(parameters, recorder.callback());
    for (int i = 0; i <= 40; ++i) feed(*controller, 0.2 * i, gray(c.value));
    // 41 images give 40 outputs because the first only starts the clock.
    ASSERT_EQ(recorder.outputs.size(), 40u);
    for (const AutoExposureOutput &out : recorder.outputs)
      EXPECT_EQ(out.brightnessChange, c.expected);
  }
}

// The band is inclusive: 137 is 10 above the target and counts as inside, where no request is
// sent, while 116 at 11 below is outside.
TEST(AutoExposure, DeadBandConvergesOnceAndForAll) {
  Recorder recorder;
  auto controller = AutoExposure::create(AutoExposureParameters(), recorder.callback());
  feed(*controller, 0.0, gray(116));
  feed(*controller, 0.2, gray(116));  // 11 below the target: outside
  EXPECT_EQ(recorder.outputs.size(), 1u);
  EXPECT_FALSE(controller->isConverged());
  feed(*controller, 0.4, gray(137));  // exactly 10 above: inside
  EXPECT_EQ(recorder.outputs.size(), 1u);
  EXPECT_TRUE(controller->isConverged());
  feed(*controller, 0.6, gray(200));  // outside again: requests resume
  ASSERT_EQ(recorder.outputs.size(), 2u);
  EXPECT_TRUE(controller->isConverged());
  // The integral also moved inside the band: 11 * 0.2 - 10 * 0.2 - 73 * 0.2 =
  // -14.4, so round(-14.4 * 0.2 - 73) = -76 (-75 had it stood still there).
  EXPECT_EQ(recorder.outputs[1].brightnessChange, -76);
}

TEST(AutoExposure, IntegralIsClampedAgainstWindUp) {
  // A long dark spell fills the integral only up to 255; when the image then
  // turns bright the request reverses at once instead of after unwinding.
  Recorder recorder;
  auto controller = AutoExposure::create(AutoExposureParameters(), recorder.callback());
  // Each dark update adds 127 * 0.2 = 25.4 to the integral, so it reaches its clamp of 255 well
  // before the 40 updates end.
  for (int i = 0; i <= 40; ++i) feed(*controller, 0.2 * i, gray(0));
  feed(*controller, 8.2, gray(255));
  // Forty dark outputs plus the one for the bright image.
  ASSERT_EQ(recorder.outputs.size(), 41u);
  // integral 255 - 128 * 0.2 = 229.4; round(229.4 * 0.2 - 128) = -82.
  EXPECT_EQ(recorder.outputs.back().brightnessChange, -82);
}

// With integral time 0 only the proportional term acts: error 127 - 27 = 100, halved by the
// damping to 50, the same on all three updates.
TEST(AutoExposure, IntegralTimeZeroMeansNoIntegralAction) {
  Recorder recorder;
  AutoExposureParameters parameters;
  parameters.aeIntegralTime = 0.0f;
  parameters.aeDampingFactor = 0.5f;
  auto controller = AutoExposure::create(parameters, recorder.callback());
  for (int i = 0; i <= 3; ++i) feed(*controller, 0.2 * i, gray(27));
  ASSERT_EQ(recorder.outputs.size(), 3u);
  for (const AutoExposureOutput &out : recorder.outputs) EXPECT_EQ(out.brightnessChange, 50);
}

// A null callback is accepted; the third image sits exactly on the target, inside the band, and
// convergence is still recorded.
TEST(AutoExposure, WithoutCallbackStillConverges) {
  auto controller = AutoExposure::create(AutoExposureParameters(), nullptr);
  feed(*controller, 0.0, gray(0));
  feed(*controller, 0.2, gray(0));
  EXPECT_FALSE(controller->isConverged());
  feed(*controller, 0.4, gray(127));
  EXPECT_TRUE(controller->isConverged());
}

TEST(AutoExposure, EveryFormatMeasuresTheSameBrightness) {
  // Each format with packed rows and with padded rows whose padding (0xEE)
  // must not count; the alpha byte is 255 and must not count either.
  std::vector<AutoExposureOutput> results;
  const ColorFormat formats[] = {ColorFormat::GRAY, ColorFormat::RGB, ColorFormat::BGR,
                                 ColorFormat::RGBA, ColorFormat::BGRA};
  for (ColorFormat format : formats) {
    for (int padding : {0, 13}) {
      // A 101 x 77 image with 13 padding bytes per row puts 0xEE and an alpha of 255 next to every
      // row, so reading either would pull the measured mean away from 90.
      Image image(101, 77, format, 90, padding, /*alpha=*/255);
      Recorder recorder;
      auto controller = AutoExposure::create(AutoExposureParameters(), recorder.callback());
      feed(*controller, 0.0, image, 0, padding == 0);
      feed(*controller, 0.2, image, 0, padding == 0);
      ASSERT_EQ(recorder.outputs.size(), 1u);
      results.push_back(recorder.outputs[0]);
    }
  }
  for (const AutoExposureOutput &out : results) {
    EXPECT_EQ(out.brightness, 90);
    // Equal brightness must give equal requests, so every result is compared with the first, the
    // packed GRAY one.
    EXPECT_EQ(out.brightnessChange, results[0].brightnessChange);
  }
}

TEST(AutoExposure, ColourPixelIsTheIntegerMeanOfItsFirstThreeBytes) {
  // Built with value 0 and then overwritten, so every pixel carries the same three colour bytes
  // and an alpha of 250 that must not count.
  Image image(60, 60, ColorFormat::RGBA, 0);
  for (std::size_t i = 0; i < image.bytes.size(); i += 4) {
    image.bytes[i] = 10;
    image.bytes[i + 1] = 20;
    image.bytes[i + 2] = 33;  // (10 + 20 + 33) / 3 = 21
    image.bytes[i + 3] = 250;
  }
  Recorder recorder;
  auto controller = AutoExposure::create(AutoExposureParameters(), recorder.callback());
  feed(*controller, 0.0, image);
  feed(*controller, 0.2, image);
  ASSERT_EQ(recorder.outputs.size(), 1u);
  EXPECT_EQ(recorder.outputs[0].brightness, 21);
}

TEST(AutoExposure, ImageWithoutSamplesMeasuresZero) {
  // With the default border of 10 at each edge, a 20-pixel square leaves no sample and measures 0,
  // a 21-pixel square leaves at least one sample and reads 200, and a 0-pixel one measures 0
  // without being refused.
  for (int size : {20, 21, 0}) {
    Recorder recorder;
    auto controller = AutoExposure::create(AutoExposureParameters(), recorder.callback());
    const Image image(size, size, ColorFormat::GRAY, 200);
    std::uint8_t dummy = 0;
    // A 0 x 0 image has an empty vector whose data() may be null, which update refuses, so a dummy
    // byte supplies a non-null pointer.
    const std::uint8_t *data = image.bytes.empty() ? &dummy : image.bytes.data();
    controller->update(0.0, size, size, data, ColorFormat::GRAY, 0, 0);
    controller->update(0.2, size, size, data, ColorFormat::GRAY, 0, 0);
    ASSERT_EQ(recorder.outputs.size(), 1u) << size;
    EXPECT_EQ(recorder.outputs[0].brightness, size == 21 ? 200 : 0) << size;
  }
}

// Messages are compared exactly; cases 5 and 6 each carry two bad settings to show that the target
// is checked before the stride, and the damping factor before the stride.
TEST(AutoExposure, ConstructionRefusesBadParameters) {
  struct Case {
    AutoExposureParameters parameters;
    const char *message;
  };
  std::vector<Case> cases(7);
  cases[0].parameters.aeTargetBrightness = 256;
  cases[0].message = "Auto-exposure: invalid target brightness value 256 (0-255)";
  cases[1].parameters.aeDampingFactor = 0.05f;
  cases[1].message = "Auto-exposure: aeDampingFactor (0.050000) must be in interval (0.1, 1.0)";
  cases[2].parameters.aeDampingFactor = 1.5f;
  cases[2].message = "Auto-exposure: aeDampingFactor (1.500000) must be in interval (0.1, 1.0)";
  // NaN fails every comparison, so it must be refused like a value outside the range.
  cases[3].parameters.aeDampingFactor = std::nanf("");
  cases[3].message = "Auto-exposure: aeDampingFactor (nan) must be in interval (0.1, 1.0)";
  cases[4].parameters.aeStride = 0;
  cases[4].message = "Auto-exposure: aeStride must be > 0";
  // Checked in order: the target comes first.
  cases[5].parameters.aeTargetBrightness = 1000;
  cases[5].parameters.aeStride = 0;
  cases[5].message = "Auto-exposure: invalid target brightness value 1000 (0-255)";
  cases[6].parameters.aeDampingFactor = 2.0f;
  cases[6].parameters.aeStride = 0;
  cases[6].message = "Auto-exposure: aeDampingFactor (2.000000) must be in interval (0.1, 1.0)";
  for (const Case &c : cases) {
    try {
      AutoExposure::create(c.parameters, nullptr);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument &error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Both ends of the damping range are accepted, as is the highest target, 255.
  for (float damping : {0.1f, 1.0f}) {
    AutoExposureParameters parameters;
    parameters.aeDampingFactor = damping;
    parameters.aeTargetBrightness = 255;
    EXPECT_NO_THROW(AutoExposure::create(parameters, nullptr));
  }
}

TEST(AutoExposure, BadImagesAreRefusedWhenMeasuredAndChangeNothing) {
  const Image good = gray(60);
  const Image rgb(640, 480, ColorFormat::RGB, 60);
  struct Case {
    const char *name;
    double time;
    const std::uint8_t *data;
    int width, height, stride;
    ColorFormat format;
    const char *message;
  };
  // The short-stride case uses RGB, whose 640-pixel row takes 640 * 3 = 1920 bytes, so a stride of
  // 640 falls short; a negative stride is compared against the row length the same way.
  const Case cases[] = {
      {"none", 0.2, good.bytes.data(), 640, 480, 0, ColorFormat::NONE,
       "Auto-exposure: Unsupported color format: 0"},
      {"four-channel", 0.2, good.bytes.data(), 640, 480, 0, ColorFormat::RGBA_ALT,
       "Auto-exposure: Unsupported color format: 4"},
      {"gray16", 0.2, good.bytes.data(), 640, 480, 0, ColorFormat::GRAY16,
       "Auto-exposure: Unsupported color format: 7"},
      {"float", 0.2, good.bytes.data(), 640, 480, 0, ColorFormat::FLOAT32,
       "Auto-exposure: Unsupported color format: 8"},
      {"null", 0.2, nullptr, 640, 480, 0, ColorFormat::GRAY, "Auto-exposure: image data is null"},
      {"short stride", 0.2, rgb.bytes.data(), 640, 480, 640, ColorFormat::RGB,
       "Auto-exposure: stride 640 is shorter than a row of 1920 bytes"},
      {"negative stride", 0.2, good.bytes.data(), 640, 480, -640, ColorFormat::GRAY,
       "Auto-exposure: stride -640 is shorter than a row of 640 bytes"},
      {"negative size", 0.2, good.bytes.data(), -640, 480, 0, ColorFormat::GRAY,
       "Auto-exposure: invalid image size -640x480"},
      {"time", std::nan(""), good.bytes.data(), 640, 480, 0, ColorFormat::GRAY,
       "Auto-exposure: image time nan is not finite"},
  };
  for (const Case &c : cases) {
    Recorder recorder;
    auto controller = AutoExposure::create(AutoExposureParameters(), recorder.callback());
    // The first image of any kind only starts the clock (a non-finite time
    // excepted, which could never start it).
    if (std::isfinite(c.time)) {
      // Bad arguments are not checked on an image that only starts the clock, so this call must
      // not throw.
      EXPECT_NO_THROW(controller->update(0.0, c.width, c.height, c.data, c.format, c.stride, 0))
          << c.name;
    } else {
      // A good image starts the clock instead, so that the NaN time is refused as a measured
      // image.
      feed(*controller, 0.0, good);
    }
    try {
      controller->update(c.time, c.width, c.height, c.data, c.format, c.stride, 0);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const std::invalid_argument &error) {
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
    // Nothing changed: the next good image is measured as the worked example.
    feed(*controller, 0.2, good);
    ASSERT_EQ(recorder.outputs.size(), 1u) << c.name;
    EXPECT_EQ(recorder.outputs[0].brightnessChange, 70) << c.name;
  }
}

// Images at 0, 0.05 and 0.1 s give one clock start and two updates too early to measure, yet the
// slot must count 3 frames, so each call to update is counted.
TEST(AutoExposure, CountsFramesInItsTimingSlot) {
  setTimingStatistics(TimingSlot::AutoExposure,
                      std::make_unique<TimingStatistics>("Auto exposure", false));
  auto controller = AutoExposure::create(AutoExposureParameters(), nullptr);
  for (int i = 0; i < 3; ++i) feed(*controller, 0.05 * i, gray(60));
  EXPECT_EQ(timingStatistics(TimingSlot::AutoExposure)->snapshot().frames, 3.0);
  setTimingStatistics(TimingSlot::AutoExposure, nullptr);
  feed(*controller, 1.0, gray(60));  // an empty slot records nothing and is no harm
}

}  // namespace
}  // namespace util
