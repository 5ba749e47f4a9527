/*
 * Checks the key-frame dump in four ways: link colours at both ends of the range and inside it, a
 * golden three-key-frame file with loop links, the written pose against an explicit chain of
 * transforms, and the error messages for a path that cannot be opened and one that cannot be
 * written. Each file test writes into a TemporaryDirectory and reads the file back.
 */
#include "slam/files/key_frame_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "slam/map/map.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace slam {
namespace {

using testing_support::TemporaryDirectory;

// A pure translation as a 4x4 homogeneous matrix, the form in which writeKeyFramesJson takes its
// transforms.
Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return m;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  // getline drops each newline, so the dump's final newline yields no empty last element.
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

TEST(KeyFrameDumpTest, LinkColorRunsFromRedToGreen) {
  EXPECT_EQ(linkColor(1.0), "#00ff00");
  EXPECT_EQ(linkColor(0.0), "#ff0000");
  // 0.5 * 255 = 127.5 truncates to 127 = 0x7f, in both the red and the green byte.
  EXPECT_EQ(linkColor(0.5), "#7f7f00");
  EXPECT_EQ(linkColor(0.1), "#e51900");
}

TEST(KeyFrameDumpTest, GoldenLinesInIdOrder) {
  auto map = Map::create();
  // Added out of id order, so the expected lines show that the dump sorts by id.
  for (const std::int32_t id : {3, 1, 2}) {
    KeyFrame &keyFrame = map->addKeyFrame(id);
    keyFrame.time = 0.5 * id;
    keyFrame.mapPose.position = Eigen::Vector3d(id, 2, 3);
  }
  // Only the key frame a link starts from lists it. Key frame 1 gets no link keys, and key frame
  // 2's targets appear as [1,3] although 3 was linked first.
  map->addLoopClosureLink(2, 3).weight = 0.5;
  map->addLoopClosureLink(2, 1).weight = 1.0;
  map->addLoopClosureLink(3, 1).weight = 0.0;

  TemporaryDirectory directory;
  const std::string path = directory.file("key_frames.jsonl");
  // Output = IMU moved by (0, 0, 1); camera = IMU moved by (0.25, 0, 0).
  writeKeyFramesJson(*map, translation(0, 0, 1), translation(0.25, 0, 0), path);
  // With identity rotations the translations add: x = id + 0.25 from the camera offset, and z = 3
  // - 1 = 2 from the inverted output offset.
  EXPECT_EQ(lines(util::readFile(path)),
            (std::vector<std::string>{
                R"({"id":1,"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
                R"("position":{"x":1.25,"y":2.0,"z":2.0},"time":0.5})",
                R"({"id":2,"loopClosureIds":[1,3],"loopClosureLinkColors":["#00ff00","#7f7f00"],)"
                R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
                R"("position":{"x":2.25,"y":2.0,"z":2.0},"time":1.0})",
                R"({"id":3,"loopClosureIds":[1],"loopClosureLinkColors":["#ff0000"],)"
                R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
                R"("position":{"x":3.25,"y":2.0,"z":2.0},"time":1.5})",
            }));
}

// The pose written is mapPose * imuToCamera * inverse(imuToOutput): the
// output frame's pose in the map.
TEST(KeyFrameDumpTest, PoseIsTheOutputFramesPoseInTheMap) {
  auto map = Map::create();
  KeyFrame &keyFrame = map->addKeyFrame(1);
  keyFrame.mapPose =
      util::SE3(Eigen::Vector3d(1, -2, 0.5),
                Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ())));
  const util::SE3 imuToCamera(Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Quaterniond(Eigen::AngleAxisd(
                                                                  -0.4, Eigen::Vector3d::UnitX())));
  const util::SE3 imuToOutput(Eigen::Vector3d(0, 0.5, 0),
                              Eigen::Quaterniond(Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitY())));
  TemporaryDirectory directory;
  const std::string path = directory.file("key_frames.jsonl");
  writeKeyFramesJson(*map, imuToOutput.toMatrix(), imuToCamera.toMatrix(), path);

  const nlohmann::json line = nlohmann::json::parse(util::readFile(path));
  const Eigen::Vector3d position(line["position"]["x"], line["position"]["y"],
                                 line["position"]["z"]);
  const Eigen::Quaterniond orientation(line["orientation"]["w"], line["orientation"]["x"],
                                       line["orientation"]["y"], line["orientation"]["z"]);
  const util::SE3 written(position, orientation);
  const util::SE3 expected = keyFrame.mapPose * imuToCamera * imuToOutput.inverse();
  // A point in output coordinates lands where the chain of frames puts it.
  const Eigen::Vector3d point(0.3, -1.0, 2.0);
  // Comparing where a point lands, rather than quaternion coefficients, accepts both q and -q,
  // which describe the same rotation.
  EXPECT_TRUE((written * point).isApprox(expected * point, 1e-12));
  // Applies the three transforms to the point one after another, so a wrong composition order in
  // the written pose would show here.
  const Eigen::Vector3d throughImu =
      keyFrame.mapPose * (imuToCamera * (imuToOutput.inverse() * point));
  EXPECT_TRUE((written * point).isApprox(throughImu, 1e-12));
}

// A dump that cannot be written is an error the caller receives, naming the
// file and why.
TEST(KeyFrameDumpTest, UnwritableFilesThrowNamingTheFile) {
  auto map = Map::create();
  map->addKeyFrame(1);
  TemporaryDirectory directory;
  const std::string missing = directory.file("missing/key_frames.jsonl");
  // A missing parent directory fails at open, while /dev/full opens but fails its writes, so the
  // two cases reach the two different messages.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "failed to open " + missing + " for writing: No such file or directory"},
      {"/dev/full", "failed to write key frames to /dev/full: No space left on device"},
  };
  for (const auto &c : cases) {
    try {
      writeKeyFramesJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), c.path);
      ADD_FAILURE() << c.path << " was written";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace slam
