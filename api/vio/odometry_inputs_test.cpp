// What a running Vio hands to its odometry, seen by a control that logs the
// calls it receives: each input converted to the odometry's forms, the
// switches that keep inputs out, external poses checked and moved from the
// output frame to the inertial unit, and nothing after shutdown. Outputs the
// odometry makes reach the host's callback on the output thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/values/calibration.h"
#include "api/vio/builder_data.h"
#include "api/vio/vio_implementation.h"
#include "api/visualization/visualizations.h"
#include "odometry/pipeline/control.h"
#include "odometry/visual_update/debug_api.h"
#include "orvandel/output.h"
#include "testing/temporary_directory.h"
#include "tracker/camera/frame_set.h"
#include "util/lidar_sample.h"

namespace api {
namespace {

using orvandel::ColorFormat;

const char *kOdometryInputsCalibration = R"({"cameras": [
  {"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 60, "focalLengthY": 60}]})";

// Everything the control was given, in order; outlives the control.
struct Log {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<Eigen::Vector3d> vectors;
  std::vector<Eigen::Matrix3d> covariances;
  std::vector<odometry::SampleSync::PoseSample> poses;
  std::vector<std::shared_ptr<util::LidarSample>> lidar;
  std::vector<std::pair<double, int>> frameSets;  // time, index
  std::function<void(const odometry::Output &)> output;
  bool destroyed = false;

  void add(const std::string &call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
};

class LoggingControl : public odometry::Control {
 public:
  explicit LoggingControl(Log &log) : log(log) {}
  ~LoggingControl() override { log.destroyed = true; }

  void lockBiases() override { log.add("lockBiases"); }
  void conditionOnLastPose() override { log.add("conditionOnLastPose"); }
  void connectDebugAPI(odometry::DebugAPI **) override { log.add("connectDebugAPI"); }
  std::string statusString() override { return ""; }
  void reset(bool, double) override { log.add("reset"); }
  void addGyro(double t, const Eigen::Vector3d &v) override { vector("gyro", t, v); }
  void addAcc(double t, const Eigen::Vector3d &v) override { vector("acc", t, v); }
  void addGnss(double t, const Eigen::Vector3d &enu, const Eigen::Matrix3d &c) override {
    vector("gnss", t, enu);
    log.covariances.push_back(c);
  }
  void addLidar(const std::shared_ptr<util::LidarSample> &sample) override {
    log.add("lidar");
    log.lidar.push_back(sample);
  }
  void addAltitude(double t, float value) override {
    vector("altitude", t, Eigen::Vector3d(value, 0, 0));
  }
  void addVps(double t, const std::vector<orvandel::CameraRayTo3DMatch> &matches) override {
    vector("vps", t, Eigen::Vector3d(static_cast<double>(matches.size()), 0, 0));
  }
  void addPoseSample(const odometry::SampleSync::PoseSample &sample) override {
    log.add("pose");
    log.poses.push_back(sample);
  }
  void processFrontEndOutputs() override {}
  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
    log.add("frameSet");
    log.frameSets.emplace_back(frameSet->time, frameSet->index);
  }
  void addTrigger(double t, int tag) override {
    vector("trigger", t, Eigen::Vector3d(tag, 0, 0));
    // The odometry answers a trigger with an output carrying its tag.
    odometry::Output output;
    output.time = t;
    output.tag = tag;
    output.currentPose.position = Eigen::Vector3d(1, 2, 3);
    output.currentPose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    output.statusLabel = 2;
    log.output(output);
  }
  void enqueueAndWaitVisualizationHelper(
      const std::function<void(const odometry::BackEnd &)> &) override {}

 private:
  void vector(const std::string &call, double t, const Eigen::Vector3d &v) {
    log.add(call + "@" + std::to_string(t));
    log.vectors.push_back(v);
  }
  Log &log;
};

std::unique_ptr<InternalAPI> loggedVio(Log &log, DebugParameters record = DebugParameters()) {
  CommandLineParameters parameters(0, nullptr, true);
  std::istringstream calibration(kOdometryInputsCalibration);
  parseCalibration(calibration, parameters);
  record.parameters.odometry.vioThread = false;
  record.parameters.tracker.useStereo = false;  // one camera
  record.cameraScales = {1.0};
  record.odometryFactory = [&log](const odometry::Parameters &,
                                  const std::function<void(const odometry::Output &)> &output,
                                  OutputProcessor *) {
    log.output = output;
    return std::make_unique<LoggingControl>(log);
  };
  return createVioImplementation(record, nullptr, parameters.cameras);
}

TEST(OdometryInputsTest, InertialSamplesFramesAndTriggersReachTheOdometry) {
  Log log;
  std::unique_ptr<InternalAPI> vio = loggedVio(log);
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> delivered;
  vio->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.emplace_back(output->tag, std::this_thread::get_id());
  });
  vio->addGyro(1.0, {0.1, 0.2, 0.3});
  vio->addAcc(1.0, {0.0, 0.5, 9.8});
  const std::vector<std::uint8_t> image(32 * 24, 100);
  vio->addMonoFrame(1.25, 32, 24, image.data(), ColorFormat::GRAY, 4);
  vio->addTrigger(1.5, 17);
  odometry::DebugAPI receiver;
  vio->lockBiases();
  vio->conditionOnLastPose();
  vio->connectDebugAPI(receiver);
  vio->shutdown();

  EXPECT_EQ(log.calls, (std::vector<std::string>{"gyro@1.000000", "acc@1.000000", "frameSet",
                                                 "trigger@1.500000", "lockBiases",
                                                 "conditionOnLastPose", "connectDebugAPI"}));
  EXPECT_EQ(log.vectors[0], Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(log.vectors[1], Eigen::Vector3d(0.0, 0.5, 9.8));
  EXPECT_EQ(log.frameSets, (std::vector<std::pair<double, int>>{{1.25, 4}}));
  EXPECT_TRUE(log.destroyed);
  // The trigger's output was delivered before shutdown returned, on the
  // output thread.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, 17);
  EXPECT_NE(delivered[0].second, std::this_thread::get_id());
}

TEST(OdometryInputsTest, SwitchesKeepSideInputsOut) {
  const orvandel::Matrix3d covariance = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
  const std::vector<orvandel::CameraRayTo3DMatch> matches(2);
  util::LidarSample sweep;
  sweep.model = 2;
  sweep.time = 3.0;
  sweep.endTime = 3.1;
  sweep.points.resize(5);
  sweep.points[4].x = 7.0f;
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    Log log;
    DebugParameters record;
    record.parameters.odometry.useAltitude = on;
    record.parameters.odometry.useVps = on;
    record.parameters.odometry.useLidar = on;
    record.parameters.odometry.useGnss = on;
    std::unique_ptr<InternalAPI> vio = loggedVio(log, record);
    vio->addAltitude(2.0, 120.5f);
    vio->addVps(2.5, matches);
    vio->addLidarSample(sweep);
    vio->addGnss(3.5, {60.1, 24.9, 15.0}, covariance);
    vio->addGnss(4.0, {60.1, 24.9, 16.0}, covariance);
    vio->shutdown();
    if (!on) {
      EXPECT_TRUE(log.calls.empty());
      continue;
    }
    ASSERT_EQ(log.calls, (std::vector<std::string>{"altitude@2.000000", "vps@2.500000", "lidar",
                                                   "gnss@3.500000", "gnss@4.000000"}));
    EXPECT_EQ(log.vectors[0].x(), 120.5);
    EXPECT_EQ(log.vectors[1].x(), 2.0);
    // The sweep is the odometry's own copy.
    const util::LidarSample &copy = *log.lidar.at(0);
    EXPECT_NE(&copy, &sweep);
    EXPECT_EQ(copy.model, 2);
    EXPECT_EQ(copy.endTime, 3.1);
    ASSERT_EQ(copy.points.size(), 5u);
    EXPECT_EQ(copy.points[4].x, 7.0f);
    // Fixes in local east-north-up metres from the first one.
    EXPECT_LT(log.vectors[2].norm(), 1e-9);
    EXPECT_NEAR(log.vectors[3].z(), 1.0, 1e-6);
    EXPECT_EQ(log.covariances[0], Eigen::Vector3d(4, 4, 9).asDiagonal().toDenseMatrix());
  }
}

// The first fix fixes the local origin: a fix with a NaN or infinite figure
// must not become it, or every later fix would be NaN.
TEST(OdometryInputsTest, NonFiniteGnssFixesAreDropped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const orvandel::Matrix3d covariance = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
  Log log;
  DebugParameters record;
  record.parameters.odometry.useGnss = true;
  std::unique_ptr<InternalAPI> vio = loggedVio(log, record);
  vio->addGnss(1.0, {nan, 24.9, 15.0}, covariance);
  vio->addGnss(1.5, {60.1, inf, 15.0}, covariance);
  vio->addGnss(nan, {60.1, 24.9, 15.0}, covariance);
  vio->addGnss(3.5, {60.1, 24.9, 15.0}, covariance);
  vio->addGnss(4.0, {60.1, 24.9, 16.0}, covariance);
  vio->shutdown();
  ASSERT_EQ(log.calls, (std::vector<std::string>{"gnss@3.500000", "gnss@4.000000"}));
  EXPECT_LT(log.vectors[0].norm(), 1e-9);
  EXPECT_NEAR(log.vectors[1].z(), 1.0, 1e-6);
}

TEST(OdometryInputsTest, ExternalPoses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const orvandel::Matrix3d covariance = {{{0.5, 0, 0}, {0, 0.5, 0}, {0, 0, 0.5}}};
  const struct {
    const char *name;
    orvandel::Quaternion orientation;
    bool useExternalPoses;
    double outputOffsetX;  // imuToOutput translation
    bool used;
    Eigen::Vector3d position;
  } cases[] = {
      {"nearly unit", {0, 0, 0, 1.0005}, true, 0.0, true, {0, 0, 0}},
      {"not unit", {0, 0, 0, 1.002}, true, 0.0, false, {}},
      {"not finite", {nan, 0, 0, 1}, true, 0.0, false, {}},
      {"switched off", {0, 0, 0, 1}, false, 0.0, false, {}},
      // A pose of the output frame becomes one of the inertial unit.
      {"output frame", {0, 0, 0, 1}, true, 0.1, true, {0.1, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    DebugParameters record;
    record.parameters.odometry.useExternalPoses = c.useExternalPoses;
    record.parameters.imuToOutput(0, 3) = c.outputOffsetX;
    std::unique_ptr<InternalAPI> vio = loggedVio(log, record);
    vio->addAbsolutePose({6.0, {0, 0, 0}, c.orientation}, covariance, 0.02);
    vio->shutdown();
    ASSERT_EQ(log.poses.size(), c.used ? 1u : 0u);
    if (!c.used) continue;
    const odometry::SampleSync::PoseSample &pose = log.poses[0];
    EXPECT_EQ(pose.time, 6.0);
    EXPECT_NEAR((pose.position - c.position).norm(), 0.0, 1e-12);
    // Scalar part first, as given: inertial unit to world.
    EXPECT_NEAR(pose.orientation[0], c.orientation.w, 1e-12);
    EXPECT_EQ(pose.positionCovariance, Eigen::Matrix3d::Identity() * 0.5);
    EXPECT_EQ(pose.orientationVariance, 0.02);
  }
}

// After shutdown the odometry is gone and every input does nothing.
TEST(OdometryInputsTest, NothingReachesTheOdometryAfterShutdown) {
  Log log;
  std::unique_ptr<InternalAPI> vio = loggedVio(log);
  vio->addGyro(1.0, {0, 0, 0});
  vio->shutdown();
  ASSERT_TRUE(log.destroyed);
  log.calls.clear();
  vio->addGyro(2.0, {0, 0, 0});
  vio->addAcc(2.0, {0, 0, 0});
  vio->addTrigger(2.0, 1);
  vio->addGnss(2.0, {60, 25, 0}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
  vio->addAbsolutePose({2.0, {0, 0, 0}, {0, 0, 0, 1}}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 0.1);
  const std::vector<std::uint8_t> image(32 * 24, 100);
  vio->addMonoFrame(2.0, 32, 24, image.data(), ColorFormat::GRAY, 0);
  vio->lockBiases();
  odometry::DebugAPI receiver;
  vio->connectDebugAPI(receiver);
  Eigen::MatrixXd covariance;
  int firstPoint = 0;
  EXPECT_FALSE(dynamic_cast<VisualizationOwner &>(*vio).filterCovariance(covariance, firstPoint));
  EXPECT_TRUE(log.calls.empty());
}

// Auto exposure holds frames back only while a host applies its requests:
// without a callback a dark scene would never brighten and no frame would
// reach the odometry.
TEST(OdometryInputsTest, AutoExposureWithoutCallbackHoldsNoFrameBack) {
  const std::vector<std::uint8_t> dark(32 * 24, 4);
  for (bool callback : {true, false}) {
    SCOPED_TRACE(callback ? "with callback" : "without callback");
    Log log;
    DebugParameters record;
    record.parameters.odometry.aeEnabled = true;
    if (callback) record.autoExposureCallback = [](const orvandel::AutoExposureOutput &) {};
    std::unique_ptr<InternalAPI> vio = loggedVio(log, record);
    for (int i = 0; i < 10; ++i) {
      vio->addMonoFrame(0.2 * i, 32, 24, dark.data(), ColorFormat::GRAY, i);
    }
    vio->shutdown();
    EXPECT_EQ(log.frameSets.size(), callback ? 0u : 10u);
  }
}

// A recording that cannot be written says so once, through the next input
// (which itself was taken); the session goes on.
TEST(OdometryInputsTest, ARecordingFailureIsThrownOnceByTheNextInput) {
  testing_support::TemporaryDirectory folder;
  ASSERT_EQ(symlink("/dev/full", folder.file("data.jsonl").c_str()), 0);
  Log log;
  DebugParameters record;
  record.recordingFolder = folder.path();
  record.parameters.odometry.recordRawFrames = true;
  testing::internal::CaptureStderr();
  std::unique_ptr<InternalAPI> vio = loggedVio(log, record);
  try {
    vio->addGyro(1.0, {0, 0, 0});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(std::string(error.what()),
              "Recording: " + folder.path() +
                  "/data.jsonl could not be written (No space left on device); no further line is "
                  "recorded.");
  }
  EXPECT_NO_THROW(vio->addGyro(2.0, {0, 0, 0}));
  EXPECT_NO_THROW(vio->addAcc(2.0, {0, 0, 0}));
  vio.reset();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"gyro@1.000000", "gyro@2.000000", "acc@2.000000"}));
}

// The image library's thread count belongs to the host's process: sessions
// lower it while they run and give the host's count back when the last goes.
TEST(OdometryInputsTest, TheImageLibraryThreadCountIsGivenBack) {
  const int hostCount = cv::getNumThreads();
  cv::setNumThreads(6);
  {
    Log first, second;
    std::unique_ptr<InternalAPI> a = loggedVio(first);
    EXPECT_EQ(cv::getNumThreads(), 2);
    std::unique_ptr<InternalAPI> b = loggedVio(second);
    a.reset();
    EXPECT_EQ(cv::getNumThreads(), 2);  // one session still runs
  }
  EXPECT_EQ(cv::getNumThreads(), 6);
  cv::setNumThreads(hostCount);
}

}  // namespace
}  // namespace api
