#include "slam/files/map_exports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "slam/files/binary_map.h"
#include "slam/map/map.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace slam {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::TemporaryDirectory;

// Key frame 1 is turned half way round z and moved by (1, 2, 3); its two
// points carry RGB colours and normals. Key frame 2 sits at the origin with
// one bare point; key frame 3 has no cloud. Two map points, observed by no
// key frame: exports do not need them to be.
std::unique_ptr<Map> exportMap() {
  auto map = Map::create();
  KeyFrame &k1 = map->addKeyFrame(1);
  k1.mapPose = util::SE3(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0, 0, 0, 1));
  k1.pointCloud = std::make_shared<util::PointCloud>();
  k1.pointCloud->points = {{1, 0, 0}, {0.5f, -2, 0.25f}};
  k1.pointCloud->normals = {{1, 0, 0}, {0, 0, 1}};
  k1.pointCloud->colors.addRgb(255, 0, 0);
  k1.pointCloud->colors.addRgb(0, 128, 255);
  KeyFrame &k2 = map->addKeyFrame(2);
  k2.pointCloud = std::make_shared<util::PointCloud>();
  k2.pointCloud->points = {{1.5f, -2, 10}};
  map->addKeyFrame(3);
  map->setPreviousKeyFrame(2, 1);
  map->setPreviousKeyFrame(3, 2);
  map->addMapPoint(4).position = Eigen::Vector3d(1, 2, 3);
  map->addMapPoint(9).position = Eigen::Vector3d(0.1, 1e-7, 123456789);
  return map;
}

std::unique_ptr<Map> mapWithoutClouds() {
  auto map = exportMap();
  for (KeyFrame &keyFrame : map->keyFrames()) keyFrame.pointCloud.reset();
  return map;
}

template <class Writer>
std::string exportText(Writer writer, const Map &map, bool sparse) {
  std::ostringstream out;
  EXPECT_TRUE(writer(map, sparse, out));
  return out.str();
}

const char *const kPlyHeaderStart =
    "ply\n"
    "format ascii 1.0\n";
const char *const kXyzProperties =
    "property float x\n"
    "property float y\n"
    "property float z\n";

// The second key frame's point lacks colour and normal: zeros.
TEST(MapExportsTest, GoldenDenseExports) {
  const auto map = exportMap();
  EXPECT_EQ(exportText(writeCsv, *map, false),
            "x,y,z,r,g,b,nx,ny,nz\n"
            "0,2,3,255,0,0,-1,0,0\n"
            "0.5,4,3.25,0,128,255,0,0,1\n"
            "1.5,-2,10,0,0,0,0,0,0\n");
  EXPECT_EQ(exportText(writePly, *map, false),
            std::string(kPlyHeaderStart) + "element vertex 3\n" + kXyzProperties +
                "property uint8 red\n"
                "property uint8 green\n"
                "property uint8 blue\n"
                "property float nx\n"
                "property float ny\n"
                "property float nz\n"
                "end_header\n"
                "0.0000 2.0000 3.0000 255 0 0 -1.0000 0.0000 0.0000 \n"
                "0.5000 4.0000 3.2500 0 128 255 0.0000 0.0000 1.0000 \n"
                "1.5000 -2.0000 10.0000 0 0 0 0.0000 0.0000 0.0000 \n");
  // The colour is the float whose bits are 0x00RRGGBB: (255, 0, 0) is
  // 0x00FF0000.
  EXPECT_EQ(exportText(writePcd, *map, false),
            "# .PCD v.7 - Point Cloud Data file format\n"
            "VERSION .7\n"
            "FIELDS x y z rgb\n"
            "SIZE 4 4 4 4\n"
            "TYPE F F F F\n"
            "COUNT 1 1 1 1\n"
            "WIDTH 3\n"
            "HEIGHT 1\n"
            "VIEWPOINT 0 0 0 1 0 0 0\n"
            "POINTS 3\n"
            "DATA ascii\n"
            "0.0000 2.0000 3.0000 2.341805152028775895e-38\n"
            "0.5000 4.0000 3.2500 4.627507918739843413e-41\n"
            "1.5000 -2.0000 10.0000 0.000000000000000000e+00\n");
}

TEST(MapExportsTest, GoldenSparseExports) {
  // Asked for, or because no key frame has points.
  for (const bool sparse : {true, false}) {
    const auto map = sparse ? exportMap() : mapWithoutClouds();
    EXPECT_EQ(exportText(writeCsv, *map, sparse),
              "x,y,z\n"
              "1,2,3\n"
              "0.1,1e-07,1.23457e+08\n");
    EXPECT_EQ(exportText(writePly, *map, sparse), std::string(kPlyHeaderStart) +
                                                      "element vertex 2\n" + kXyzProperties +
                                                      "end_header\n"
                                                      "1 2 3\n"
                                                      "0.1 1e-07 1.23457e+08\n");
    EXPECT_EQ(exportText(writePcd, *map, sparse),
              "# .PCD v.7 - Point Cloud Data file format\n"
              "VERSION .7\n"
              "FIELDS x y z\n"
              "SIZE 4 4 4\n"
              "TYPE F F F\n"
              "COUNT 1 1 1\n"
              "WIDTH 2\n"
              "HEIGHT 1\n"
              "VIEWPOINT 0 0 0 1 0 0 0\n"
              "POINTS 2\n"
              "DATA ascii\n"
              "1 2 3\n"
              "0.1 1e-07 1.23457e+08\n");
  }
}

// The CSV takes its columns from the first cloud with points: a later cloud
// with more columns is cut to them, one with fewer gets zeros; a shorter
// column is padded with zeros too.
TEST(MapExportsTest, CsvColumnsComeFromTheFirstCloud) {
  auto map = exportMap();
  std::swap(map->keyFrame(1, false).pointCloud, map->keyFrame(2, false).pointCloud);
  map->keyFrame(1, false).mapPose = util::SE3();
  map->keyFrame(2, false).pointCloud->normals.pop_back();
  EXPECT_EQ(exportText(writeCsv, *map, false),
            "x,y,z\n"
            "1.5,-2,10\n"
            "1,0,0\n"
            "0.5,-2,0.25\n");
  EXPECT_THAT(exportText(writePly, *map, false), HasSubstr("0.5000 -2.0000 0.2500 0 128 255 "
                                                           "0.0000 0.0000 0.0000 \n"));
}

TEST(MapExportsTest, WritersReportAFailedStream) {
  const auto map = exportMap();
  for (const bool sparse : {false, true}) {
    for (const auto writer : {writeCsv, writePly, writePcd}) {
      std::ostringstream out;
      out.setstate(std::ios::badbit);
      EXPECT_FALSE(writer(*map, sparse, out)) << (sparse ? "sparse" : "dense");
    }
  }
}

class SaveMapTest : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return directory_.file(name); }
  std::string content(const std::string &name) const { return util::readFile(path(name)); }

  TemporaryDirectory directory_;
  std::unique_ptr<Map> map_ = exportMap();
};

TEST_F(SaveMapTest, TheNameChoosesTheOutput) {
  struct Row {
    const char *name;
    const char *expectedStart;  // null: a binary map
  };
  const std::vector<Row> rows = {
      {"map.csv", "x,y,z,r,g,b,nx,ny,nz\n0,2,3,"},
      {"map.sparse.csv", "x,y,z\n1,2,3\n"},
      {"map.ply", "ply\nformat ascii 1.0\nelement vertex 3\n"},
      {"map.sparse.ply", "ply\nformat ascii 1.0\nelement vertex 2\n"},
      {"map.pcd", "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\nFIELDS x y z rgb\n"},
      {"map.sparse.pcd", "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\nFIELDS x y z\n"},
      {"map.sparse.csvx", nullptr},
      {"map.csv.bak", nullptr},
      {"map.csv.csv", nullptr},  // the first ".csv" does not end the name
      {"map.bin", nullptr},
      {"map", nullptr},
  };
  for (const Row &row : rows) {
    saveMap(*map_, path(row.name));
    if (row.expectedStart) {
      EXPECT_THAT(content(row.name), StartsWith(row.expectedStart)) << row.name;
      continue;
    }
    auto loaded = Map::create();
    EXPECT_NO_THROW(loadMap(*loaded, path(row.name))) << row.name;
    EXPECT_EQ(loaded->keyFrameCount(), 3u) << row.name;
    EXPECT_NE(loaded->keyFrame(1, false).pointCloud, nullptr) << row.name;
  }
}

TEST_F(SaveMapTest, CombinedExportWritesPcdAndBinaryMapWithoutClouds) {
  saveMap(*map_, path("out._"));
  EXPECT_THAT(content("out.pcd"), HasSubstr("POINTS 3\n"));
  auto loaded = Map::create();
  loadMap(*loaded, path("out.bin"));
  EXPECT_EQ(loaded->keyFrameCount(), 3u);
  EXPECT_EQ(loaded->mapPointCount(), 2u);
  for (const KeyFrame &keyFrame : loaded->keyFrames()) EXPECT_EQ(keyFrame.pointCloud, nullptr);
  EXPECT_FALSE(util::fileExists(path("out._")));
}

// A binary map in which fewer than one map point in ten carries descriptors
// is saved, with a warning that a run can hardly localise in it; point
// exports, which are not loaded again, never warn.
TEST_F(SaveMapTest, ABinaryMapOfPointsMostlyWithoutDescriptorsIsSavedWithAWarning) {
  struct Row {
    int points, described;
    const char *name;
    const char *binary;  // the binary map written; null: none
    bool warned;
  };
  const std::vector<Row> rows = {
      {20, 1, "map.bin", "map.bin", true},  {20, 0, "out._", "out.bin", true},
      {20, 2, "map.bin", "map.bin", false}, {20, 20, "map.bin", "map.bin", false},
      {0, 0, "map.bin", "map.bin", false},  {20, 0, "map.sparse.ply", nullptr, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::to_string(row.described) + " of " + std::to_string(row.points) + " in " +
                 row.name);
    auto map = Map::create();
    for (int id = 1; id <= row.points; ++id) {
      map->addMapPoint(id).position = Eigen::Vector3d(id, 0, 1);
      if (id <= row.described) map->addDescriptor(id, DescriptorObservationImpl<32>(), 32);
    }
    testing::internal::CaptureStderr();
    saveMap(*map, path(row.name));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, row.warned ? "Orvandel WARN: the map saved to " + path(row.binary) +
                                     " holds descriptors for " + std::to_string(row.described) +
                                     " of its 20 map points: a run that loads it can hardly "
                                     "localise in it\n"
                               : "");
    if (!row.binary) continue;
    auto loaded = Map::create();
    loadMap(*loaded, path(row.binary));
    EXPECT_EQ(loaded->mapPointCount(), std::size_t(row.points));
  }
}

TEST_F(SaveMapTest, FailuresThrowTheMessageAndWarnNamingTheFile) {
  EXPECT_THROW(saveMap(*map_, ""), std::invalid_argument);
  // A file that cannot be opened: the message says why. The new content goes
  // to a file made beside the target, so a writable file in a folder the
  // process may not write cannot be saved either (the superuser may).
  std::ofstream(path("plain.txt")) << "not a folder";
  ASSERT_TRUE(util::createDirectories(path("locked")));
  std::ofstream(path("locked/map.bin")) << "an earlier map";
  ASSERT_EQ(chmod(path("locked/map.bin").c_str(), 0666), 0);
  ASSERT_EQ(chmod(path("locked").c_str(), 0555), 0);
  const struct {
    std::string name;
    std::string opened;  // the file the message names
    std::string reason;
    bool permission;  // the superuser is not refused
  } unopenable[] = {
      {path("missing/map.csv"), path("missing/map.csv"), "No such file or directory", false},
      {path("plain.txt/map.bin"), path("plain.txt/map.bin"), "Not a directory", false},
      {path("plain.txt/map._"), path("plain.txt/map.pcd"), "Not a directory", false},
      {path("locked/map.bin"), path("locked/map.bin"), "Permission denied", true},
  };
  for (const auto &c : unopenable) {
    SCOPED_TRACE(c.name);
    if (c.permission && geteuid() == 0) continue;
    try {
      saveMap(*map_, c.name);
      ADD_FAILURE() << "an unopenable path was written";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), "failed to open " + c.opened + " for writing: " + c.reason);
    }
  }
  EXPECT_EQ(util::readFile(path("locked/map.bin")), "an earlier map");
  ASSERT_EQ(chmod(path("locked").c_str(), 0755), 0);
  // A full device fails when the buffered text reaches it.
  for (const TextMapFormat format :
       {TextMapFormat::kCsv, TextMapFormat::kPly, TextMapFormat::kPcd}) {
    testing::internal::CaptureStderr();
    try {
      writeTextMap(*map_, "/dev/full", format, false);
      ADD_FAILURE() << "writing to a full device succeeded";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), "failed to write map");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvandel WARN: failed to write map to /dev/full\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_THROW(saveMap(*map_, "/dev/full"), std::runtime_error);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("/dev/full"));
}

}  // namespace
}  // namespace slam
