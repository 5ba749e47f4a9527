/*
 * Everything the replay hands to the Vio goes through RecordingVio, which turns each call into a
 * VioCall and appends it to a VioLog that the test also holds, so the log outlives the Vio. With
 * emitOutputs set, frame inputs also push a one-frame set to the frame-set callback and then an
 * output to the output callback, on the same thread that fed them. FakeVioBuilder makes a fresh
 * RecordingVio plus a ForwardingInternals per build and keeps configuration in a Settings object
 * shared with TestReplay, which wires both into createInternalReplay. The rest writes data.jsonl
 * and calibration.json folders, waits with a bounded poll and feeds fixed samples through input
 * filter chains.
 */
#ifndef ORVANDEL_REPLAY_REPLAY_TEST_HELPERS_H_
#define ORVANDEL_REPLAY_REPLAY_TEST_HELPERS_H_

// Helpers shared by the replay's tests: a Vio that records every call it
// receives (and can answer with outputs), the builder access that makes it,
// and writers of recording folders.

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/output/output_record.h"
#include "api/visualization/visualization_settings.h"
#include "orvandel/vio.h"
#include "parameters/command_line_parameters.h"
#include "replay/input_filter.h"
#include "replay/internal_replay.h"
#include "tracker/camera/frame_set.h"
#include "util/bitmap.h"

namespace replay {
namespace test {

using orvandel::ColorFormat;

// Byte size of one pixel, used by RecordingVio::copy to decide how much to read; any format not
// listed, NONE included, counts as 4, so a 32x24 RGB image is read as 2304 bytes and a 32x24
// GRAY16 one as 1536.
inline std::size_t bytesPerPixel(ColorFormat format) {
  switch (format) {
    case ColorFormat::GRAY:
      return 1;
    case ColorFormat::GRAY16:
      return 2;
    case ColorFormat::RGB:
    case ColorFormat::BGR:
      return 3;
    default:
      return 4;
  }
}

// One call the Vio received.
struct VioCall {
  // The Vio method's name; VioLog::named filters on it and RecordingVio::basic compares it with
  // RecordingVioOptions::throwOn.
  std::string name;
  double time = 0.0;
  // Frame or trigger tag, or the frame set's tag or index for addFrameSet and addTrackerFrameSet.
  int tag = 0;
  int width = 0;
  int height = 0;
  ColorFormat format = ColorFormat::NONE;
  ColorFormat secondFormat = ColorFormat::NONE;  // depth or image format of two-format inputs
  std::vector<std::uint8_t> pixels;              // the first image, as many bytes as it should hold
  std::vector<std::uint8_t> secondPixels;
  std::vector<std::uint8_t> thirdPixels;
  // Set only by calls that pass a count or a list; stays 0 for the others.
  std::size_t count = 0;  // features, matches, lidar points or frames
  double value = 0.0;     // altitude, depth scale, orientation variance
  orvandel::Vector3d vector = {0.0, 0.0, 0.0};
  // Filled in by RecordingVio::basic from the calling thread, so tests can check which thread fed
  // each call and which CPUs it was allowed to run on.
  std::thread::id thread;
  cpu_set_t affinity;
};

// Everything a RecordingVio received, shared with the test after the replay
// has destroyed the Vio.
struct VioLog {
  // Guards calls, destroyed and debugReceiver, which the feeding thread writes while the test
  // reads.
  std::mutex mutex;
  std::vector<VioCall> calls;
  // Set by ~RecordingVio, so a test can see that the replay let go of the Vio.
  bool destroyed = false;
  // The debug receiver last connected to the Vio.
  const void *debugReceiver = nullptr;

  // Returns a copy taken under the lock, so a test may read while the replay is still feeding
  // calls.
  std::vector<VioCall> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // Keeps the order of the calls; takes the lock only once, through snapshot.
  std::vector<VioCall> named(const std::string &name) {
    std::vector<VioCall> result;
    for (const VioCall &call : snapshot()) {
      if (call.name == name) result.push_back(call);
    }
    return result;
  }
};

struct RecordingVioOptions {
  // Every frame input and trigger is answered at once, on the feeding
  // thread, with an output carrying its tag and time; frame inputs also pass
  // a frame set with that index to the frame-set callback first.
  bool emitOutputs = false;
  // The named operation throws std::runtime_error("<name> failed").
  std::string throwOn;
  // What createVisualization answers (null when unset).
  std::function<std::shared_ptr<orvandel::Visualization>(const std::string &)> visualization;
};

// A Vio that records every call and copies the pixels it is given (as many
// bytes as the format and size say, so an input too small for them is caught
// by the address sanitizer and shows up as wrong bytes otherwise).
class RecordingVio : public orvandel::Vio, public VioInternals {
 public:
  // The log is shared so the test keeps it after the replay destroys this object.
  RecordingVio(std::shared_ptr<VioLog> log, RecordingVioOptions options)
      : log(std::move(log)), options(std::move(options)) {}
  // Locked because a test may be polling destroyed from another thread.
  ~RecordingVio() override {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->destroyed = true;
  }

  // Guarded by callbackMutex because emit reads the callback on the feeding thread.
  void setOutputCallback(
      const std::function<void(std::shared_ptr<const orvandel::VioOutput>)> &callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex);
    outputCallback = callback;
  }
  // The sample goes into vector; value and count stay unset.
  void addAcc(double t, const orvandel::Vector3d &a) override {
    record(vectorCall("addAcc", t, a));
  }
  void addGyro(double t, const orvandel::Vector3d &w) override {
    record(vectorCall("addGyro", t, w));
  }
  void addAltitude(double t, float altitude) override {
    VioCall call = basic("addAltitude", t);
    call.value = altitude;
    record(call);
  }
  // vector holds latitude, longitude and altitude; of the covariance only cov[2][2] is kept, in
  // value.
  void addGnss(double t, const orvandel::WgsCoordinates &c,
               const orvandel::Matrix3d &cov) override {
    VioCall call = vectorCall("addGnss", t, {c.latitude, c.longitude, c.altitude});
    call.value = cov[2][2];
    record(call);
  }
  void addVps(double t, const std::vector<orvandel::CameraRayTo3DMatch> &matches) override {
    VioCall call = basic("addVps", t);
    call.count = matches.size();
    record(call);
  }
  // The features are not read, only their count; format NONE means recordFrame never builds an
  // image for this call.
  void addMonoFeatures(double t, int width, int height, const orvandel::MonocularFeature *,
                       std::size_t count, int tag) override {
    VioCall call = frameCall("addMonoFeatures", t, width, height, ColorFormat::NONE, tag);
    call.count = count;
    recordFrame(call);
  }
  void addMonoFrame(double t, int width, int height, const std::uint8_t *pixels, ColorFormat format,
                    int tag) override {
    VioCall call = frameCall("addMonoFrame", t, width, height, format, tag);
    call.pixels = copy(pixels, width, height, format);
    recordFrame(call);
  }
  // Neither image is copied here, only the count and the format.
  void addStereoFeaturesWithFrames(double t, int width, int height, const orvandel::StereoFeature *,
                                   std::size_t count, const std::uint8_t *, const std::uint8_t *,
                                   ColorFormat format, int tag) override {
    VioCall call = frameCall("addStereoFeaturesWithFrames", t, width, height, format, tag);
    call.count = count;
    recordFrame(call);
  }
  void addStereoFeatures(double t, int width, int height, const orvandel::StereoFeature *,
                         std::size_t count, int tag) override {
    VioCall call = frameCall("addStereoFeatures", t, width, height, ColorFormat::NONE, tag);
    call.count = count;
    recordFrame(call);
  }
  void addStereoFrames(double t, int width, int height, const std::uint8_t *first,
                       const std::uint8_t *second, ColorFormat format, int tag) override {
    VioCall call = frameCall("addStereoFrames", t, width, height, format, tag);
    call.pixels = copy(first, width, height, format);
    call.secondPixels = copy(second, width, height, format);
    recordFrame(call);
  }
  // format is the depth format and secondFormat the image format; the depth map and both images
  // are all read at width by height, each at its own format's pixel size.
  void addDepthFeatures(double t, int width, int height, const orvandel::MonocularFeature *,
                        std::size_t count, const std::uint8_t *depth, ColorFormat depthFormat,
                        const std::uint8_t *image, const std::uint8_t *secondImage,
                        ColorFormat imageFormat, double depthScale, int tag) override {
    VioCall call = frameCall("addDepthFeatures", t, width, height, depthFormat, tag);
    call.secondFormat = imageFormat;
    call.count = count;
    call.value = depthScale;
    call.pixels = copy(depth, width, height, depthFormat);
    call.secondPixels = copy(image, width, height, imageFormat);
    call.thirdPixels = copy(secondImage, width, height, imageFormat);
    recordFrame(call);
  }
  // Unlike addDepthFeatures, the depth map is read at depthWidth by depthHeight while the image
  // uses width by height.
  void addUnalignedDepthFeatures(double t, int width, int height,
                                 const orvandel::MonocularFeature *, std::size_t count,
                                 int depthWidth, int depthHeight, const std::uint8_t *depth,
                                 ColorFormat depthFormat, double depthScale,
                                 const std::uint8_t *image, ColorFormat imageFormat,
                                 int tag) override {
    VioCall call = frameCall("addUnalignedDepthFeatures", t, width, height, depthFormat, tag);
    call.secondFormat = imageFormat;
    call.count = count;
    call.value = depthScale;
    call.pixels = copy(depth, depthWidth, depthHeight, depthFormat);
    call.secondPixels = copy(image, width, height, imageFormat);
    recordFrame(call);
  }
  void addAlignedRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
                           const std::uint8_t *image, const std::uint8_t *depth,
                           ColorFormat imageFormat, ColorFormat depthFormat, double depthScale,
                           int tag) override {
    rgbd("addAlignedRGBDFrame", t, width, height, depthWidth, depthHeight, image, depth,
         imageFormat, depthFormat, depthScale, tag);
  }
  // Passes the image size as the depth size, so the depth map is read at the image's dimensions.
  void addRGBDFrame(double t, int width, int height, const std::uint8_t *image,
                    const std::uint8_t *depth, ColorFormat imageFormat, ColorFormat depthFormat,
                    double depthScale, int tag) override {
    rgbd("addRGBDFrame", t, width, height, width, height, image, depth, imageFormat, depthFormat,
         depthScale, tag);
  }
  void addUnalignedRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
                             const std::uint8_t *image, const std::uint8_t *depth,
                             ColorFormat imageFormat, ColorFormat depthFormat, double depthScale,
                             int tag) override {
    rgbd("addUnalignedRGBDFrame", t, width, height, depthWidth, depthHeight, image, depth,
         imageFormat, depthFormat, depthScale, tag);
  }
  // set is dereferenced, so it must not be null; only the first frame's size, format and pixels
  // are kept, and with no frames or no data there they stay 0 and NONE, so an emitted frame set
  // gets no image.
  void addFrameSet(const orvandel::InputFrameSet *set) override {
    VioCall call = basic("addFrameSet", set->time);
    call.tag = set->tag;
    call.count = set->frameCount;
    if (set->frameCount > 0 && set->frames[0].data) {
      const orvandel::InputFrame &frame = set->frames[0];
      call.width = frame.width;
      call.height = frame.height;
      call.format = frame.colorFormat;
      call.pixels = copy(frame.data, frame.width, frame.height, frame.colorFormat);
    }
    recordFrame(call);
  }
  // A trigger is answered straight away by emit, without a frame set.
  void addTrigger(double t, int tag) override {
    VioCall call = basic("addTrigger", t);
    call.tag = tag;
    record(call);
    emit(t, tag);
  }
  void addAbsolutePose(const orvandel::Pose &pose, const orvandel::Matrix3d &,
                       double orientationVariance) override {
    VioCall call = vectorCall("addAbsolutePose", pose.time, pose.position);
    call.value = orientationVariance;
    record(call);
  }
  // Recorded with time 0; when throwOn is "createVisualization", basic throws before anything is
  // recorded.
  std::shared_ptr<orvandel::Visualization> createVisualization(const std::string &type) override {
    record(basic("createVisualization", 0.0));
    return options.visualization ? options.visualization(type) : nullptr;
  }

  void addLidarSample(const util::LidarSample &sample) override {
    VioCall call = basic("addLidarSample", sample.time);
    call.count = sample.points.size();
    record(call);
  }
  // tag holds the set's index; pixels are never copied here, so with emitOutputs the frame set
  // passed on has no image.
  void addTrackerFrameSet(const tracker::FrameSet &set) override {
    VioCall call = basic("addTrackerFrameSet", set.time);
    call.tag = set.index;
    call.count = set.frames.size();
    if (!set.frames.empty() && set.frames[0]->image) {
      const util::Bitmap &image = *set.frames[0]->image;
      call.width = image.getWidth();
      call.height = image.getHeight();
      call.format = image.getColorFormat();
    }
    recordFrame(call);
  }
  void setFrameSetCallback(
      const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) override {
    frameSetCallback = callback;
  }
  // The mode is kept in value, converted to double.
  void setVisualizationSettings(const api::VisualizationSettings &settings) override {
    VioCall call = basic("setVisualizationSettings", 0.0);
    call.value = settings.mode;
    record(call);
  }
  // The receiver is stored before basic runs, so with throwOn set to "connectDebugAPI" the log
  // keeps the receiver even though the call is not recorded; only the address is kept, for
  // identity checks.
  void connectDebugAPI(odometry::DebugAPI &debugApi) override {
    {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->debugReceiver = &debugApi;
    }
    record(basic("connectDebugAPI", 0.0));
  }
  // Not logged, so that the logs of whole replays stay as they were.
  void shutdown() override {
    // Throws only when throwOn names shutdown; no VioCall is made here.
    if (options.throwOn == "shutdown") throw std::runtime_error("shutdown failed");
  }

 private:
  // Null pixels or a non-positive size give an empty vector; otherwise it reads width times height
  // times bytesPerPixel bytes, the product taken in size_t, e.g. 32x24 GRAY gives 768 bytes.
  static std::vector<std::uint8_t> copy(const std::uint8_t *pixels, int width, int height,
                                        ColorFormat format) {
    if (!pixels || width <= 0 || height <= 0) return {};
    return std::vector<std::uint8_t>(pixels,
                                     pixels + std::size_t(width) * height * bytesPerPixel(format));
  }

  // throwOn is checked before anything else, so a failing call is never recorded and produces no
  // frame set or output.
  VioCall basic(const std::string &name, double t) const {
    if (name == options.throwOn) throw std::runtime_error(name + " failed");
    VioCall call;
    call.name = name;
    call.time = t;
    call.thread = std::this_thread::get_id();
    pthread_getaffinity_np(pthread_self(), sizeof(call.affinity), &call.affinity);
    return call;
  }
  VioCall vectorCall(const std::string &name, double t, const orvandel::Vector3d &v) const {
    VioCall call = basic(name, t);
    call.vector = v;
    return call;
  }
  // Shared start of every frame input; the caller fills in pixels, count and value afterwards.
  VioCall frameCall(const std::string &name, double t, int width, int height, ColorFormat format,
                    int tag) const {
    VioCall call = basic(name, t);
    call.width = width;
    call.height = height;
    call.format = format;
    call.tag = tag;
    return call;
  }
  // format holds the image format and secondFormat the depth format; the image is read at width by
  // height and the depth at its own size.
  void rgbd(const char *name, double t, int width, int height, int depthWidth, int depthHeight,
            const std::uint8_t *image, const std::uint8_t *depth, ColorFormat imageFormat,
            ColorFormat depthFormat, double depthScale, int tag) {
    VioCall call = frameCall(name, t, width, height, imageFormat, tag);
    call.secondFormat = depthFormat;
    call.value = depthScale;
    call.pixels = copy(image, width, height, imageFormat);
    call.secondPixels = copy(depth, depthWidth, depthHeight, depthFormat);
    recordFrame(call);
  }

  // Every recorded call goes through here under the log's lock, keeping the order in which calls
  // arrived.
  void record(const VioCall &call) {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->calls.push_back(call);
  }

  // The call is logged before any callback runs, so the log already holds it when the replay
  // reacts to the frame set or output.
  void recordFrame(const VioCall &call) {
    record(call);
    if (!options.emitOutputs) return;
    // The frame set has one frame, reset to the call's time and tag; it gets an image only when
    // the call copied pixels with a known format, and that image is the first pixel buffer, which
    // for depth features is the depth map.
    if (frameSetCallback) {
      auto set = std::make_shared<tracker::FrameSet>();
      set->resizeFrames(1);
      set->reset(call.time, call.tag, nullptr);
      if (!call.pixels.empty() && call.format != ColorFormat::NONE) {
        std::shared_ptr<util::Bitmap> image =
            util::Bitmap::createFilled(call.width, call.height, call.format);
        std::copy(call.pixels.begin(), call.pixels.end(), image->getData());
        set->frames[0]->image = image;
      }
      frameSetCallback(set);
    }
    // The output follows the frame set, so a test sees the frame set first for each frame.
    emit(call.time, call.tag);
  }

  // Builds an output at time t with zero position, the quaternion {0,0,0,1}, one camera-to-output
  // matrix from a pose at the origin, and one null camera; the callback is copied under the lock
  // and called outside it, so it may itself call setOutputCallback without deadlocking.
  void emit(double t, int tag) {
    if (!options.emitOutputs) return;
    auto output = std::make_shared<api::OutputRecord>();
    output->tag = tag;
    output->pose = {t, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0}};
    output->cameraToOutput = {orvandel::Pose{0, {0, 0, 0}, {0, 0, 0, 1}}.asMatrix()};
    output->cameras = {nullptr};
    std::function<void(std::shared_ptr<const orvandel::VioOutput>)> callback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex);
      callback = outputCallback;
    }
    if (callback) callback(output);
  }

  std::shared_ptr<VioLog> log;
  // Const copy of the options the builder was given; every build gets the same ones.
  const RecordingVioOptions options;
  std::mutex callbackMutex;
  std::function<void(std::shared_ptr<const orvandel::VioOutput>)> outputCallback;
  std::function<void(std::shared_ptr<const tracker::FrameSet>)> frameSetCallback;
};

// The RecordingVio's internals are the object itself; the replay destroys
// the internals first, so they are a thin forwarder.
class ForwardingInternals : public VioInternals {
 public:
  // Holds a reference, so it must not outlive the RecordingVio; each method forwards to the
  // RecordingVio method of the same name, so calls through the internals are logged like direct
  // ones.
  explicit ForwardingInternals(RecordingVio &vio) : vio(vio) {}
  void addLidarSample(const util::LidarSample &sample) override { vio.addLidarSample(sample); }
  void addTrackerFrameSet(const tracker::FrameSet &set) override { vio.addTrackerFrameSet(set); }
  void setFrameSetCallback(
      const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) override {
    vio.setFrameSetCallback(callback);
  }
  void setVisualizationSettings(const api::VisualizationSettings &settings) override {
    vio.setVisualizationSettings(settings);
  }
  void connectDebugAPI(odometry::DebugAPI &debugApi) override { vio.connectDebugAPI(debugApi); }
  void shutdown() override { vio.shutdown(); }

 private:
  RecordingVio &vio;
};

// The host's Vio builder as the replay sees it, making a RecordingVio.
class FakeVioBuilder : public VioBuilderAccess {
 public:
  // Shared with TestReplay, so a test reads whatever the replay set through the builder.
  struct Settings {
    std::string yaml;
    std::string json;
    std::string calibration;
    std::shared_ptr<CommandLineParameters> parameters;
    std::vector<double> scales;
    std::vector<int> widths;
  };

  FakeVioBuilder(std::shared_ptr<VioLog> log, RecordingVioOptions options,
                 std::shared_ptr<Settings> settings)
      : log(std::move(log)), options(std::move(options)), settings(std::move(settings)) {}

  // Each getter and setter reads or writes the shared Settings directly, so a value set by the
  // replay is what the next getter returns.
  std::string configurationYaml() const override { return settings->yaml; }
  void setConfigurationYaml(const std::string &yaml) override { settings->yaml = yaml; }
  std::string configurationJson() const override { return settings->json; }
  std::string calibrationJson() const override { return settings->calibration; }
  void setCalibrationJson(const std::string &json) override { settings->calibration = json; }
  void setParametersOverride(std::shared_ptr<CommandLineParameters> parameters) override {
    settings->parameters = std::move(parameters);
  }
  // Both lists are replaced as a whole, not merged.
  void setCameraScales(const std::vector<double> &scales, const std::vector<int> &widths) override {
    settings->scales = scales;
    settings->widths = widths;
  }
  // Each build makes a new RecordingVio writing to the same log with the same options; the
  // internals refer to that Vio. The mapper callback scope is not used.
  ReplayVio build(const MapperCallbackScope &) override {
    auto vio = std::make_unique<RecordingVio>(log, options);
    auto internals = std::make_unique<ForwardingInternals>(*vio);
    return {std::move(vio), std::move(internals)};
  }

 private:
  std::shared_ptr<VioLog> log;
  RecordingVioOptions options;
  std::shared_ptr<Settings> settings;
};

// A replay of `folder` into a RecordingVio, with the settings a host's
// builder would carry.
struct TestReplay {
  // Made before the replay, so the test can hold the log and the settings from the start.
  std::shared_ptr<VioLog> log = std::make_shared<VioLog>();
  std::shared_ptr<FakeVioBuilder::Settings> settings = std::make_shared<FakeVioBuilder::Settings>();
  std::unique_ptr<ReplayBuilderData> data;
  std::unique_ptr<InternalReplay> replay;

  // The yaml is stored before the replay is made, configure can change the builder data before the
  // replay reads it, and the builder shares this object's log and settings.
  explicit TestReplay(const std::string &folder, RecordingVioOptions options = {},
                      const std::function<void(ReplayBuilderData &)> &configure = nullptr,
                      const std::string &yaml = "") {
    settings->yaml = yaml;
    data = std::make_unique<ReplayBuilderData>(folder, orvandel::Vio::Builder(nullptr));
    if (configure) configure(*data);
    replay = createInternalReplay(*data, std::make_unique<FakeVioBuilder>(log, options, settings));
  }
};

// Binary mode writes newlines as given; an existing file is overwritten and errors are not
// reported.
inline void writeText(const std::string &path, const std::string &text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

// Makes `cameras` identical pinhole cameras with an identity imuToCamera matrix; 2 gives two
// objects joined by one comma, 0 gives an empty list.
inline std::string pinholeCalibration(int cameras) {
  std::string text = "{\"cameras\":[";
  for (int i = 0; i < cameras; ++i) {
    if (i > 0) text += ",";
    text +=
        "{\"focalLengthX\":100.0,\"focalLengthY\":100.0,"
        "\"principalPointX\":16.0,\"principalPointY\":12.0,\"model\":\"pinhole\","
        "\"imuToCamera\":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
  }
  return text + "]}";
}

// How long a test waits for a replay to get somewhere before it fails: far
// longer than a test recording takes on a machine loaded many times over, so
// that only a replay that never gets there fails, and fails by saying so
// instead of hanging the run.
constexpr std::chrono::minutes kReplayPatience{5};

// Whether `done` held within kReplayPatience, asked every millisecond.
inline bool waitUntil(const std::function<bool()> &done) {
  // After the deadline done is checked once more, so a condition that turns true during the last
  // sleep still counts as success.
  const auto deadline = std::chrono::steady_clock::now() + kReplayPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// data.jsonl from its lines (the version line first) and a calibration of
// `cameras` cameras.
inline void writeRecording(const std::string &folder, const std::vector<std::string> &lines,
                           int cameras = 2) {
  // Every line ends with a newline, the version line included; the folder must exist already,
  // since writeText does not create it.
  std::string text = "{\"version\":\"1.0.0\"}\n";
  for (const std::string &line : lines) text += line + "\n";
  writeText(folder + "/data.jsonl", text);
  writeText(folder + "/calibration.json", pinholeCalibration(cameras));
}

// entries are inserted as given; std::to_string prints six decimals, so time 0.5 becomes 0.500000.
inline std::string frameLine(double time, int number, const std::string &entries) {
  return "{\"frames\":[" + entries + "],\"number\":" + std::to_string(number) +
         ",\"time\":" + std::to_string(time) + "}";
}

// Always the same gyroscope values; only the time changes.
inline std::string gyroLine(double time) {
  return "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[0.1,0.2,0.3]},\"time\":" +
         std::to_string(time) + "}";
}

// A sample source for filter tests: hands out the given samples in order;
// restart starts again.
class SampleSource : public odometry::InputFilter {
 public:
  explicit SampleSource(std::vector<odometry::InputSample> samples) : samples(std::move(samples)) {}
  // Once the samples run out it returns false and leaves `sample` as it was, until restart
  // rewinds.
  bool next(odometry::InputSample &sample) override {
    if (position >= samples.size()) return false;
    sample = samples[position++];
    return true;
  }
  void restart() override { position = 0; }

 private:
  std::vector<odometry::InputSample> samples;
  std::size_t position = 0;
};

// Every sample a chain gives.
inline std::vector<odometry::InputSample> drain(odometry::InputFilter &chain) {
  // Pulls until next returns false, so on a chain that never ends it never returns; each pushed
  // sample is a copy of the one reused buffer.
  std::vector<odometry::InputSample> samples;
  odometry::InputSample sample;
  while (chain.next(sample)) samples.push_back(sample);
  return samples;
}

}  // namespace test
}  // namespace replay

#endif  // ORVANDEL_REPLAY_REPLAY_TEST_HELPERS_H_
