#include "slam/engine/slam_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parameters/parameters.h"
#include "slam/files/binary_map.h"
#include "slam/map/map.h"
#include "testing/named_pipe.h"
#include "testing/temporary_directory.h"

namespace slam {
namespace {

// What the test steps saw, shared with the test.
struct StepLog {
  std::mutex mutex;
  int created = 0;
  int destroyed = 0;
  std::thread::id destroyedOn;
  std::vector<int> processed;  // frame numbers, in order
  std::vector<std::thread::id> threads;
  std::vector<DebugPublisher *> publishers;
};

// A step that reports what it was given; frame number -1 throws, and each
// step takes `delay` (to let inputs queue up behind it).
class LoggingStep : public SyncSlam {
 public:
  LoggingStep(StepLog &log, std::chrono::milliseconds delay) : log_(log), delay_(delay) {}
  ~LoggingStep() override {
    std::lock_guard<std::mutex> lock(log_.mutex);
    ++log_.destroyed;
    log_.destroyedOn = std::this_thread::get_id();
  }
  bool process(const Slam::Input &input, Slam::Result &result) override {
    std::this_thread::sleep_for(delay_);
    if (input.frameNumber == -1) throw std::out_of_range("invalid vector subscript");
    result.clear();
    result.keyFrames.emplace_back();
    result.keyFrames[0].frameNumber = input.frameNumber;
    std::lock_guard<std::mutex> lock(log_.mutex);
    log_.processed.push_back(input.frameNumber);
    log_.threads.push_back(std::this_thread::get_id());
    return true;
  }

 private:
  StepLog &log_;
  std::chrono::milliseconds delay_;
};

SyncSlamFactory loggingFactory(StepLog &log, std::chrono::milliseconds delay) {
  return [&log, delay](const Slam::Input &, DebugPublisher *publisher) {
    std::lock_guard<std::mutex> lock(log.mutex);
    ++log.created;
    log.publishers.push_back(publisher);
    return std::make_unique<LoggingStep>(log, delay);
  };
}

std::shared_ptr<Slam::Input> inputWithFrame(int frameNumber) {
  auto input = std::make_shared<Slam::Input>();
  input->frameNumber = frameNumber;
  return input;
}

int frameNumberOf(const std::shared_ptr<Slam::AsyncResult> &handle) {
  return handle->future.get()->keyFrames.at(0).frameNumber;
}

bool isReady(const std::shared_ptr<Slam::AsyncResult> &handle) {
  return handle->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

DebugPublisher *fakePublisher(int n) { return reinterpret_cast<DebugPublisher *>(0x1000 * n); }

TEST(SlamDriverTest, WithoutWorkerTheStepRunsInsideTheSubmission) {
  odometry::Parameters parameters;
  parameters.slam.slamThread = false;
  StepLog log;
  std::unique_ptr<Slam> driver = createSlam(parameters, loggingFactory(log, {}));
  EXPECT_EQ(log.created, 0);
  driver->setDebugPublisher(fakePublisher(1));
  for (int frame : {8, 16, 24}) {
    std::shared_ptr<Slam::AsyncResult> handle = driver->process(inputWithFrame(frame));
    ASSERT_TRUE(isReady(handle));
    EXPECT_EQ(frameNumberOf(handle), frame);
    // A publisher set after the step exists does not reach it.
    driver->setDebugPublisher(fakePublisher(2));
  }
  EXPECT_EQ(log.created, 1);
  EXPECT_EQ(log.publishers, std::vector<DebugPublisher *>{fakePublisher(1)});
  EXPECT_EQ(log.threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  driver.reset();
  EXPECT_EQ(log.destroyed, 1);
}

TEST(SlamDriverTest, WorkerRunsABurstInSubmissionOrder) {
  odometry::Parameters parameters;
  StepLog log;
  std::unique_ptr<Slam> driver =
      createSlam(parameters, loggingFactory(log, std::chrono::milliseconds(2)));
  driver->setDebugPublisher(fakePublisher(3));
  std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
  for (int frame = 0; frame < 40; ++frame)
    handles.push_back(driver->process(inputWithFrame(frame)));
  for (int frame = 0; frame < 40; ++frame) EXPECT_EQ(frameNumberOf(handles[frame]), frame);
  std::vector<int> expected(40);
  for (int frame = 0; frame < 40; ++frame) expected[frame] = frame;
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_EQ(log.processed, expected);
  EXPECT_EQ(log.created, 1);
  EXPECT_EQ(log.publishers, std::vector<DebugPublisher *>{fakePublisher(3)});
  for (std::thread::id id : log.threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, log.threads.front());
  }
}

TEST(SlamDriverTest, DestructionDropsQueuedInputsAndShutsTheStepDownOnTheCaller) {
  odometry::Parameters parameters;
  StepLog log;
  std::unique_ptr<Slam> driver =
      createSlam(parameters, loggingFactory(log, std::chrono::milliseconds(50)));
  std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
  for (int frame = 0; frame < 10; ++frame)
    handles.push_back(driver->process(inputWithFrame(frame)));
  // The first step is running (or about to): the rest wait in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  driver.reset();
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(log.destroyedOn, std::this_thread::get_id());
  EXPECT_LT(log.processed.size(), 10u);
  // Every handle is complete: run ones with their result, dropped ones with
  // a broken promise; nobody waits forever.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    ASSERT_TRUE(isReady(handles[i])) << i;
    if (i < log.processed.size()) {
      EXPECT_EQ(frameNumberOf(handles[i]), static_cast<int>(i));
    } else {
      EXPECT_THROW(handles[i]->future.get(), std::future_error) << i;
    }
  }
}

TEST(SlamDriverTest, AStepErrorReachesItsFutureAndLaterInputsStillRun) {
  for (bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "worker" : "inline");
    odometry::Parameters parameters;
    parameters.slam.slamThread = thread;
    StepLog log;
    std::unique_ptr<Slam> driver = createSlam(parameters, loggingFactory(log, {}));
    std::shared_ptr<Slam::AsyncResult> failing = driver->process(inputWithFrame(-1));
    std::shared_ptr<Slam::AsyncResult> next = driver->process(inputWithFrame(5));
    EXPECT_THROW(failing->future.get(), std::out_of_range);
    EXPECT_EQ(frameNumberOf(next), 5);
  }
}

TEST(SlamDriverTest, HandlesFromThePoolCarryNoOldResult) {
  odometry::Parameters parameters;
  parameters.slam.slamThread = false;
  StepLog log;
  std::unique_ptr<Slam> driver = createSlam(parameters, loggingFactory(log, {}));
  // Each handle is released before the next submission, so the pool hands
  // the same few out again; every one holds its own input's result.
  for (int frame = 0; frame < 300; ++frame) {
    EXPECT_EQ(frameNumberOf(driver->process(inputWithFrame(frame))), frame);
  }
}

// The engine's driver reads the files it is given when it is built, so a
// file it cannot use is refused to whoever builds the odometry, not on every
// frame later; a named pipe is refused, not waited on.
TEST(SlamDriverTest, TheEnginesFilesAreRefusedWhenItIsBuilt) {
  testing_support::TemporaryDirectory directory;
  const std::string tags = directory.file("tags.json");
  std::ofstream(tags) << R"([{"id": 1, "size": 0, "family": "tag36h11", "tagToWorld": )"
                         R"([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}])";
  testing_support::NamedPipe pipe(directory.file("pipe"));
  ASSERT_TRUE(pipe.created());
  const auto refusal = [](const odometry::Parameters &parameters) -> std::string {
    try {
      createSlam(parameters, nullptr);
    } catch (const std::runtime_error &e) {
      return e.what();
    }
    return "";
  };
  odometry::Parameters parameters;
  parameters.slam.useSlam = true;
  parameters.slam.useAprilTags = true;
  parameters.slam.aprilTagPath = tags;
  EXPECT_THAT(refusal(parameters), ::testing::HasSubstr("Json key size must be a number"));
  parameters.slam.aprilTagPath = pipe.path();
  EXPECT_EQ(refusal(parameters), "Cannot open file: " + pipe.path() + ": not a regular file");

  odometry::Parameters load;
  load.slam.useSlam = true;
  load.slam.fixedMap = true;
  load.slam.mapLoadPath = pipe.path();
  EXPECT_EQ(refusal(load), "failed to open " + pipe.path() + " for reading: not a regular file");
  EXPECT_FALSE(pipe.releasedAReader());
}

// A map in which hardly any map point carries descriptors is loaded, with a
// warning that the run can hardly localise in it.
TEST(SlamDriverTest, ALoadedMapOfPointsMostlyWithoutDescriptorsIsWarnedAbout) {
  testing_support::TemporaryDirectory directory;
  for (const int described : {1, 20}) {
    SCOPED_TRACE(described);
    auto map = Map::create();
    map->addKeyFrame(1);
    for (int id = 1; id <= 20; ++id) {
      map->addMapPoint(id).position = Eigen::Vector3d(id, 0, 1);
      if (id <= described) map->addDescriptor(id, DescriptorObservationImpl<32>(), 32);
    }
    const std::string path = directory.file("map.bin");
    {
      std::ofstream file(path, std::ios::binary);
      ASSERT_TRUE(writeBinaryMap(*map, file, true));
    }
    odometry::Parameters load;
    load.slam.useSlam = true;
    load.slam.fixedMap = true;
    load.slam.mapLoadPath = path;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(createSlam(load, nullptr), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              described == 1 ? "Orvandel WARN: the map loaded from " + path +
                                   " holds descriptors for 1 of its 20 map points: this run can "
                                   "hardly localise in it\n"
                             : "");
  }
}

}  // namespace
}  // namespace slam
