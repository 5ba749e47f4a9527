/*
 * A Vio engine for session tests that turns each input it receives into one text line, added to a
 * list it shares with the test, and passes outputs to the session only when the test calls
 * deliver. The line list and the registered output callback are guarded by one mutex that the test
 * also holds, so the test can read lines while session threads are adding them. Inputs the tests
 * don't check are accepted and recorded nowhere. TaggedOutput supplies deliver with an output that
 * carries only a tag.
 */
#ifndef ORVANDEL_WRAPPERS_OAK_SRC_FAKE_ENGINE_TEST_HELPERS_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_FAKE_ENGINE_TEST_HELPERS_H_

// An engine for session tests that writes one line per input it receives
// and hands outputs to the session when the test says so.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvandel/output.h"
#include "orvandel/vio.h"

namespace orvandel {
namespace daiPlugin {
namespace fakes {

using Lines = std::vector<std::string>;

// Builds a std::string printf-style, and the attribute lets the compiler check the arguments
// against the format. vsnprintf writes at most 511 characters plus the terminator, so a longer
// line comes back cut short.
inline std::string format(const char *text, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *text, ...) {
  char buffer[512];
  va_list args;
  va_start(args, text);
  std::vsnprintf(buffer, sizeof(buffer), text, args);
  va_end(args);
  return buffer;
}

// The first byte of an image, or "-" for none.
inline std::string pixel(const std::uint8_t *data) {
  // Only the first byte is read, so a line shows which fill value a frame carried: a frame of
  // bytes 7 prints "7". A null pointer, such as an absent second image, prints "-".
  return data ? std::to_string(static_cast<int>(data[0])) : "-";
}

// An engine that writes one line per input it receives.
class RecordingEngine : public Vio {
 public:
  // The line list and the mutex are shared with the test, which keeps its own pointers to them and
  // reads the recorded lines under the same lock.
  explicit RecordingEngine(std::shared_ptr<Lines> lines, std::shared_ptr<std::mutex> mutex)
      : lines_(std::move(lines)), mutex_(std::move(mutex)) {}
  void setOutputCallback(
      const std::function<void(std::shared_ptr<const VioOutput>)> &callback) override {
    std::lock_guard<std::mutex> guard(*mutex_);
    outputCallback_ = callback;
  }
  // Hands an output to the session as the engine's delivery thread would.
  void deliver(std::shared_ptr<const VioOutput> output) {
    // The callback is copied under the lock and called after the lock is released. std::mutex is
    // not recursive, so a callback that feeds the engine again through add would otherwise
    // deadlock. A setOutputCallback running meanwhile does not affect this call.
    std::function<void(std::shared_ptr<const VioOutput>)> callback;
    {
      std::lock_guard<std::mutex> guard(*mutex_);
      callback = outputCallback_;
    }
    // If no callback has been set yet, the output is dropped.
    if (callback) callback(std::move(output));
  }
  // For example, addAcc(1.5, {0, 0, 9.81}) records "acc 1.5000 0.00 0.00 9.81".
  void addAcc(double t, const Vector3d &v) override {
    add(format("acc %.4f %.2f %.2f %.2f", t, v.x, v.y, v.z));
  }
  void addGyro(double t, const Vector3d &v) override {
    add(format("gyro %.4f %.2f %.2f %.2f", t, v.x, v.y, v.z));
  }
  // Inputs the session tests don't check are accepted and leave no line.
  void addAltitude(double, float) override {}
  void addGnss(double, const WgsCoordinates &, const Matrix3d &) override {}
  void addVps(double, const std::vector<CameraRayTo3DMatch> &) override {}
  void addMonoFeatures(double t, int w, int h, const MonocularFeature *f, std::size_t n,
                       int tag) override {
    // first is the id of feature 0, or -1 when n is 0, so an empty feature list still leaves a
    // line.
    add(format("monoFeatures %.4f %dx%d n=%zu first=%d tag=%d", t, w, h, n, n ? f[0].id : -1, tag));
  }
  void addMonoFrame(double t, int w, int h, const std::uint8_t *p, ColorFormat c,
                    int tag) override {
    // The colour format is written as its integer value, and only the first pixel byte is shown.
    add(format("monoFrame %.4f %dx%d %s format=%d tag=%d", t, w, h, pixel(p).c_str(),
               static_cast<int>(c), tag));
  }
  void addStereoFeaturesWithFrames(double, int, int, const StereoFeature *, std::size_t,
                                   const std::uint8_t *, const std::uint8_t *, ColorFormat,
                                   int) override {}
  void addStereoFeatures(double, int, int, const StereoFeature *, std::size_t, int) override {}
  void addStereoFrames(double t, int w, int h, const std::uint8_t *a, const std::uint8_t *b,
                       ColorFormat c, int tag) override {
    add(format("stereoFrames %.4f %dx%d %s %s format=%d tag=%d", t, w, h, pixel(a).c_str(),
               pixel(b).c_str(), static_cast<int>(c), tag));
  }
  void addDepthFeatures(double t, int w, int h, const MonocularFeature *, std::size_t n,
                        const std::uint8_t *depth, ColorFormat depthFormat,
                        const std::uint8_t *image, const std::uint8_t *second,
                        ColorFormat imageFormat, double scale, int tag) override {
    add(format("depthFeatures %.4f %dx%d n=%zu depth=%s/%d images=%s,%s/%d scale=%g tag=%d", t, w,
               h, n, pixel(depth).c_str(), static_cast<int>(depthFormat), pixel(image).c_str(),
               pixel(second).c_str(), static_cast<int>(imageFormat), scale, tag));
  }
  void addUnalignedDepthFeatures(double t, int w, int h, const MonocularFeature *, std::size_t n,
                                 int dw, int dh, const std::uint8_t *depth, ColorFormat depthFormat,
                                 double scale, const std::uint8_t *image, ColorFormat imageFormat,
                                 int tag) override {
    add(
        format("unalignedDepthFeatures %.4f %dx%d n=%zu depth=%dx%d %s/%d scale=%g image=%s/%d "
               "tag=%d",
               t, w, h, n, dw, dh, pixel(depth).c_str(), static_cast<int>(depthFormat), scale,
               pixel(image).c_str(), static_cast<int>(imageFormat), tag));
  }
  void addAlignedRGBDFrame(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *,
                           ColorFormat, ColorFormat, double, int) override {}
  void addRGBDFrame(double t, int w, int h, const std::uint8_t *image, const std::uint8_t *depth,
                    ColorFormat imageFormat, ColorFormat depthFormat, double scale,
                    int tag) override {
    add(format("rgbdFrame %.4f %dx%d %s %s %d/%d scale=%g tag=%d", t, w, h, pixel(image).c_str(),
               pixel(depth).c_str(), static_cast<int>(imageFormat), static_cast<int>(depthFormat),
               scale, tag));
  }
  void addUnalignedRGBDFrame(double, int, int, int, int, const std::uint8_t *, const std::uint8_t *,
                             ColorFormat, ColorFormat, double, int) override {}
  void addFrameSet(const InputFrameSet *) override {}
  void addTrigger(double, int) override {}
  void addAbsolutePose(const Pose &, const Matrix3d &, double) override {}
  // No visualization is offered: callers always get nullptr.
  std::shared_ptr<Visualization> createVisualization(const std::string &) override {
    return nullptr;
  }

 private:
  // Every line is appended under the shared mutex, so lines from different session threads arrive
  // whole and in the order they took the lock.
  void add(const std::string &line) {
    std::lock_guard<std::mutex> guard(*mutex_);
    lines_->push_back(line);
  }
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<std::mutex> mutex_;
  std::function<void(std::shared_ptr<const VioOutput>)> outputCallback_;
};

// An output with a tag and no cameras.
class TaggedOutput : public VioOutput {
 public:
  explicit TaggedOutput(int value) { tag = value; }
  // Any camera index throws std::out_of_range; this output carries nothing but its tag.
  CameraPose getCameraPose(int) const override { throw std::out_of_range("no cameras"); }
};

}  // namespace fakes
}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_FAKE_ENGINE_TEST_HELPERS_H_
