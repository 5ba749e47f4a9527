#include "api/vio/vio_implementation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/frames/frame_set_assembler.h"
#include "api/output/output_converter.h"
#include "api/output/output_processor_impl.h"
#include "api/values/calibration.h"
#include "api/values/conversions.h"
#include "api/vio/frame_inputs.h"
#include "api/visualization/visualization_helper.h"
#include "api/visualization/visualizations.h"
#include "odometry/pipeline/control.h"
#include "odometry/pipeline/output.h"
#include "recorder/recorder.h"
#include "slam/engine/slam_handler.h"
#include "tracker/camera/frame_set.h"
#include "util/allocator.h"
#include "util/auto_exposure.h"
#include "util/error_text.h"
#include "util/gnss_converter.h"
#include "util/lidar_sample.h"

namespace api {
namespace {

using orvandel::ColorFormat;

util::AutoExposureParameters autoExposureParameters(const odometry::OdometryParameters &o) {
  util::AutoExposureParameters p;
  p.aeTargetBrightness = o.aeTargetBrightness;
  p.aeDeadBand = o.aeDeadBand;
  p.aeIntegralTime = o.aeIntegralTime;
  p.aeMinInterval = o.aeMinInterval;
  p.aeStride = o.aeStride;
  p.aeBorder = o.aeBorder;
  p.aeDampingFactor = o.aeDampingFactor;
  p.aeMinExposure = o.aeMinExposure;
  p.aeMaxExposure = o.aeMaxExposure;
  p.aeMinIso = o.aeMinIso;
  p.aeMaxIso = o.aeMaxIso;
  return p;
}

// Queue capacities are unsigned keys; a value no int holds is as unusable
// as 0 and is refused the same way by the output processor.
int capacity(std::uint32_t value) {
  return value > static_cast<std::uint32_t>(std::numeric_limits<int>::max())
             ? 0
             : static_cast<int>(value);
}

// The mapping hand-over the odometry makes when `useSlam` is set.
odometry::SlamHandlerFactory mappingHandOver() {
  return [](odometry::SessionResources &resources,
            odometry::CoordinateTransformer &coordinateTransformer,
            odometry::PointCloudHandler &pointCloudHandler) {
    return slam::createSlamHandler(resources, coordinateTransformer, pointCloudHandler);
  };
}

// The image library's worker threads at most while sessions run.
constexpr int kImageLibraryThreads = 2;

// The image library's thread count is one setting of the whole process: the
// sessions lower it while any of them runs and give the host's own count back
// when the last one goes, unless the host changed it meanwhile.
class ImageLibraryThreads {
 public:
  ImageLibraryThreads() {
    std::lock_guard<std::mutex> lock(mutex());
    State &s = state();
    if (s.sessions++ == 0) {
      s.hostCount = cv::getNumThreads();
      s.setCount = std::min(kImageLibraryThreads, s.hostCount);
      cv::setNumThreads(s.setCount);
    }
  }

  ~ImageLibraryThreads() {
    std::lock_guard<std::mutex> lock(mutex());
    State &s = state();
    if (--s.sessions == 0 && cv::getNumThreads() == s.setCount) cv::setNumThreads(s.hostCount);
  }

  ImageLibraryThreads(const ImageLibraryThreads &) = delete;
  ImageLibraryThreads &operator=(const ImageLibraryThreads &) = delete;

 private:
  struct State {
    int sessions = 0;
    int hostCount = 0;
    int setCount = 0;
  };
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static State &state() {
    static State s;
    return s;
  }
};

class VioImplementation : public InternalAPI, public VisualizationOwner {
 public:
  VioImplementation(const DebugParameters &construction,
                    std::unique_ptr<orvandel::Frontend> frontend,
                    const std::vector<CameraCalibration> &cameras)
      : record(construction),
        // May average the time shifts and move the output frame.
        calibration(Calibration::create(cameras, record.cameraScales, record.parameters)),
        gnssConverter(util::GnssConverter::create()) {
    const odometry::OdometryParameters &o = record.parameters.odometry;
    if (o.aeEnabled || record.autoExposureCallback) {
      autoExposure =
          util::AutoExposure::create(autoExposureParameters(o), record.autoExposureCallback);
    }
    processor =
        createOutputProcessor(capacity(o.vioOutputQueueSize), capacity(o.mapperOutputQueueSize),
                              o.dropOutputsWhenFull, o.separateOutputThreads);
    converter = OutputConverter::create(
        record.parameters, *gnssConverter,
        [this](MatrixList &matrices, CameraList &list) {
          assembler->copyOutputCameras(matrices, list);
        },
        *processor);
    assembler = FrameSetAssembler::create(
        record.parameters, *calibration,
        [this](const std::shared_ptr<tracker::FrameSet> &frameSet) { toOdometry(frameSet); },
        std::move(frontend));
    FrameInputs::Setup setup{record.parameters, record.visualizationSettings, *calibration,
                             *assembler};
    setup.autoExposure = autoExposure.get();
    setup.exposureControlled = static_cast<bool>(record.autoExposureCallback);
    setup.recordingOnly = record.recordingOnly;
    setup.keepColorFrames = record.keepColorFrames;
    frames = FrameInputs::create(setup);
    if (!record.recordingOnly) {
      // Throws std::invalid_argument for settings the odometry cannot run
      // with, before any recording is opened.
      const auto toHost = [this](const odometry::Output &output) { converter->convert(output); };
      control = record.odometryFactory
                    ? record.odometryFactory(record.parameters, toHost, processor.get())
                    : odometry::Control::create(record.parameters, toHost, processor.get(),
                                                mappingHandOver());
      // The image library's own workers compete with the odometry for the
      // cores; keep at most a few of them while the session runs.
      imageLibraryThreads = std::make_unique<ImageLibraryThreads>();
    }
    if (!record.recordingFolder.empty()) {
      recorder = recorder::Recorder::create(record.recordingFolder, record.parameters);
      recorder::Recorder *r = recorder.get();
      converter->setRecorder([r](const std::shared_ptr<const orvandel::VioOutput> &output) {
        r->recordVioOutput(output);
      });
      frames->setRecorder(r);
    }
    processor->setMapperOutputCallback(record.mapperCallback);
  }

  ~VioImplementation() override {
    // A file the session could not write as it ended was printed as a
    // warning where it failed, and an exception of a host callback that the
    // host never received is printed when the delivery goes: a destructor
    // has nobody to tell.
    stop();
    // Only now the recording closes: what the odometry produced while it
    // stopped has been recorded.
    frames->setRecorder(nullptr);
    converter->setRecorder(nullptr);
    recorder.reset();
    imageLibraryThreads.reset();
  }

  void setOutputCallback(
      const std::function<void(std::shared_ptr<const orvandel::VioOutput>)> &callback) override {
    processor->setVioCallback(callback);
  }

  void addAcc(double t, const orvandel::Vector3d &acceleration) override {
    input([&] {
      if (recorder) recorder->recordAcc(t, acceleration);
      if (!control) return;
      control->addAcc(t, fromVector3d(acceleration));
      control->processFrontEndOutputs();
    });
  }

  void addGyro(double t, const orvandel::Vector3d &angularVelocity) override {
    input([&] {
      if (recorder) recorder->recordGyro(t, angularVelocity);
      if (!control) return;
      control->addGyro(t, fromVector3d(angularVelocity));
      control->processFrontEndOutputs();
    });
  }

  void addAltitude(double t, float altitude) override {
    input([&] {
      if (recorder) recorder->recordAltitude(t, altitude);
      if (control && record.parameters.odometry.useAltitude) control->addAltitude(t, altitude);
    });
  }

  void addGnss(double t, const orvandel::WgsCoordinates &coordinates,
               const orvandel::Matrix3d &covariance) override {
    input([&] {
      const double accuracy = horizontalAccuracyFromCovariance(covariance);
      if (recorder) recorder->recordGnss(t, coordinates, covariance, accuracy);
      if (record.recordingOnly) return;
      // A fix with a NaN or infinite figure is dropped: as the first fix it
      // would make the local origin, and so every later fix, NaN.
      if (!std::isfinite(t) || !std::isfinite(coordinates.latitude) ||
          !std::isfinite(coordinates.longitude) || !std::isfinite(coordinates.altitude)) {
        return;
      }
      // Every fix is converted (the first one fixes the local origin), also
      // when GNSS is not fused.
      const orvandel::Vector3d enu = gnssConverter->toEnu(coordinates, accuracy, -1.0);
      if (control && record.parameters.odometry.useGnss) {
        control->addGnss(t, fromVector3d(enu), matrix3FromArray(covariance));
      }
    });
  }

  void addVps(double t, const std::vector<orvandel::CameraRayTo3DMatch> &matches) override {
    input([&] {
      if (recorder) recorder->recordVps(t, matches);
      if (control && record.parameters.odometry.useVps) control->addVps(t, matches);
    });
  }

  void addMonoFeatures(double t, int width, int height, const orvandel::MonocularFeature *features,
                       std::size_t count, int tag) override {
    input([&] { frames->addMonoFeatures(t, width, height, features, count, tag); });
  }

  void addMonoFrame(double t, int width, int height, const std::uint8_t *pixels,
                    ColorFormat colorFormat, int tag) override {
    input([&] {
      frames->addMonoFrame(t, CameraParameters(), width, height, pixels, colorFormat, tag);
    });
  }

  void addStereoFeaturesWithFrames(double t, int width, int height,
                                   const orvandel::StereoFeature *features, std::size_t count,
                                   const std::uint8_t *firstPixels,
                                   const std::uint8_t *secondPixels, ColorFormat colorFormat,
                                   int tag) override {
    input([&] {
      frames->addStereoFeatures(t, width, height, features, count, firstPixels, secondPixels,
                                colorFormat, tag);
    });
  }

  void addStereoFeatures(double t, int width, int height, const orvandel::StereoFeature *features,
                         std::size_t count, int tag) override {
    input([&] {
      frames->addStereoFeatures(t, width, height, features, count, nullptr, nullptr,
                                ColorFormat::NONE, tag);
    });
  }

  void addStereoFrames(double t, int width, int height, const std::uint8_t *firstPixels,
                       const std::uint8_t *secondPixels, ColorFormat colorFormat,
                       int tag) override {
    input([&] {
      frames->addStereoFrames(t, width, height, firstPixels, secondPixels, colorFormat, tag);
    });
  }

  void addDepthFeatures(double t, int width, int height, const orvandel::MonocularFeature *features,
                        std::size_t count, const std::uint8_t *depthPixels, ColorFormat depthFormat,
                        const std::uint8_t *image, const std::uint8_t *secondImage,
                        ColorFormat imageFormat, double depthScale, int tag) override {
    input([&] {
      frames->addDepthFeatures(t, width, height, features, count, depthPixels, depthFormat, image,
                               secondImage, imageFormat, depthScale, tag);
    });
  }

  void addUnalignedDepthFeatures(double t, int width, int height,
                                 const orvandel::MonocularFeature *features, std::size_t count,
                                 int depthWidth, int depthHeight, const std::uint8_t *depthPixels,
                                 ColorFormat depthFormat, double depthScale,
                                 const std::uint8_t *image, ColorFormat imageFormat,
                                 int tag) override {
    input([&] {
      frames->addUnalignedDepthFeatures(t, width, height, features, count, depthWidth, depthHeight,
                                        depthPixels, depthFormat, depthScale, image, imageFormat,
                                        tag);
    });
  }

  void addAlignedRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
                           const std::uint8_t *image, const std::uint8_t *depthPixels,
                           ColorFormat imageFormat, ColorFormat depthFormat, double depthScale,
                           int tag) override {
    input([&] {
      frames->addRGBDFrame(t, width, height, depthWidth, depthHeight, image, depthPixels,
                           imageFormat, depthFormat, depthScale, true, tag);
    });
  }

  void addRGBDFrame(double t, int width, int height, const std::uint8_t *image,
                    const std::uint8_t *depthPixels, ColorFormat imageFormat,
                    ColorFormat depthFormat, double depthScale, int tag) override {
    input([&] {
      frames->addRGBDFrame(t, width, height, width, height, image, depthPixels, imageFormat,
                           depthFormat, depthScale, true, tag);
    });
  }

  void addUnalignedRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
                             const std::uint8_t *image, const std::uint8_t *depthPixels,
                             ColorFormat imageFormat, ColorFormat depthFormat, double depthScale,
                             int tag) override {
    input([&] {
      frames->addRGBDFrame(t, width, height, depthWidth, depthHeight, image, depthPixels,
                           imageFormat, depthFormat, depthScale, false, tag);
    });
  }

  void addFrameSet(const orvandel::InputFrameSet *frameSet) override {
    input([&] { frames->addFrameSet(frameSet); });
  }

  void addTrigger(double t, int tag) override {
    input([&] {
      if (recorder) recorder->recordJson({{"time", t}, {"trigger", {{"tag", tag}}}});
      if (!control) return;
      // The odometry answers with one extra output at t carrying the tag.
      control->addTrigger(t, tag);
      control->processFrontEndOutputs();
    });
  }

  void addAbsolutePose(const orvandel::Pose &pose, const orvandel::Matrix3d &positionCovariance,
                       double orientationVariance) override {
    input([&] {
      // Recorded also when it is then ignored.
      if (recorder) recorder->recordExternalPose(pose, positionCovariance, orientationVariance);
      if (!control || !record.parameters.odometry.useExternalPoses) return;
      const orvandel::Quaternion &q = pose.orientation;
      const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
      // Without a unit orientation the pose has no usable heading.
      if (!std::isfinite(norm) || std::abs(norm - 1.0) >= 1e-3) return;
      orvandel::Pose imuPose = pose;
      const Eigen::Matrix4d &imuToOutput = record.parameters.imuToOutput;
      if (imuToOutput != Eigen::Matrix4d::Identity()) {
        // A pose given for the output frame becomes one of the inertial unit.
        imuPose = orvandel::Pose::fromMatrix(
            pose.time, matrix4ToArray(matrix4FromArray(pose.asMatrix()) * imuToOutput));
      }
      odometry::SampleSync::PoseSample sample;
      sample.time = imuPose.time;
      sample.position = fromVector3d(imuPose.position);
      // The odometry takes it as given: inertial unit to world.
      sample.orientation = quaternionFromPublic(imuPose.orientation);
      sample.positionCovariance = matrix3FromArray(positionCovariance);
      sample.orientationVariance = orientationVariance;
      control->addPoseSample(sample);
    });
  }

  std::shared_ptr<orvandel::Visualization> createVisualization(const std::string &type) override {
    return api::createVisualization(type, *this);
  }

  void recordFrames(double t, double t2, const CameraParameters *first,
                    const CameraParameters *second, ColorFormat colorFormat,
                    const util::Bitmap *firstImage, const util::Bitmap *secondImage) override {
    (void)t2;  // not recorded
    input([&] { frames->recordFrames(t, first, second, colorFormat, firstImage, secondImage); });
  }

  void recordFramesWithFocalLengths(double t, double t2, double firstFocalLength,
                                    double secondFocalLength, ColorFormat colorFormat,
                                    const util::Bitmap *firstImage,
                                    const util::Bitmap *secondImage) override {
    const CameraParameters first{firstFocalLength, firstFocalLength, -1.0, -1.0};
    const CameraParameters second{secondFocalLength, secondFocalLength, -1.0, -1.0};
    recordFrames(t, t2, &first, &second, colorFormat, firstImage, secondImage);
  }

  void addLidarSample(const util::LidarSample &sample) override {
    // Lidar sweeps are never recorded.
    input([&] {
      if (!control || !record.parameters.odometry.useLidar) return;
      std::shared_ptr<util::LidarSample> copy = lidarPool.acquire();
      copy->model = sample.model;
      copy->time = sample.time;
      copy->endTime = sample.endTime;
      copy->points = sample.points;
      control->addLidar(copy);
    });
  }

  void addMonoFrameWithCameraParameters(double t, const CameraParameters &cameraParameters,
                                        int width, int height, const std::uint8_t *pixels,
                                        ColorFormat colorFormat, int tag) override {
    input([&] {
      frames->addMonoFrame(t, cameraParameters, width, height, pixels, colorFormat, tag);
    });
  }

  void addTrackerFrameSet(const tracker::FrameSet &frameSet) override {
    input([&] { frames->addTrackerFrameSet(frameSet); });
  }

  void shutdown() override {
    if (!stop()) return;
    // The outputs and the final map have been delivered: a host callback
    // that threw on one of them has left its exception by now. Alone it is
    // thrown as it was; with files not saved, one std::runtime_error names
    // both, the callback's exception nested in it.
    const std::exception_ptr error = processor->takeCallbackError();
    const std::string failures = processor->takeShutdownFailures();
    if (error && !failures.empty()) {
      std::rethrow_exception(util::withFollowingErrors(error, failures));
    }
    if (error) std::rethrow_exception(error);
    if (!failures.empty()) throw std::runtime_error(failures);
  }

  void lockBiases() override {
    input([&] {
      if (control) control->lockBiases();
    });
  }

  void conditionOnLastPose() override {
    input([&] {
      if (control) control->conditionOnLastPose();
    });
  }

  void connectDebugAPI(odometry::DebugAPI &receiver) override {
    input([&] {
      if (!control) return;
      debugApi = &receiver;
      // The odometry keeps reading the slot, also after a reset.
      control->connectDebugAPI(&debugApi);
    });
  }

  void setFrameSetCallback(
      const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) override {
    if (!callback) {
      assembler->setObserver(nullptr);
      return;
    }
    assembler->setObserver([callback](const std::shared_ptr<const tracker::FrameSet> &frameSet) {
      callback(frameSet);
    });
  }

  void visualizeCovariance(cv::Mat &target, bool correlation) override {
    api::visualizeCovariance(target, correlation, *this);
  }

  util::GnssConverter &getGnssConverter() override { return *gnssConverter; }

  void setVisualizationSettings(const VisualizationSettings &settings) override {
    record.visualizationSettings = settings;
  }

  void recordJsonString(const std::string &json) override {
    input([&] {
      if (recorder) recorder->recordJsonString(json);
    });
  }

  void recordJson(const nlohmann::json &json) override {
    input([&] {
      if (recorder) recorder->recordJson(json);
    });
  }

  api_visualization_helpers::VisualizationHelper &getVisualizationHelper() override {
    return frames->visualizationHelper();
  }

  const odometry::Parameters &getParameters() const override { return record.parameters; }

  void enableFrameVisualization() override { frames->enableVisualization(); }

  bool filterCovariance(Eigen::MatrixXd &covariance, int &firstPoint) override {
    std::shared_lock<std::shared_mutex> lock(stateMutex);
    // A session that only records, or one shut down, has no filter.
    if (stopped || !control) return false;
    control->enqueueAndWaitVisualizationHelper([&](const odometry::BackEnd &backEnd) {
      covariance = backEnd.covariance();
      firstPoint = backEnd.pointBlockStart();
    });
    return true;
  }

 private:
  // False when the session had stopped already.
  bool stop() {
    {
      std::unique_lock<std::shared_mutex> lock(stateMutex);
      if (stopped) return false;
      // Inputs still running have finished; later ones do nothing.
      stopped = true;
    }
    // Outputs from here on are dropped; those queued are still delivered.
    converter->releasePool();
    // Stops the odometry's threads; what it still produces is dropped.
    control.reset();
    processor->flush();
    frames->release();
    return true;
  }

  // Runs an input unless the session has shut down. Inputs may run on
  // several threads at once; shutdown waits for those running.
  template <class Input>
  void input(const Input &run) {
    std::shared_lock<std::shared_mutex> lock(stateMutex);
    if (stopped) return;
    run();
    reportRecordingFailure();
    reportCallbackError();
  }

  // A host callback that threw on a delivery thread has stopped the
  // delivery; its exception reaches the host once, through the first input
  // after it (the input itself was taken).
  void reportCallbackError() {
    if (const std::exception_ptr error = processor->takeCallbackError()) {
      std::rethrow_exception(error);
    }
  }

  // A recording that lost data says so once, through the first input after
  // the loss (the input itself was taken); the session goes on.
  void reportRecordingFailure() {
    if (!recorder || recordingFailureReported.load(std::memory_order_relaxed)) return;
    const std::string failure = recorder->failure();
    if (failure.empty() || recordingFailureReported.exchange(true)) return;
    throw std::runtime_error(failure);
  }

  // Frame inputs run inside input(), so the control is there unless the
  // session only records (and then no frame set is made).
  void toOdometry(const std::shared_ptr<tracker::FrameSet> &frameSet) {
    if (!control) return;
    control->addFrameSet(frameSet);
    control->processFrontEndOutputs();
  }

  // Members are destroyed in reverse order: each after everything that
  // refers to it.
  DebugParameters record;
  std::unique_ptr<Calibration> calibration;
  std::unique_ptr<util::GnssConverter> gnssConverter;
  std::unique_ptr<util::AutoExposure> autoExposure;
  std::unique_ptr<OutputDelivery> processor;
  std::unique_ptr<OutputConverter> converter;
  std::unique_ptr<FrameSetAssembler> assembler;
  std::unique_ptr<FrameInputs> frames;
  util::Allocator<util::LidarSample> lidarPool{"LidarSample"};
  odometry::DebugAPI *debugApi = nullptr;
  // Absent when the session only records, and after shutdown.
  std::unique_ptr<odometry::Control> control;
  std::unique_ptr<recorder::Recorder> recorder;
  std::atomic<bool> recordingFailureReported{false};
  std::unique_ptr<ImageLibraryThreads> imageLibraryThreads;
  std::shared_mutex stateMutex;
  bool stopped = false;
};

}  // namespace

std::unique_ptr<InternalAPI> createVioImplementation(
    const DebugParameters &record, std::unique_ptr<orvandel::Frontend> frontend,
    const std::vector<CameraCalibration> &cameras) {
  return std::make_unique<VioImplementation>(record, std::move(frontend), cameras);
}

}  // namespace api
