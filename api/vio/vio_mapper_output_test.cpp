// Mapper outputs through the public Vio: a rendered stereo run of real
// (EuRoC) motion with mapping and the dense mesh on, the host's mapper
// callback keeping every output it is handed.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <vector>

#include "orvandel/mapping.h"
#include "orvandel/vio.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"

namespace api {
namespace {

using orvandel::mapping::MapperOutput;
using OutputPointer = std::shared_ptr<const MapperOutput>;

// Reads the calling thread's name into a zero-filled 32-byte buffer, so the result is always
// terminated; the test uses it to learn which thread ran the mapper callback.
std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Builds the YAML settings: stereo at 20 Hz with blocking replay, separate output threads,
// rectification, stereo point clouds and reconstruction with the mesh saved to `meshPath`; the
// accelerometer bias random walk is given at a tenth of the noise kit's value.
std::string meshConfiguration(const std::string &meshPath) {
  const testing_support::ImuNoiseDensities imu;
  char text[1024];
  std::snprintf(text, sizeof(text),
                "useStereo: true\nframeRate: 20\nblockingReplay: true\n"
                "gyroNoiseStd: %.9g\naccNoiseStd: %.9g\n"
                "gyroBiasRandomWalk: %.9g\naccBiasRandomWalk: %.9g\n"
                "separateOutputThreads: true\n"
                "useRectification: true\ncomputeStereoPointCloud: true\n"
                "useReconstruction: true\nmeshSavePath: %s\n",
                imu.gyroscopeNoise, imu.accelerometerNoise, imu.gyroscopeBiasRandomWalk,
                0.1 * imu.accelerometerBiasRandomWalk, meshPath.c_str());
  return text;
}

// Collects the key-frame ids of one output's map into an ordered set, so that consecutive outputs
// can be compared id by id.
std::set<std::int64_t> idsOf(const MapperOutput &output) {
  std::set<std::int64_t> ids;
  for (const auto &entry : output.map->keyFrames) ids.insert(entry.first);
  return ids;
}

TEST(VioMapperOutputTest, MapperOutputsFollowTheMap) {
  const testing_support::SyntheticSequence sequence(
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 12.0, true));
  testing_support::TemporaryDirectory folder;
  const std::string meshPath = folder.file("map.obj");

  std::mutex mutex;
  std::vector<OutputPointer> outputs;
  std::set<std::string> threads;
  std::unique_ptr<orvandel::Vio> vio =
      orvandel::Vio::builder()
          .setCalibrationJSON(testing_support::calibrationJsonOf(sequence))
          .setConfigurationYAML(meshConfiguration(meshPath))
          .setMapperCallback([&](OutputPointer output) {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back(output);
            threads.insert(threadName());
          })
          .build();
  // Frames within 0.2 s of the last IMU sample are never fed.
  const double lastFrameTime = sequence.imu().back().time - 0.2;
  int next = 0;
  for (const testing_support::ImuSample &s : sequence.imu()) {
    vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
    vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
    // Each frame goes in right after the first IMU sample at or past its time; the 1e-9 margin
    // admits a frame whose time equals that sample's up to rounding.
    while (sequence.frameTime(next) <= std::min(s.time + 1e-9, lastFrameTime)) {
      const testing_support::SyntheticFrameSet set = sequence.frameSet(next);
      const cv::Mat &first = set.frames[0].image;
      vio->addStereoFrames(set.time, first.cols, first.rows, first.data, set.frames[1].image.data,
                           orvandel::ColorFormat::GRAY, next);
      ++next;
    }
  }
  // Shutting down delivers the final map and saves the mesh.
  vio.reset();

  // Callbacks may run on another thread, but `vio.reset()` has returned by now, so the lists are
  // read without the mutex.
  ASSERT_GE(outputs.size(), 3u);
  EXPECT_EQ(threads, std::set<std::string>{"mapperOutput"});
  int finals = 0;
  for (const OutputPointer &output : outputs) finals += output->finalMap ? 1 : 0;
  EXPECT_EQ(finals, 1);
  EXPECT_TRUE(outputs.back()->finalMap);

  // Added key frames are listed when they appear, removed ones when they
  // go; a key frame listed again while it stays has moved.
  std::set<std::int64_t> previous;
  std::set<std::int64_t> everSeen;
  int moved = 0, removed = 0;
  // Maps each key-frame id to the output in which it first appeared; the image check below depends
  // on this.
  std::map<std::int64_t, const MapperOutput *> firstOutput;
  for (const OutputPointer &output : outputs) {
    const std::set<std::int64_t> ids = idsOf(*output);
    const std::set<std::int64_t> updated(output->updatedKeyFrames.begin(),
                                         output->updatedKeyFrames.end());
    EXPECT_TRUE(std::is_sorted(output->updatedKeyFrames.begin(), output->updatedKeyFrames.end()));
    for (std::int64_t id : ids) {
      // A newly present id must be listed as updated and must not have appeared in any earlier
      // output, so removed ids never return.
      if (!previous.count(id)) {
        EXPECT_TRUE(updated.count(id)) << "added " << id;
        EXPECT_FALSE(everSeen.count(id)) << "came back " << id;
        firstOutput[id] = output.get();
      } else if (updated.count(id)) {
        ++moved;
      }
    }
    // Ids present in the previous output but gone now must be listed as updated; each one counts
    // as a removal.
    for (std::int64_t id : previous) {
      if (ids.count(id)) continue;
      EXPECT_TRUE(updated.count(id)) << "removed " << id;
      ++removed;
    }
    // Every listed id must belong to this map or to the previous one.
    for (std::int64_t id : updated) EXPECT_TRUE(ids.count(id) || previous.count(id)) << id;
    everSeen.insert(ids.begin(), ids.end());
    // After the loop, `previous` holds the final map's ids; the summary and the point-cloud ratio
    // below use it.
    previous = ids;
  }
  std::printf(
      "%zu mapper outputs, %zu key frames ever, %zu in the final map, %d moves, %d "
      "removals\n",
      outputs.size(), everSeen.size(), previous.size(), moved, removed);
  EXPECT_GE(everSeen.size(), 5u);
  EXPECT_GT(moved, 0);
  EXPECT_GT(removed, 0);

  // Each key frame's images travel in its first output only; every key
  // frame has a frame set, and its point cloud lies in front of the camera.
  int clouds = 0;
  for (const OutputPointer &output : outputs) {
    for (const auto &[id, keyFrame] : output->map->keyFrames) {
      ASSERT_NE(keyFrame->frameSet, nullptr);
      const auto &primary = keyFrame->frameSet->primaryFrame;
      ASSERT_NE(primary, nullptr);
      ASSERT_NE(primary->cameraPose.camera, nullptr);
      // `.at` finds every id, since the loop above recorded each id's first output.
      const bool first = firstOutput.at(id) == output.get();
      EXPECT_EQ(primary->image != nullptr, first) << id;
      if (first && primary->image) {
        EXPECT_EQ(primary->image->getColorFormat(), orvandel::ColorFormat::GRAY);
      }
      if (keyFrame->frameSet->secondaryFrame) {
        EXPECT_EQ(keyFrame->frameSet->secondaryFrame->image != nullptr, first) << id;
      }
      // Point clouds are checked only in the last output. The median depth comes from
      // `nth_element`: with 5 depths, index 2 holds the median, and it must exceed 0.2.
      if (output == outputs.back() && keyFrame->pointCloud && !keyFrame->pointCloud->empty()) {
        ++clouds;
        std::vector<float> depths;
        for (std::size_t i = 0; i < keyFrame->pointCloud->size(); ++i) {
          depths.push_back(keyFrame->pointCloud->getPosition(i).z);
        }
        std::nth_element(depths.begin(), depths.begin() + depths.size() / 2, depths.end());
        EXPECT_GT(depths[depths.size() / 2], 0.2f) << id;
      }
    }
  }
  // At least half of the final map's key frames need a non-empty cloud; with 7 key frames, 4
  // clouds pass because 8 is at least 7.
  EXPECT_GE(clouds * 2, static_cast<int>(previous.size())) << "key frames with point clouds";

  // The dense mesh arrives in the outputs and is saved at shutdown.
  OutputPointer withMesh;
  // `withMesh` ends up holding the last output that carries a mesh.
  for (const OutputPointer &output : outputs) {
    if (output->mesh) withMesh = output;
  }
  ASSERT_NE(withMesh, nullptr);
  EXPECT_GT(withMesh->mesh->faceCount(), 100u);
  std::ifstream saved(meshPath);
  ASSERT_TRUE(saved.good());
  std::string line;
  int faces = 0;
  while (std::getline(saved, line)) faces += line.rfind("f ", 0) == 0 ? 1 : 0;
  EXPECT_GT(faces, 100);
}

}  // namespace
}  // namespace api
