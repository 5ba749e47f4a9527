// The files a mapping session saves as it ends (the map in each format, the
// mesh with its material file and images, the key-frame dump) replace the
// files of an earlier session only once written in full: a save that fails
// part-way, here on a file-size limit as on a disk that fills up, leaves every
// earlier file byte for byte and no temporary file beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "reconstruction/mesh.h"
#include "slam/files/key_frame_dump.h"
#include "slam/files/map_exports.h"
#include "slam/map/map.h"
#include "testing/file_size_limit.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace slam {
namespace {

using testing_support::FileSizeLimit;
using testing_support::TemporaryDirectory;

// Every file of the folder with its content.
std::map<std::string, std::string> folderContent(const std::string &folder) {
  std::map<std::string, std::string> content;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    content[entry.path().filename().string()] = util::readFile(entry.path().string());
  }
  return content;
}

// Three key frames with a cloud of 400 points each and 400 map points: every
// file of every format is well over the limits below.
std::unique_ptr<Map> savedMap() {
  auto map = Map::create();
  for (int id = 1; id <= 3; ++id) {
    KeyFrame &keyFrame = map->addKeyFrame(id);
    keyFrame.time = 0.5 * id;
    keyFrame.mapPose.position = Eigen::Vector3d(id, 0.5, -0.25);
    keyFrame.pointCloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < 400; ++i) {
      keyFrame.pointCloud->points.emplace_back(0.01f * i, 0.5f * id, 2.0f - 0.003f * i);
    }
    if (id > 1) map->setPreviousKeyFrame(id, id - 1);
  }
  for (int id = 0; id < 400; ++id) {
    map->addMapPoint(id).position = Eigen::Vector3d(0.02 * id, -1.5, 0.001 * id * id);
  }
  return map;
}

// A textured grid of 900 vertices: its MTL is about 130 bytes, its PNG (a
// 32x32 noise image) about 1.1 kB, its OBJ over 50 kB.
reconstruction::Mesh texturedMesh() {
  reconstruction::Mesh mesh;
  const int n = 30;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      mesh.positions.emplace_back(0.1f * x, 0.1f * y, 0.01f * x * y);
      mesh.texCoords.emplace_back(x / float(n - 1), y / float(n - 1));
    }
  }
  for (int y = 0; y + 1 < n; ++y) {
    for (int x = 0; x + 1 < n; ++x) {
      const std::uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
      mesh.faceVertices.push_back({a, b, d});
      mesh.faceVertices.push_back({a, d, c});
    }
  }
  mesh.faceTexCoords = mesh.faceVertices;
  mesh.faceTextureIds.assign(mesh.faceVertices.size(), 0);
  cv::Mat texture(32, 32, CV_8UC1);
  cv::randu(texture, 0, 256);
  mesh.textures = {texture};
  return mesh;
}

TEST(SavedFilesTest, SaveThatFailsPartWayLeavesTheEarlierFiles) {
  const std::unique_ptr<Map> map = savedMap();
  const reconstruction::Mesh mesh = texturedMesh();
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  const std::string mapBytes = [&] {
    TemporaryDirectory folder;
    saveMap(*map, folder.file("map.bin"));
    return util::readFile(folder.file("map.bin"));
  }();
  ASSERT_GT(mapBytes.size(), 8192u);

  const struct {
    const char *name;
    // The files an earlier session left; the save writes all of them.
    std::vector<std::string> files;
    std::size_t sizeLimit;
    std::function<void(const TemporaryDirectory &)> save;
  } cases[] = {
      {"binary map",
       {"map.bin"},
       4096,
       [&](const TemporaryDirectory &f) { saveMap(*map, f.file("map.bin")); }},
      {"binary map as loaded",
       {"map.bin"},
       4096,
       [&](const TemporaryDirectory &f) { saveBinaryMapBytes(mapBytes, f.file("map.bin")); }},
      {"CSV export",
       {"map.csv"},
       4096,
       [&](const TemporaryDirectory &f) { saveMap(*map, f.file("map.csv")); }},
      {"PLY export",
       {"map.ply"},
       4096,
       [&](const TemporaryDirectory &f) { saveMap(*map, f.file("map.ply")); }},
      {"PCD export",
       {"map.pcd"},
       4096,
       [&](const TemporaryDirectory &f) { saveMap(*map, f.file("map.pcd")); }},
      {"sparse PLY export",
       {"map.sparse.ply"},
       4096,
       [&](const TemporaryDirectory &f) { saveMap(*map, f.file("map.sparse.ply")); }},
      {"PCD and binary map",
       {"map.pcd", "map.bin"},
       4096,
       [&](const TemporaryDirectory &f) { saveMap(*map, f.file("map._")); }},
      // The MTL, the PNG and the OBJ each the first to outgrow the limit.
      {"mesh MTL",
       {"mesh.obj", "mesh.mtl", "mesh_0.png"},
       64,
       [&](const TemporaryDirectory &f) { mesh.saveObj(f.file("mesh.obj"), true); }},
      {"mesh PNG",
       {"mesh.obj", "mesh.mtl", "mesh_0.png"},
       512,
       [&](const TemporaryDirectory &f) { mesh.saveObj(f.file("mesh.obj"), true); }},
      {"mesh OBJ",
       {"mesh.obj", "mesh.mtl", "mesh_0.png"},
       8192,
       [&](const TemporaryDirectory &f) { mesh.saveObj(f.file("mesh.obj"), true); }},
      {"key-frame JSON",
       {"key_frames.jsonl"},
       256,
       [&](const TemporaryDirectory &f) {
         writeKeyFramesJson(*map, identity, identity, f.file("key_frames.jsonl"));
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    for (const std::string &file : c.files) {
      std::ofstream(folder.file(file), std::ios::binary) << "earlier " << file << '\n';
    }
    const std::map<std::string, std::string> before = folderContent(folder.path());
    testing::internal::CaptureStderr();
    {
      FileSizeLimit limit(c.sizeLimit);
      EXPECT_THROW(c.save(folder), std::runtime_error);
    }
    testing::internal::GetCapturedStderr();
    // Compared file by file: a binary difference would print pages.
    const std::map<std::string, std::string> failed = folderContent(folder.path());
    EXPECT_EQ(failed.size(), before.size()) << "a temporary file was left";
    for (const auto &[file, content] : failed) {
      EXPECT_TRUE(before.count(file) && content == before.at(file))
          << file << " is not the earlier file (" << content.size() << " bytes)";
    }

    // Without the limit the same save replaces every file.
    c.save(folder);
    const std::map<std::string, std::string> after = folderContent(folder.path());
    EXPECT_EQ(after.size(), before.size());
    for (const auto &[file, content] : after) EXPECT_NE(content, before.at(file)) << file;
  }
}

}  // namespace
}  // namespace slam
