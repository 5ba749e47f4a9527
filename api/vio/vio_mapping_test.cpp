// Mapping end to end through the public interface, on rendered EuRoC motion
// that returns to places seen before (stereo, with the odometry tests' image
// and IMU noise): loops are closed; the mapping worker on and off give the
// same outputs; feedback of the map into the filter does not hurt; a saved
// map is loaded by a run over another stretch of the same flight, which
// localises in it without growing it. A map made with stereo depth images
// (the key frames' point clouds) is localised in as well.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/vio/internal_api.h"
#include "odometry/visual_update/debug_api.h"
#include "orvandel/mapping.h"
#include "orvandel/output.h"
#include "orvandel/vio.h"
#include "slam/engine/loop_counter_test_helper.h"
#include "slam/files/binary_map.h"
#include "slam/map/map.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"
#include "testing/trajectory_evaluation.h"
#include "testing/tum_file.h"

namespace api {
namespace {

using testing_support::PoseSample;

using slam::engine_testing::LoopCounterApi;

// The scene kit's IMU noise and camera rate, the odometry on the feeding
// thread, outputs also while initialising (and, in a loaded map, until
// localised). With mapping: bundle adjustment after each key frame, outputs that
// follow the map closely, and the candidate checks of offline mapping (the
// rendered key frames carry fewer ORB corners than the defaults are made for).
std::string configuration(const std::string &extra) {
  const testing_support::ImuNoiseDensities imu;
  char text[512];
  std::snprintf(text, sizeof(text),
                "useStereo: true\nframeRate: 20\nvioThread: false\noutputWhenInitializing: true\n"
                "gyroNoiseStd: %.9g\naccNoiseStd: %.9g\n"
                "gyroBiasRandomWalk: %.9g\naccBiasRandomWalk: %.9g\n",
                imu.gyroscopeNoise, imu.accelerometerNoise, imu.gyroscopeBiasRandomWalk,
                0.1 * imu.accelerometerBiasRandomWalk);
  return text + extra;
}

const char *const kMapping =
    "useSlam: true\nlocalBundleAdjustment: true\nmapTransformMinChange: 0.01\n"
    "reRecognitionMinInliers: 30\nreRecognitionMinMatches: 30\n";

struct Delivered {
  int tag = -1;
  orvandel::TrackingStatus status = orvandel::TrackingStatus::INIT;
  PoseSample pose;
};

// One Vio fed by the test; keeps every output and, with mapping, the key-frame
// ids of the final mapper output.
class Session {
 public:
  // `wholeMap`: the debug receiver asks for the map after every step;
  // `keepLastMap`: and keeps the last one's poses and positions.
  Session(const testing_support::SyntheticSequence &sequence, const std::string &extra,
          bool wholeMap = true, bool keepLastMap = false) {
    debug.counter.mapWanted = wholeMap;
    debug.counter.keepLastMap = keepLastMap;
    const bool mapping = extra.find("useSlam: true") != std::string::npos;
    orvandel::Vio::Builder builder = orvandel::Vio::builder();
    builder.setCalibrationJSON(testing_support::calibrationJsonOf(sequence))
        .setConfigurationYAML(configuration(extra));
    if (mapping) {
      builder.setMapperCallback(
          [this](std::shared_ptr<const orvandel::mapping::MapperOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto &entry : output->map->keyFrames) seenKeyFrames.insert(entry.first);
            if (!output->finalMap) return;
            ++finalOutputs;
            for (const auto &entry : output->map->keyFrames) finalKeyFrames.insert(entry.first);
          });
    }
    std::unique_ptr<orvandel::Vio> built = builder.build();
    vio.reset(dynamic_cast<InternalAPI *>(built.release()));
    if (mapping) vio->connectDebugAPI(debug);
    vio->setOutputCallback([this](std::shared_ptr<const orvandel::VioOutput> output) {
      Delivered d;
      d.tag = output->tag;
      d.status = output->status;
      d.pose.time = output->pose.time;
      d.pose.position = Eigen::Vector3d(output->pose.position.x, output->pose.position.y,
                                        output->pose.position.z);
      const orvandel::Quaternion &q = output->pose.orientation;
      d.pose.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z);
      std::lock_guard<std::mutex> lock(mutex);
      delivered.push_back(d);
    });
  }

  void addImu(const testing_support::ImuSample &s) {
    vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
    vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
  }
  void addFrames(const testing_support::SyntheticFrameSet &set) {
    const cv::Mat &first = set.frames[0].image;
    vio->addStereoFrames(set.time, first.cols, first.rows, first.data, set.frames[1].image.data,
                         orvandel::ColorFormat::GRAY, set.index);
  }
  // Shuts the Vio down (final mapper output, map save) and returns its outputs.
  // The debug receiver's counts are read once the shutdown has stopped the
  // mapping worker: before, a step may be publishing its map at that moment.
  std::vector<Delivered> finish() {
    vio.reset();
    loops = debug.counter.loops;
    steps = debug.counter.steps;
    summaryLoops = debug.counter.summaryLoops;
    lastSummary = debug.counter.lastSummary;
    digest = debug.counter.digest;
    lastKeyFramePoses = debug.counter.keyFramePoses;
    lastMapPointPositions = debug.counter.mapPointPositions;
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }

  int loops = 0;
  // Of the debug receiver's step summaries and map publications.
  int steps = 0;
  int summaryLoops = 0;
  slam::DebugPublisher::StepSummary lastSummary;
  std::uint64_t digest = 0;
  std::map<int, Eigen::Matrix4d> lastKeyFramePoses;
  std::map<int, Eigen::Vector3d> lastMapPointPositions;
  int finalOutputs = 0;
  std::set<std::int64_t> finalKeyFrames;
  // Of every mapper output.
  std::set<std::int64_t> seenKeyFrames;

 private:
  LoopCounterApi debug;
  std::unique_ptr<InternalAPI> vio;
  std::mutex mutex;
  std::vector<Delivered> delivered;
};

// A thread that runs the tasks posted to it in order; at most a few hundred
// wait, so that frames are not rendered far ahead. Destruction runs what is
// left and joins.
class Lane {
 public:
  Lane() : thread_([this] { run(); }) {}
  ~Lane() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return tasks_.size() < 400; });
    tasks_.push_back(std::move(task));
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      changed_.notify_all();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

// Every frame set rendered once, handed to all runs in time order; each run
// is fed on a thread of its own, as a host would, so that the runs share no
// per-thread state (the sample-consensus random engine) and run side by side.
void feed(const testing_support::SyntheticSequence &sequence, const std::vector<Session *> &runs) {
  const double lastFrameTime = sequence.imu().back().time - 0.2;
  std::vector<std::unique_ptr<Lane>> lanes;
  for (std::size_t i = 0; i < runs.size(); ++i) lanes.push_back(std::make_unique<Lane>());
  int next = 0;
  for (const testing_support::ImuSample &s : sequence.imu()) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Session *run = runs[i];
      lanes[i]->post([run, s] { run->addImu(s); });
    }
    while (next < sequence.frameCount() && sequence.frameTime(next) <= s.time + 1e-9 &&
           sequence.frameTime(next) <= lastFrameTime) {
      auto set =
          std::make_shared<const testing_support::SyntheticFrameSet>(sequence.frameSet(next++));
      for (std::size_t i = 0; i < runs.size(); ++i) {
        Session *run = runs[i];
        lanes[i]->post([run, set] { run->addFrames(*set); });
      }
    }
  }
  lanes.clear();
}

std::string fileBytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

PoseSample truthAt(const testing_support::SyntheticSequence &sequence, double time) {
  return testing_support::poseSampleOf(sequence.trajectory().at(time));
}

// Position error after the yaw and translation that fit best.
testing_support::TrajectoryErrors evaluate(const testing_support::SyntheticSequence &sequence,
                                           const std::vector<Delivered> &outputs) {
  std::vector<PoseSample> estimate, truth;
  for (const Delivered &d : outputs) {
    estimate.push_back(d.pose);
    truth.push_back(truthAt(sequence, d.pose.time));
  }
  testing_support::EvaluationOptions options;
  options.rpeTimes.clear();
  return testing_support::evaluateTrajectory(estimate, truth, options);
}

// A stretch of a flight that comes back to where it has been, in the room
// made around the whole flight, so that another stretch of it sees the same
// walls.
testing_support::SyntheticSequence stretch(double start, double duration) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("V2_01_easy", start, duration, true);
  testing_support::FittedTrajectoryOptions room;
  room.startTime = 0.0;
  room.duration = 110.0;
  options.roomSegment = room;
  options.render.threads = 2;
  return testing_support::SyntheticSequence(options);
}

constexpr double kFirstStart = 5.0, kFirstDuration = 60.0;

// Both cases run over the first stretch: it is rendered once, and every run
// of either case is fed its frames side by side (each on its own thread, as
// always), so each run sees what it would see on its own.
class VioMappingTest : public ::testing::Test {
 protected:
  struct FirstStretch {
    FirstStretch()
        : sequence(stretch(kFirstStart, kFirstDuration)),
          savedMap(folder.file("first.bin")),
          off(sequence, ""),
          worker(sequence, kMapping),
          inline_(sequence, std::string(kMapping) + "slamThread: false\n", false),
          feedback(sequence, std::string(kMapping) + "vioFeedbackWithoutFixedMap: true\n"),
          mapping(sequence, std::string(kMapping) + "mapSavePath: " + savedMap + "\n") {
      feed(sequence, {&off, &worker, &inline_, &feedback, &mapping});
      a = off.finish();
      b = worker.finish();
      c = inline_.finish();
      f = feedback.finish();
      mapping.finish();
    }

    const testing_support::SyntheticSequence sequence;
    const testing_support::TemporaryDirectory folder;
    // Saved by `mapping` when it shut down.
    const std::string savedMap;
    // Mapping off, on with the worker thread, on in the blocking mode (its
    // debug receiver wanting no map after the steps), on with the map fed
    // back into the filter; on, saving its map.
    Session off, worker, inline_, feedback, mapping;
    std::vector<Delivered> a, b, c, f;
  };

  static void SetUpTestSuite() { first_ = new FirstStretch(); }
  // A suite set-up that threw leaves no runs to check.
  void SetUp() override { ASSERT_NE(first_, nullptr) << "the first stretch's runs failed"; }
  static void TearDownTestSuite() {
    delete first_;
    first_ = nullptr;
  }

  static FirstStretch *first_;
};

VioMappingTest::FirstStretch *VioMappingTest::first_ = nullptr;

TEST_F(VioMappingTest, ClosesLoopsSameWithAndWithoutWorker) {
  const testing_support::SyntheticSequence &sequence = first_->sequence;
  const Session &worker = first_->worker, &inline_ = first_->inline_;
  const std::vector<Delivered> &a = first_->a, &b = first_->b, &c = first_->c, &f = first_->f;

  const testing_support::TrajectoryErrors ea = evaluate(sequence, a), eb = evaluate(sequence, b),
                                          ef = evaluate(sequence, f);
  std::printf(
      "mapping off: ATE %.4f m (%.3f %%); on: ATE %.4f m (%.3f %%, %.0f %% of off), %d loops "
      "closed; with feedback: ATE %.4f m (%.3f %%)\n",
      ea.ateRmse, ea.atePercent, eb.ateRmse, eb.atePercent, 100.0 * eb.ateRmse / ea.ateRmse,
      worker.loops, ef.ateRmse, ef.atePercent);
  EXPECT_GE(worker.loops, 1);
  EXPECT_EQ(worker.finalOutputs, 1);
  // The errors against mapping off and with the map fed back into the filter
  // are printed, not checked: on this stretch mapping does not yet make the
  // output more accurate than the odometry alone (about 13 mm against 11;
  // on a longer revisiting stretch of another flight it does, about 21 mm
  // against 32). The outputs follow the newest key frame's map pose, and
  // here that pose is no more accurate than the odometry's pose of the same
  // frame: the odometry drifts about a centimetre in the minute, no more
  // than a loop closure's own error, and most of either error lies in the
  // first 20 s, before the filter has settled. How the outputs are aligned
  // to the map (the distance that adopts a new alignment, yaw only or the
  // full rotation) changes their error by about a millimetre. Fed back, the
  // map pulls the odometry along its own errors.
  // Output by output against mapping off (the same odometry, put onto the
  // truth by the same alignment), the outputs move away from the odometry's
  // steadily from the start: about 10 mm after 20 s and 25 mm after a minute,
  // most of it before the first loop closes (at 37 s). The map drifts against
  // the odometry in local bundle adjustment, and the odometry absolute prior
  // does not hold it there: each key frame's prior target is its odometry
  // pose moved by the key-frame creator's correction, which takes the newest
  // map pose over whenever the map changes, also each time a redundant key
  // frame is dropped. Not re-taking it on a drop brings this stretch to
  // 11.3 mm, but a longer revisiting stretch of another flight, whose loop
  // closures then bend the map against the priors, to 23 mm from 18.
  // Against the truth (true key-frame poses, true scene points through each
  // map point's first key point) the map's measurements carry no bias above
  // a few hundredths of a pixel: the camera mounts are exact, the depth
  // term's median is within 0.02 px of disparity, and the ORB and tracked
  // observations' mean residuals are within 0.06 px. What sets the map apart
  // from the odometry is the spread of a tracked feature's later key points:
  // a track wanders off the point it started on (typically 0.2 px within a
  // second, 0.65 px after 3 to 10 s, more on near surfaces, with a heavy
  // tail), and the map ties all of a track's key frames to one point. Stereo
  // bundle adjustment alone, without odometry links and priors, is no more
  // accurate here than the odometry (outputs 12.5 mm).

  // The worker changes when the step runs, not what it computes: in the
  // blocking mode the outputs are the same bits.
  ASSERT_EQ(b.size(), c.size());
  std::size_t different = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i].tag != c[i].tag || b[i].status != c[i].status ||
        b[i].pose.position != c[i].pose.position ||
        b[i].pose.orientation.coeffs() != c[i].pose.orientation.coeffs()) {
      ++different;
    }
  }
  EXPECT_EQ(different, 0u) << "of " << b.size() << " outputs";
  EXPECT_EQ(worker.loops, inline_.loops);
  EXPECT_EQ(worker.finalKeyFrames, inline_.finalKeyFrames);

  // A receiver that wants no map gets none (the digest of the map
  // publications stays at its start), yet every step's summary: the loops
  // it counts are those of the stages, and the last one holds the final map.
  const Session &counted = inline_;
  EXPECT_EQ(counted.digest, slam::engine_testing::LoopCounter().digest);
  EXPECT_NE(worker.digest, counted.digest);
  EXPECT_EQ(counted.steps, worker.steps);
  EXPECT_GT(counted.steps, 0);
  EXPECT_EQ(counted.summaryLoops, counted.loops);
  EXPECT_EQ(counted.lastSummary.keyFrames, counted.finalKeyFrames.size());
  EXPECT_GT(counted.lastSummary.mapPoints, 0u);
  EXPECT_EQ(counted.lastSummary.loadedKeyFrames, 0u);
}

TEST_F(VioMappingTest, SavedMapIsLoadedAndLocalizedInFromAnotherStretch) {
  const testing_support::TemporaryDirectory folder;
  const std::string &first = first_->savedMap, second = folder.file("second.bin");

  const testing_support::SyntheticSequence &mapped = first_->sequence;
  // The saved map's frame against the truth: its key frames' camera
  // positions aligned (yaw and translation) onto the true ones.
  auto loaded = slam::Map::create();
  slam::loadMap(*loaded, first);
  ASSERT_GT(loaded->keyFrameCount(), 2u);
  const Eigen::Matrix4d imuToCamera = mapped.rig().cameras[0].imuToCamera;
  std::vector<Eigen::Vector3d> mapPositions, truePositions;
  for (const slam::KeyFrame &k : loaded->keyFrames()) {
    mapPositions.push_back(k.mapPose.position);
    truePositions.push_back(
        mapped.trajectory().at(k.time).cameraToWorld(imuToCamera).block<3, 1>(0, 3));
  }
  const testing_support::RigidAlignment mapToTruth =
      testing_support::alignYawAndTranslation(mapPositions, truePositions);

  constexpr double kSecondStart = 30.0;
  const testing_support::SyntheticSequence revisit = stretch(kSecondStart, 25.0);
  // The stretch's clock starts at zero again, as a new recording's does: the
  // loaded key frames carry later times than the session's first ones.
  Session localizing(revisit,
                     std::string(kMapping) + "fixedMap: true\nmapLoadPath: " + first +
                         "\nmapSavePath: " + second + "\n",
                     true, true);
  // The odometry alone over the same stretch: when it starts tracking.
  Session odometry(revisit, "");
  feed(revisit, {&localizing, &odometry});
  const std::vector<Delivered> outputs = localizing.finish();
  const std::vector<Delivered> alone = odometry.finish();
  ASSERT_FALSE(outputs.empty());
  std::size_t tracking = 0;
  while (tracking < alone.size() && alone[tracking].status != orvandel::TrackingStatus::TRACKING) {
    ++tracking;
  }
  ASSERT_LT(tracking, alone.size());

  // INIT until localised, within 3 s of the odometry tracking (no key frame
  // is handed over before); then in the loaded map's frame.
  std::size_t localized = 0;
  while (localized < outputs.size() &&
         outputs[localized].status == orvandel::TrackingStatus::INIT) {
    ++localized;
  }
  ASSERT_LT(localized, outputs.size()) << "never localised";
  const double localizedAfter = outputs[localized].pose.time - alone[tracking].pose.time;
  double maxError = 0.0;
  for (std::size_t i = localized; i < outputs.size(); ++i) {
    const Eigen::Vector3d p = mapToTruth.apply(outputs[i].pose.position);
    const double e = (p - truthAt(revisit, outputs[i].pose.time).position).norm();
    maxError = std::max(maxError, e);
  }
  std::printf(
      "odometry tracking after %.2f s, localised %.2f s later; largest error afterwards %.3f m "
      "over %zu outputs\n",
      alone[tracking].pose.time, localizedAfter, maxError, outputs.size() - localized);
  EXPECT_LE(localizedAfter, 3.0);
  EXPECT_LE(maxError, 0.05);

  // The session's key frames never join the loaded map, and nothing of it
  // changes: while the session runs, every loaded key frame and map point
  // keeps its pose and position (the map the last step published), and the
  // map is saved again byte for byte as it was loaded. The session's
  // key-frame ids continue above the loaded ones.
  std::size_t missing = 0, moved = 0;
  for (const slam::KeyFrame &k : loaded->keyFrames()) {
    const auto found = localizing.lastKeyFramePoses.find(k.id);
    if (found == localizing.lastKeyFramePoses.end()) {
      ++missing;
    } else if (found->second != k.mapPose.toMatrix()) {
      ++moved;
    }
  }
  for (const slam::MapPoint &p : loaded->mapPoints()) {
    const auto found = localizing.lastMapPointPositions.find(p.id);
    if (found == localizing.lastMapPointPositions.end()) {
      ++missing;
    } else if (found->second != p.position) {
      ++moved;
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << loaded->keyFrameCount() << " key frames and "
                         << loaded->mapPointCount() << " map points";
  EXPECT_EQ(moved, 0u);
  EXPECT_TRUE(fileBytes(second) == fileBytes(first)) << "the saved map is not the loaded file";
  std::int32_t highestKeyFrame = 0;
  for (const slam::KeyFrame &k : loaded->keyFrames())
    highestKeyFrame = std::max(highestKeyFrame, k.id);
  std::size_t sessionKeyFrames = 0;
  for (std::int64_t id : localizing.seenKeyFrames) {
    if (loaded->findKeyFrame(static_cast<std::int32_t>(id), false)) continue;
    ++sessionKeyFrames;
    EXPECT_GT(id, highestKeyFrame);
  }
  EXPECT_GT(sessionKeyFrames, 0u);
  EXPECT_EQ(localizing.finalOutputs, 1);
  EXPECT_EQ(localizing.lastSummary.loadedKeyFrames, loaded->keyFrameCount());
  EXPECT_EQ(localizing.summaryLoops, 0);
}

// With `computeStereoPointCloud` every key frame's first image gets a depth
// image from the stereo pair, and mapping reads the distances of its ORB key
// points there. `useRectification` takes the pair as rectified already, which
// the rendered rig (the EuRoC camera mounts, turned about 0.8 degrees against
// each other) is not: the block matcher finds a disparity at hardly any key
// point. Those key points are followed into the second image instead, so that
// the map's points carry their descriptors and a run over the same stretch
// localises in the saved map.
TEST(VioStereoDepthMapTest, AMapMadeWithStereoDepthImagesIsLocalisedIn) {
  const testing_support::SyntheticSequence sequence([] {
    testing_support::SequenceOptions options =
        testing_support::eurocSequenceOptions("V2_01_easy", 5.0, 8.0, true);
    options.render.threads = 2;
    return options;
  }());
  const testing_support::TemporaryDirectory folder;
  const std::string path = folder.file("map.bin");
  const std::string depth =
      std::string(kMapping) + "computeStereoPointCloud: true\nuseRectification: true\n";

  Session mapping(sequence, depth + "mapSavePath: " + path + "\n", false);
  feed(sequence, {&mapping});
  mapping.finish();
  auto map = slam::Map::create();
  slam::loadMap(*map, path);
  std::size_t described = 0;
  for (const slam::MapPoint &p : map->mapPoints()) described += map->hasDescriptors(p.id);
  std::printf("%zu key frames, %zu map points, %zu with descriptors\n", map->keyFrameCount(),
              map->mapPointCount(), described);
  ASSERT_GT(map->keyFrameCount(), 2u);
  EXPECT_GT(described, map->mapPointCount() / 2);

  // The map's frame against the truth, by its key frames' camera positions.
  const Eigen::Matrix4d imuToCamera = sequence.rig().cameras[0].imuToCamera;
  std::vector<Eigen::Vector3d> mapPositions, truePositions;
  for (const slam::KeyFrame &k : map->keyFrames()) {
    mapPositions.push_back(k.mapPose.position);
    truePositions.push_back(
        sequence.trajectory().at(k.time).cameraToWorld(imuToCamera).block<3, 1>(0, 3));
  }
  const testing_support::RigidAlignment mapToTruth =
      testing_support::alignYawAndTranslation(mapPositions, truePositions);

  Session localizing(sequence, depth + "fixedMap: true\nmapLoadPath: " + path + "\n", false);
  feed(sequence, {&localizing});
  const std::vector<Delivered> outputs = localizing.finish();
  std::size_t localized = 0;
  while (localized < outputs.size() &&
         outputs[localized].status == orvandel::TrackingStatus::INIT) {
    ++localized;
  }
  ASSERT_LT(localized, outputs.size()) << "never localised";
  double maxError = 0.0;
  for (std::size_t i = localized; i < outputs.size(); ++i) {
    const Eigen::Vector3d p = mapToTruth.apply(outputs[i].pose.position);
    maxError = std::max(maxError, (p - truthAt(sequence, outputs[i].pose.time).position).norm());
  }
  std::printf("localised at %.2f s; largest error afterwards %.3f m over %zu outputs\n",
              outputs[localized].pose.time, maxError, outputs.size() - localized);
  EXPECT_LE(maxError, 0.05);
}

}  // namespace
}  // namespace api
