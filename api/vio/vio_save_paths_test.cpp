// The files a mapping session writes as it ends (mapSavePath, meshSavePath,
// keyFrameJsonPath):
// a path that cannot be written is refused when the Vio is built, without
// touching what is there; a file that cannot be written at the end after all
// is an error the host receives from the shutdown, not only a warning.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>

#include "api/vio/internal_api.h"
#include "orvandel/mapping.h"
#include "orvandel/vio.h"
#include "testing/file_size_limit.h"
#include "testing/imu_simulator.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace api {
namespace {

using testing_support::TemporaryDirectory;

std::string stereoConfiguration(const std::string &extra) {
  const testing_support::ImuNoiseDensities imu;
  char text[512];
  std::snprintf(text, sizeof(text),
                "useStereo: true\nframeRate: 20\nblockingReplay: true\nuseSlam: true\n"
                "gyroNoiseStd: %.9g\naccNoiseStd: %.9g\n"
                "gyroBiasRandomWalk: %.9g\naccBiasRandomWalk: %.9g\n",
                imu.gyroscopeNoise, imu.accelerometerNoise, imu.gyroscopeBiasRandomWalk,
                0.1 * imu.accelerometerBiasRandomWalk);
  return text + extra;
}

const testing_support::SyntheticSequence &flight() {
  // Four seconds of EuRoC motion, stereo: enough for the mapping to make
  // key frames.
  static const testing_support::SyntheticSequence sequence(
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 4.0, true));
  return sequence;
}

std::unique_ptr<InternalAPI> build(const std::string &extra) {
  return buildInternalAPI(orvandel::Vio::builder()
                              .setCalibrationJSON(testing_support::calibrationJsonOf(flight()))
                              .setConfigurationYAML(stereoConfiguration(extra)));
}

void writeText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Feeds the whole flight, enough for the mapping to make key frames.
void feedFlight(InternalAPI &vio) {
  const testing_support::SyntheticSequence &sequence = flight();
  const double lastFrameTime = sequence.imu().back().time - 0.2;
  int next = 0;
  for (const testing_support::ImuSample &s : sequence.imu()) {
    vio.addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
    vio.addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
    while (sequence.frameTime(next) <= std::min(s.time + 1e-9, lastFrameTime)) {
      const testing_support::SyntheticFrameSet set = sequence.frameSet(next);
      const cv::Mat &first = set.frames[0].image;
      vio.addStereoFrames(set.time, first.cols, first.rows, first.data, set.frames[1].image.data,
                          orvandel::ColorFormat::GRAY, next);
      ++next;
    }
  }
}

TEST(VioSavePathsTest, PathsThatCannotBeWrittenAreRefusedAtBuild) {
  TemporaryDirectory folder;
  writeText(folder.file("plain.txt"), "not a folder");
  ASSERT_EQ(mkdir(folder.file("taken.obj").c_str(), 0777), 0);
  const std::string mesh = "useReconstruction: true\nmeshSavePath: ";
  const struct {
    std::string configuration;
    std::string error;
  } refused[] = {
      {"mapSavePath: " + folder.file("missing/map.bin"),
       "mapSavePath: cannot write " + folder.file("missing/map.bin") + ": the folder " +
           folder.file("missing") + " does not exist"},
      // The PCD export beside the binary map.
      {"mapSavePath: " + folder.file("plain.txt/map._"),
       "mapSavePath: cannot write " + folder.file("plain.txt/map.pcd") + ": " +
           folder.file("plain.txt") + " is not a folder"},
      {"mapSavePath: " + folder.file("taken.obj"),
       "mapSavePath: cannot write " + folder.file("taken.obj") + ": it is a folder"},
      {mesh + folder.file("plain.txt/meshes/mesh.obj"),
       "meshSavePath: cannot write " + folder.file("plain.txt/meshes/mesh.obj") + ": " +
           folder.file("plain.txt") + " is not a folder"},
      {mesh + folder.file("taken.obj"),
       "meshSavePath: cannot write " + folder.file("taken.obj") + ": it is a folder"},
      {"keyFrameJsonPath: " + folder.file("missing/key_frames.jsonl"),
       "keyFrameJsonPath: cannot write " + folder.file("missing/key_frames.jsonl") +
           ": the folder " + folder.file("missing") + " does not exist"},
      {"keyFrameJsonPath: " + folder.file("taken.obj"),
       "keyFrameJsonPath: cannot write " + folder.file("taken.obj") + ": it is a folder"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.configuration);
    try {
      build(c.configuration + "\n");
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }

  // An earlier map stays as it is until the session saves over it, and the
  // mesh's missing folders are made only when it is written.
  writeText(folder.file("old.bin"), "an earlier map");
  build("mapSavePath: " + folder.file("old.bin") + "\n" + mesh +
        folder.file("new/deeper/mesh.obj") + "\n")
      .reset();
  EXPECT_EQ(util::readFile(folder.file("old.bin")), "an earlier map");
  EXPECT_FALSE(util::isDirectory(folder.file("new")));
}

TEST(VioSavePathsTest, FilesNotWrittenAtTheEndReachTheHost) {
  TemporaryDirectory folder;
  ASSERT_TRUE(util::createDirectories(folder.file("maps")));
  const std::string mapPath = folder.file("maps/map.bin");
  const std::string meshPath = folder.file("mesh.obj");
  // No stereo point clouds: the mesh has nothing to be made of.
  const std::string keyFramesPath = folder.file("maps/key_frames.jsonl");
  std::unique_ptr<InternalAPI> vio =
      build("mapSavePath: " + mapPath + "\nkeyFrameJsonPath: " + keyFramesPath +
            "\nuseReconstruction: true\nmeshSavePath: " + meshPath + "\n");
  feedFlight(*vio);
  // The folder of the map and the key frames goes while the session runs.
  ASSERT_EQ(rmdir(folder.file("maps").c_str()), 0);
  try {
    vio->shutdown();
    ADD_FAILURE() << "the failures were not reported";
  } catch (const std::runtime_error &error) {
    const std::string text = error.what();
    EXPECT_THAT(text, ::testing::HasSubstr("Map not saved to " + mapPath + ": "));
    EXPECT_THAT(text, ::testing::HasSubstr("Key frames not saved to " + keyFramesPath + ": "));
    EXPECT_THAT(text, ::testing::HasSubstr("no mesh saved to " + meshPath + ": none of the "));
    EXPECT_THAT(text, ::testing::HasSubstr(" has a point cloud; "));
  }
  EXPECT_NO_THROW(vio->shutdown());
  EXPECT_FALSE(util::fileExists(meshPath));
  EXPECT_NO_THROW(vio.reset());
}

// A disk that fills up while the session saves: the earlier map and key
// frames stay as they were, and the host hears of both.
TEST(VioSavePathsTest, SavesOnAFullDiskKeepTheEarlierFilesAndReachTheHost) {
  TemporaryDirectory folder;
  const std::string mapPath = folder.file("map.bin");
  const std::string keyFramesPath = folder.file("key_frames.jsonl");
  writeText(mapPath, "an earlier map");
  writeText(keyFramesPath, "earlier key frames\n");
  std::unique_ptr<InternalAPI> vio =
      build("mapSavePath: " + mapPath + "\nkeyFrameJsonPath: " + keyFramesPath + "\n");
  feedFlight(*vio);
  {
    testing_support::FileSizeLimit limit(64);
    try {
      vio->shutdown();
      ADD_FAILURE() << "the failures were not reported";
    } catch (const std::runtime_error &error) {
      const std::string text = error.what();
      EXPECT_THAT(text, ::testing::HasSubstr("Map not saved to " + mapPath + ": "));
      EXPECT_THAT(text, ::testing::HasSubstr("Key frames not saved to " + keyFramesPath + ": "));
    }
  }
  EXPECT_EQ(util::readFile(mapPath), "an earlier map");
  EXPECT_EQ(util::readFile(keyFramesPath), "earlier key frames\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_NO_THROW(vio.reset());
}

// A mapper callback that throws on the final map while the session's files
// cannot be saved: the shutdown's error names both, and the callback's own
// exception is nested in it.
TEST(VioSavePathsTest, ACallbackErrorAndFilesNotWrittenReachTheHostTogether) {
  struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  TemporaryDirectory folder;
  ASSERT_TRUE(util::createDirectories(folder.file("maps")));
  const std::string mapPath = folder.file("maps/map.bin");
  std::unique_ptr<InternalAPI> vio = buildInternalAPI(
      orvandel::Vio::builder()
          .setCalibrationJSON(testing_support::calibrationJsonOf(flight()))
          .setConfigurationYAML(stereoConfiguration("mapSavePath: " + mapPath + "\n"))
          .setMapperCallback([](std::shared_ptr<const orvandel::mapping::MapperOutput> map) {
            if (map->finalMap) throw HostError("final map refused");
          }));
  feedFlight(*vio);
  ASSERT_EQ(rmdir(folder.file("maps").c_str()), 0);
  try {
    vio->shutdown();
    ADD_FAILURE() << "nothing was reported";
  } catch (const HostError &error) {
    ADD_FAILURE() << "the files not saved were lost: " << error.what();
  } catch (const std::runtime_error &error) {
    const std::string text = error.what();
    EXPECT_THAT(text, ::testing::StartsWith("final map refused\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("Map not saved to " + mapPath + ": "));
    try {
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no nested exception";
    } catch (const HostError &nested) {
      EXPECT_STREQ(nested.what(), "final map refused");
    }
  }
  EXPECT_NO_THROW(vio->shutdown());
  EXPECT_NO_THROW(vio.reset());
}

}  // namespace
}  // namespace api
