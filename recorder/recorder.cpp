/*
 * Turns each record call into a line of data.jsonl written by one writer thread. On the caller's
 * thread RecorderImpl checks colour-format names, copies its arguments and hands pixels to the
 * VideoRecorder synchronously. It then queues a job that the single-thread pool runs in FIFO
 * order: the job builds its line through LineBuilder and passes it to writeLine and writeText.
 * Caller threads and the writer share only failureText, guarded by failureMutex; linesFailed and
 * builder belong to the writer after construction. The destructor closes the frame streams first,
 * then drains the queue, then closes data.jsonl.
 */
#include "recorder/recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "parameters/parameters.h"
#include "recorder/color_formats.h"
#include "recorder/line_builder.h"
#include "recorder/video_recorder.h"
#include "util/file_utils.h"
#include "util/logging.h"
#include "util/process_utils.h"
#include "util/thread_pool.h"

namespace recorder {

using orvandel::ColorFormat;
using json = nlohmann::json;

// Defined here, so deleting a RecorderImpl through a unique_ptr<Recorder> runs the derived
// destructor through this virtual one.
Recorder::~Recorder() = default;

namespace {

template <class T>
std::vector<T> copyList(const T *items, std::size_t count) {
  // A null pointer or a zero count gives an empty vector, so callers may pass nullptr with any
  // count; for example items == nullptr with count 5 copies nothing.
  if (!items || count == 0) return {};
  return std::vector<T>(items, items + count);
}

std::shared_ptr<const Intrinsics> copyIntrinsics(const Intrinsics *intrinsics) {
  // Null stays null, so the builder later gets nullptr from get(); shared_ptr rather than
  // unique_ptr keeps the capturing lambda copyable, as std::function requires.
  if (!intrinsics) return nullptr;
  return std::make_shared<const Intrinsics>(*intrinsics);
}

// The name a frame line gives an image format; empty for NONE, which names
// nothing. Throws for a format no line can name.
std::string imageFormatName(ColorFormat colorFormat) {
  // The empty name is what DepthLine reads as "no image entries".
  if (colorFormat == ColorFormat::NONE) return "";
  return lineColorFormatName(colorFormat);
}

void writeTextFile(const std::string &path, const std::string &text) {
  std::ofstream file(path, std::ios::trunc);
  file << text << '\n';
  // Closing before the check makes a failed flush on close show in the stream state too.
  file.close();
  if (!file) util::warn("Could not write %s.\n", path.c_str());
}

class RecorderImpl : public Recorder {
 public:
  // Members are initialised in declaration order; failureMutex and failureText come before frames,
  // so the failure callback given to VideoRecorder::create finds them constructed.
  RecorderImpl(std::string folderPath, const odometry::Parameters &parameters)
      : folder(std::move(folderPath)),
        raw(parameters.odometry.recordRawFrames),
        // Before data.jsonl is touched: bad settings throw and leave it as it was.
        frames(VideoRecorder::create(folder, parameters.odometry.videoEncoderArguments,
                                     parameters.odometry.videoFileExtension, raw,
                                     [this](const std::string &message) { setFailure(message); })),
        lines(folder + "/data.jsonl", std::ios::out | std::ios::trunc),
        builder(folder) {
    // One thread, so jobs run strictly in the order they were queued; the first job only names
    // that thread.
    writer = util::createThreadPool(1);
    writer->enqueue([] { util::setThreadName("RecJSONL"); });
    if (!lines.is_open()) {
      // errno is saved at once, because fprintf could overwrite it.
      const int error = errno;
      std::fprintf(stderr, "Orvandel ERROR: Couldn't open file in %s\n", folder.c_str());
      std::fflush(stderr);
      // With linesFailed set, writeText ignores every later line, the version line below included.
      linesFailed = true;
      setFailure("Recording: " + folder + "/data.jsonl could not be opened (" +
                 std::strerror(error) + "); no line is recorded.");
    }
    // Written here, before any line job can exist.
    writeLine(LineBuilder::version());
  }

  ~RecorderImpl() override {
    // Streams first: the encoders finish their files while the last lines go
    // out. Then every line queued so far is written before the writer stops.
    frames.reset();
    // The pool has one thread and runs jobs in order, so when this empty job finishes every job
    // queued before it is done.
    writer->enqueue([] {}).wait();
    writer.reset();
    // By now the writer is gone, so no job can touch the stream while it closes.
    lines.close();
  }

  void recordAcc(double time, const orvandel::Vector3d &v) override {
    queue([this, time, v] { return builder.accelerometer(time, v); });
  }

  void recordGyro(double time, const orvandel::Vector3d &v) override {
    queue([this, time, v] { return builder.gyroscope(time, v); });
  }

  void recordGnss(double time, const orvandel::WgsCoordinates &coordinates,
                  const Matrix3 &covariance, double accuracy) override {
    queue([this, time, coordinates, covariance, accuracy] {
      return builder.gnss(time, coordinates, covariance, accuracy);
    });
  }

  void recordAltitude(double time, float altitude) override {
    queue([this, time, altitude] { return builder.altitude(time, altitude); });
  }

  void recordVps(double time, const std::vector<orvandel::CameraRayTo3DMatch> &matches) override {
    queue([this, time, matches] { return builder.vps(time, matches); });
  }

  void recordMonoFrame(double time, int width, int height, const std::uint8_t *pixels,
                       const Intrinsics *intrinsics, ColorFormat colorFormat,
                       double frameRate) override {
    // The name is checked before the pixels reach the frame recorder, so an unnameable format
    // throws with nothing recorded; without pixels the format is never checked.
    const std::string format = pixels ? imageFormatName(colorFormat) : "";
    // The dropped-frame job is queued before the frame's own job, so its line comes first.
    if (pixels && !frames->recordMono(width, height, pixels, colorFormat, frameRate)) {
      frameDrop(time);
    }
    queue([this, time, width, height, format, copy = copyIntrinsics(intrinsics)] {
      return builder.monoFrame(time, width, height, format, copy.get());
    });
  }

  void recordMonoFeatures(double time, int width, int height,
                          const orvandel::MonocularFeature *features, std::size_t count) override {
    queue([this, time, width, height, list = copyList(features, count)] {
      return builder.monoFeatures(time, width, height, list);
    });
  }

  void recordStereoFeatures(double time, int width, int height,
                            const orvandel::StereoFeature *features, std::size_t count) override {
    queue([this, time, width, height, list = copyList(features, count)] {
      return builder.stereoFeatures(time, width, height, list);
    });
  }

  void recordStereoFrame(double time, int width, int height, const std::uint8_t *left,
                         const std::uint8_t *right, const Intrinsics *leftIntrinsics,
                         const Intrinsics *rightIntrinsics, ColorFormat colorFormat,
                         double frameRate) override {
    // Each side is named only if it has pixels; both sides share one colour format.
    const std::string leftFormat = left ? imageFormatName(colorFormat) : "";
    const std::string rightFormat = right ? imageFormatName(colorFormat) : "";
    // With neither side given, the frame recorder is not called and no drop can be recorded.
    if ((left || right) &&
        !frames->recordStereo(width, height, left, right, colorFormat, frameRate)) {
      frameDrop(time);
    }
    queue([this, time, width, height, leftFormat, rightFormat, l = copyIntrinsics(leftIntrinsics),
           r = copyIntrinsics(rightIntrinsics)] {
      return builder.stereoFrame(time, width, height, leftFormat, rightFormat, l.get(), r.get());
    });
  }

  void recordMonoDepthFeatures(double time, int width, int height,
                               const orvandel::MonocularFeature *features, std::size_t count,
                               const std::uint8_t *depth, ColorFormat depthFormat,
                               const std::uint8_t *image, const std::uint8_t *secondImage,
                               ColorFormat imageFormat, double depthScale,
                               double frameRate) override {
    // Built before the frame recorder is called, so bad format names throw before any pixels are
    // handed over.
    DepthLine line = depthLine(time, width, height, 0, features, count, depth, depthFormat,
                               imageFormat, depthScale);
    // Features alone offer no frame to the frame recorder, so none is dropped.
    if ((depth || image || secondImage) &&
        !frames->recordDepthWithImages(width, height, width, height, depth, depthFormat, image,
                                       secondImage, imageFormat, frameRate)) {
      frameDrop(time);
    }
    queueDepthLine(std::move(line));
  }

  void recordUnalignedStereoDepth(double time, int width, int height,
                                  const orvandel::MonocularFeature *features, std::size_t count,
                                  int depthWidth, int depthHeight, const std::uint8_t *depth,
                                  ColorFormat depthFormat, double depthScale,
                                  const std::uint8_t *image, ColorFormat imageFormat,
                                  double frameRate) override {
    // Unaligned depth keeps its own size, and only one image is passed (nullptr as the second),
    // matching DepthLine's rule of at most one image entry.
    DepthLine line = depthLine(time, width, height, 0, features, count, depth, depthFormat,
                               imageFormat, depthScale);
    line.aligned = false;
    line.depthWidth = depthWidth;
    line.depthHeight = depthHeight;
    if ((depth || image) &&
        !frames->recordDepthWithImages(width, height, depthWidth, depthHeight, depth, depthFormat,
                                       image, nullptr, imageFormat, frameRate)) {
      frameDrop(time);
    }
    queueDepthLine(std::move(line));
  }

  void recordRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
                       const std::uint8_t *image, const std::uint8_t *depth,
                       ColorFormat imageFormat, ColorFormat depthFormat, double depthScale,
                       double frameRate, bool aligned) override {
    // Both names are checked here, before the frame recorder call; that call is made even when
    // both pixel pointers are null.
    const std::string imageName = lineColorFormatName(imageFormat);
    const std::string depthName = lineColorFormatName(depthFormat);
    if (!frames->recordRgbd(width, height, depthWidth, depthHeight, image, depth, imageFormat,
                            depthFormat, frameRate)) {
      frameDrop(time);
    }
    queue([=] {
      return builder.rgbd(time, width, height, depthWidth, depthHeight, imageName, depthName,
                          depthScale, aligned);
    });
  }

  void recordStereoDepthFrame(double time, int width, int height,
                              const orvandel::MonocularFeature *features1,
                              const orvandel::MonocularFeature *features2, std::size_t count1,
                              std::size_t count2, const std::uint8_t *depth1,
                              const std::uint8_t *depth2, ColorFormat depthFormat,
                              const std::uint8_t *image1a, const std::uint8_t *image1b,
                              const std::uint8_t *image2a, const std::uint8_t *image2b,
                              ColorFormat imageFormat, double depthScale,
                              double frameRate) override {
    DepthLine first = depthLine(time, width, height, 0, features1, count1, depth1, depthFormat,
                                imageFormat, depthScale);
    // Camera index 3 follows the first line's depth entry on 0 and its image entries on 1 and 2,
    // so the two depth lines do not share indices.
    DepthLine second = depthLine(time, width, height, 3, features2, count2, depth2, depthFormat,
                                 imageFormat, depthScale);
    // One call records both depth frames, so a refusal queues a single dropped-frame line, ahead
    // of both depth lines.
    if (!frames->recordStereoDepthWithImages(width, height, width, height, depth1, depth2,
                                             depthFormat, image1a, image1b, image2a, image2b,
                                             imageFormat, frameRate)) {
      frameDrop(time);
    }
    queueDepthLine(std::move(first));
    queueDepthLine(std::move(second));
  }

  void recordFrameSet(const orvandel::InputFrameSet &frameSet, double frameRate) override {
    const std::vector<orvandel::InputFrame> inputs = copyList(frameSet.frames, frameSet.frameCount);
    // Every frame is checked before the first is written, so a frame that
    // cannot be recorded leaves no part of its frame set behind.
    std::vector<FrameSetEntry> entries(inputs.size());
    // First pass: every frame that has pixels has its stream format and line name checked, so a
    // throw comes before any frame of the set is written; frames without pixels are named "none".
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const orvandel::InputFrame &input = inputs[i];
      if (input.data) streamFormat(input.colorFormat, input.isDepthFrame, raw);
      entries[i].colorFormat = input.data ? lineColorFormatName(input.colorFormat) : "none";
    }
    // Second pass: the frame's index in the set picks its stream, and each refused frame queues
    // its own dropped-frame line, so two refused frames give two lines.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const orvandel::InputFrame &input = inputs[i];
      if (input.data &&
          !frames->recordFrame(input.width, input.height, input.data, input.colorFormat,
                               input.isDepthFrame, frameRate, i, input.stride)) {
        frameDrop(frameSet.time);
      }
    }
    // Third pass: features and descriptor records are copied here, so the job reads none of the
    // caller's pointers.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const orvandel::InputFrame &input = inputs[i];
      FrameSetEntry &entry = entries[i];
      entry.width = input.width;
      entry.height = input.height;
      entry.isDepth = input.isDepthFrame;
      entry.depthScale = input.depthScale;
      entry.features = copyList(input.features, input.featureCount);
      entry.descriptors = descriptorRecords(input);
    }
    // The entries are moved into the job; the set's time is captured by value.
    queue([this, time = frameSet.time, list = std::move(entries)] {
      return builder.frameSet(time, list);
    });
  }

  void recordVioOutput(std::shared_ptr<const orvandel::VioOutput> output) override {
    if (!output) return;
    // The shared_ptr keeps the output alive until the writer runs asJson; the text is already
    // serialised, so it bypasses writeLine and its strict dump.
    enqueue([this, output = std::move(output)] {
      const std::string text = output->asJson();
      // An empty text is no JSON line; writing it would break every reader.
      if (!text.empty()) writeText(text + '\n');
    });
  }

  void recordPoseWithVelocity(std::string source, orvandel::Pose pose,
                              orvandel::Vector3d velocity) override {
    queue([this, source = std::move(source), pose, velocity] {
      return builder.poseWithVelocity(source, pose, velocity);
    });
  }

  void recordPose(std::string source, orvandel::Pose pose) override {
    queue([this, source = std::move(source), pose] { return builder.pose(source, pose); });
  }

  void recordExternalPose(const orvandel::Pose &pose, const Matrix3 &covariance,
                          double orientationVariance) override {
    queue([this, pose, covariance, orientationVariance] {
      return builder.externalPose(pose, covariance, orientationVariance);
    });
  }

  void recordJsonString(const std::string &text) override {
    enqueue([this, text] {
      // Parsing proves the text is one JSON value (no comments allowed).
      const json value = json::parse(text);
      // Three cases: no newline, so one is appended; one newline that ends the text, written as
      // is; an inner newline, as in "{\n\"a\":1}", re-dumped compactly from the parsed value so it
      // stays one line.
      const std::size_t newline = text.find('\n');
      if (newline == std::string::npos) {
        writeText(text + '\n');
      } else if (newline + 1 == text.size()) {
        writeText(text);
      } else {
        writeLine(value);
      }
    });
  }

  void recordJson(const json &value) override {
    // The value is copied at call time, so later changes by the caller do not reach the line.
    queue([value] { return value; });
  }

  void writeCalibration(const std::string &text) override {
    // Written synchronously on the caller's thread, outside the writer queue and unaffected by
    // linesFailed.
    writeTextFile(folder + "/calibration.json", text);
  }

  void writeCalibrationJson(const std::string &text) override { writeCalibration(text); }

  void writeConfiguration(const std::string &text) override {
    writeTextFile(folder + "/configuration.json", text);
  }

  void writeVioConfig(const std::string &text) override {
    writeTextFile(folder + "/vio_config.yaml", text);
  }

  std::string failure() const override {
    // The lock is needed because setFailure runs on the writer thread and in the frame recorder's
    // callback.
    std::lock_guard<std::mutex> lock(failureMutex);
    return failureText;
  }

 private:
  // Checks the names on the caller's thread; the depth entry names the depth
  // format only when depth pixels are given.
  DepthLine depthLine(double time, int width, int height, int firstCamera,
                      const orvandel::MonocularFeature *features, std::size_t count,
                      const std::uint8_t *depth, ColorFormat depthFormat, ColorFormat imageFormat,
                      double depthScale) const {
    DepthLine line;
    line.time = time;
    line.width = width;
    line.height = height;
    line.firstCamera = firstCamera;
    line.features = copyList(features, count);
    line.hasDepth = depth != nullptr;
    // Without depth pixels the entry is named "none" and hasDepth is false, whatever depthFormat
    // says.
    line.depthFormat = depth ? lineColorFormatName(depthFormat) : "none";
    line.depthScale = depthScale;
    line.imageFormat = imageFormatName(imageFormat);
    return line;
  }

  void queueDepthLine(DepthLine line) {
    // The line is moved into the job; the builder reads it only on the writer thread.
    queue([this, copy = std::move(line)] { return builder.depth(copy); });
  }

  void frameDrop(double time) {
    // Queued on the same FIFO queue as the frame's line, which callers queue afterwards.
    queue([this, time] { return builder.droppedFrame(time); });
  }

  // Queues a job that builds one line and writes it.
  template <class Build>
  void queue(Build build) {
    // build runs on the writer thread, so the builder's frame counter and camera numbers change
    // only there.
    enqueue([this, build = std::move(build)] { writeLine(build()); });
  }

  // Runs on the writer thread. A job that fails (text that is not JSON, a
  // value that cannot be serialised) loses its line only; the writer goes on.
  void enqueue(std::function<void()> job) {
    writer->enqueue([job = std::move(job)] {
      // Only std::exception is caught: the failed job loses its line, and the exception never
      // reaches the pool.
      try {
        job();
      } catch (const std::exception &error) {
        util::warn("Recording line skipped: %s\n", error.what());
      }
    });
  }

  void writeLine(const json &line) {
    // Strict: invalid UTF-8 throws instead of being written.
    writeText(line.dump(-1, ' ', false, json::error_handler_t::strict) + '\n');
  }

  // The first failed write stops the lines: a line written after a lost one
  // would leave a recording that looks whole but is not.
  void writeText(const std::string &text) {
    // After the first failure every later write returns at once.
    if (linesFailed) return;
    // Cleared so a stale errno is not reported; when the stream fails without setting errno, EIO
    // is named instead.
    errno = 0;
    lines << text;
    // Flushing each line makes a failure show on that line rather than on a later one.
    lines.flush();
    if (lines) return;
    const int error = errno;
    linesFailed = true;
    const std::string message = "Recording: " + folder + "/data.jsonl could not be written (" +
                                std::strerror(error != 0 ? error : EIO) +
                                "); no further line is recorded.";
    util::warn("%s\n", message.c_str());
    setFailure(message);
  }

  void setFailure(const std::string &message) {
    std::lock_guard<std::mutex> lock(failureMutex);
    // Only the first message is kept; later failures are dropped here.
    if (failureText.empty()) failureText = message;
  }

  const std::string folder;
  const bool raw;
  mutable std::mutex failureMutex;
  std::string failureText;  // the first write failure
  // Declared before lines so that create can throw before data.jsonl is opened and truncated.
  std::unique_ptr<VideoRecorder> frames;
  std::ofstream lines;
  bool linesFailed = false;  // writer thread (and the constructor) only
  // Writer state; touched only on the writer thread after construction.
  LineBuilder builder;
  // Declared last; the destructor still resets it explicitly, after the frame streams and before
  // lines closes.
  std::unique_ptr<util::Processor> writer;
};

}  // namespace

std::unique_ptr<Recorder> Recorder::create(const std::string &folder,
                                           const odometry::Parameters &parameters) {
  // Created first, because both the frame recorder and data.jsonl open files inside the folder.
  util::createDirectories(folder);
  return std::make_unique<RecorderImpl>(folder, parameters);
}

}  // namespace recorder
