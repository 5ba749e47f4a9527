// What the binary map reader refuses and how it names the fault, starting
// from maps the writer writes: a byte patched at a known place is refused
// with the record it belongs to and the offset of its field, and what the
// engine itself may write reads back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/files/binary_map.h"
#include "slam/files/map_comparison_test_helpers.h"
#include "slam/files/rich_map_test_helpers.h"
#include "slam/map/map.h"
#include "slam/map/map_search.h"
#include "testing/temporary_directory.h"

namespace slam {
namespace {

std::string writtenMap(const Map &map) {
  std::ostringstream out;
  EXPECT_TRUE(writeBinaryMap(map, out, true));
  return out.str();
}

template <class T>
T fieldAt(const std::string &bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

template <class T>
void patchField(std::string &bytes, std::size_t at, T value) {
  std::memcpy(&bytes[at], &value, sizeof(T));
}

// Where the fields of file_test::richMap(0) lie, as a live session writes
// it (cameras 0, 1 and 2). Counted from the start: the version block (28
// bytes), 4 descriptor entries of 52 bytes, map points 10 to 13 with 2, 1,
// 0 and 1 descriptors, the pinhole, BAL and normalised cameras, then key
// frames 1, 2 and 5. Key frame 5 comes last: its two links, three zero
// cloud counts and its pose prior (a flag and 273 bytes) are counted from
// the end.
constexpr std::size_t kSecondDescriptorIndex = 28 + 4 + 52;
constexpr std::size_t kFirstMapPointId = 240 + 4;
constexpr std::size_t kSecondMapPointId = kFirstMapPointId + 40;
constexpr std::size_t kCameraCount = 388;
constexpr std::size_t kPinholeFx = 392 + 4 + 128 + 8;
constexpr std::size_t kBalCameraId = kPinholeFx + 32;
constexpr std::size_t kBalF = kBalCameraId + 4 + 128 + 8;
constexpr std::size_t kKeyFrameCount = kBalF + 24 + 4 + 128 + 8;
constexpr std::size_t kFirstKeyFrameTime = kKeyFrameCount + 4 + 4;
// Time, two poses, vioPrior, previous id, constraint flag, observation
// count, then depth, useDepth, map point and key-point count.
constexpr std::size_t kFirstKeyPointCamera =
    kFirstKeyFrameTime + 8 + 256 + 1 + 4 + 4 + 4 + 4 + 1 + 4 + 4;
constexpr std::size_t kPriorFromEnd = 273;
// Key frame 1's poses (column-major 4x4 doubles) and the prior's quaternion
// (x, y, z, w after its time, position, covariance and flag).
constexpr std::size_t kFirstMapPose = kFirstKeyFrameTime + 8;
constexpr std::size_t kFirstOdometryPose = kFirstMapPose + 128;
constexpr std::size_t kPriorOrientationFromEnd = kPriorFromEnd - 8 - 24 - 72 - 1;
constexpr std::size_t kSecondLinkTargetFromEnd = kPriorFromEnd + 1 + 12 + 208 - 4;

class BinaryMapRefusalTest : public testing::Test {
 protected:
  void SetUp() override {
    bytes_ = writtenMap(*file_test::richMap(0));
    // The layout above, checked against the values the map holds.
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, kSecondDescriptorIndex), 2u);
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, kFirstMapPointId), 10u);
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, kSecondMapPointId), 11u);
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, kCameraCount), 3u);
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, kCameraCount + 4), 0u);
    ASSERT_EQ(fieldAt<double>(bytes_, kPinholeFx), 400.0);
    ASSERT_EQ(fieldAt<double>(bytes_, kPinholeFx + 24), 240.0);
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, kBalCameraId), 1u);
    ASSERT_EQ(fieldAt<double>(bytes_, kBalF), 300.0);
    ASSERT_EQ(fieldAt<double>(bytes_, kBalF + 16), -0.001);
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, kKeyFrameCount), 3u);
    ASSERT_EQ(fieldAt<double>(bytes_, kFirstKeyFrameTime), 0.5);
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, kFirstKeyPointCamera), 0u);
    ASSERT_EQ(fieldAt<float>(bytes_, kFirstKeyPointCamera + 4), 0.1f);
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, fromEnd(kSecondLinkTargetFromEnd)), 2u);
    ASSERT_EQ(fieldAt<std::uint32_t>(bytes_, fromEnd(kSecondLinkTargetFromEnd + 4)), 5u);
    ASSERT_EQ(fieldAt<double>(bytes_, fromEnd(kPriorFromEnd)), 1.25);
    ASSERT_EQ(fieldAt<double>(bytes_, kFirstMapPose + 12 * 8), 1.0);  // x of the position
    ASSERT_EQ(fieldAt<double>(bytes_, kFirstOdometryPose + 12 * 8), 1.1);
    ASSERT_EQ(fieldAt<double>(bytes_, fromEnd(kPriorOrientationFromEnd - 24)), 1.0);  // w
  }

  // Applies `change` to each entry of the 3x3 block of the pose at `at`.
  static void patchRotation(std::string &b, std::size_t at,
                            const std::function<double(int row, int column, double)> &change) {
    for (int column = 0; column < 3; ++column) {
      for (int row = 0; row < 3; ++row) {
        const std::size_t entry = at + 8 * (4 * column + row);
        patchField(b, entry, change(row, column, fieldAt<double>(b, entry)));
      }
    }
  }

  std::size_t fromEnd(std::size_t distance) const { return bytes_.size() - distance; }

  // The message of loadMap's exception, or "" when the file loads.
  std::string loadError(const std::string &bytes) {
    std::ofstream(path_, std::ios::binary) << bytes;
    try {
      loadMap(*map_, path_);
    } catch (const std::runtime_error &e) {
      return e.what();
    }
    return "";
  }

  std::string bytes_;
  testing_support::TemporaryDirectory directory_;
  const std::string path_ = directory_.file("map.bin");
  std::unique_ptr<Map> map_ = Map::create();
};

TEST_F(BinaryMapRefusalTest, EachFaultIsNamedWithItsRecordAndByte) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const std::size_t size = bytes_.size();
  auto at = [](std::size_t offset) { return " at byte " + std::to_string(offset); };
  struct Row {
    const char *name;
    std::function<void(std::string &)> fault;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"version of length 7", [](std::string &b) { patchField<std::uint32_t>(b, 0, 7); },
       "version block: length 7 is not 6" + at(0)},
      {"descriptor index given twice",
       [](std::string &b) { patchField<std::uint32_t>(b, kSecondDescriptorIndex, 1); },
       "descriptor entry 1: index 1 given twice" + at(kSecondDescriptorIndex)},
      {"map point id 0", [](std::string &b) { patchField<std::uint32_t>(b, kFirstMapPointId, 0); },
       "map point 0: id 0 is outside 1 to 1073741823" + at(kFirstMapPointId)},
      {"map point id given twice",
       [](std::string &b) { patchField<std::uint32_t>(b, kSecondMapPointId, 10); },
       "map point 10: id 10 given twice" + at(kSecondMapPointId)},
      // Camera 0's id then reads as a count of 0 key frames.
      {"camera count 0", [](std::string &b) { patchField<std::uint32_t>(b, kCameraCount, 0); },
       std::to_string(size - kCameraCount - 8) + " bytes follow the end of the map" +
           at(kCameraCount + 8)},
      {"focal length 0", [](std::string &b) { patchField(b, kPinholeFx, 0.0); },
       "camera 0: focal length fx 0 is not positive" + at(kPinholeFx)},
      {"focal length -1", [](std::string &b) { patchField(b, kPinholeFx + 8, -1.0); },
       "camera 0: focal length fy -1 is not positive" + at(kPinholeFx + 8)},
      {"focal length 1e300", [](std::string &b) { patchField(b, kPinholeFx, 1e300); },
       "camera 0: focal length fx 1e+300 is beyond 10000000" + at(kPinholeFx)},
      {"principal point -1e300", [](std::string &b) { patchField(b, kPinholeFx + 16, -1e300); },
       "camera 0: principal point cx -1e+300 is beyond 10000000" + at(kPinholeFx + 16)},
      {"principal point not a number", [](std::string &b) { patchField(b, kPinholeFx + 24, kNaN); },
       "camera 0: principal point cy nan is not finite" + at(kPinholeFx + 24)},
      {"BAL focal length 0", [](std::string &b) { patchField(b, kBalF, 0.0); },
       "camera 1: focal length f 0 is not positive" + at(kBalF)},
      {"BAL coefficient 1e300", [](std::string &b) { patchField(b, kBalF + 8, 1e300); },
       "camera 1: radial coefficient k1 1e+300 is beyond 10000000" + at(kBalF + 8)},
      {"infinite BAL coefficient", [](std::string &b) { patchField(b, kBalF + 16, -kInfinity); },
       "camera 1: radial coefficient k2 -inf is not finite" + at(kBalF + 16)},
      // Ids below 1,000,000 are read 1,000,000 higher: camera 0 is
      // 1,000,000 already.
      {"camera ids 0 and 1,000,000",
       [](std::string &b) { patchField<std::uint32_t>(b, kBalCameraId, 1000000); },
       "camera 1000000: id 1000000 is read as camera 1000000, which the file gave before" +
           at(kBalCameraId)},
      {"key frame count beyond the file",
       [](std::string &b) { patchField<std::uint32_t>(b, kKeyFrameCount, 1000); },
       "key frame count 1000 is more than the " + std::to_string(size - kKeyFrameCount - 4) +
           " bytes left can hold" + at(kKeyFrameCount)},
      {"key frame time not a number",
       [](std::string &b) { patchField(b, kFirstKeyFrameTime, kNaN); },
       "key frame 1: time nan is not finite" + at(kFirstKeyFrameTime)},
      // What is no rotation: zero, scaled, sheared or mirrored blocks, a
      // quaternion of zero or of length 2.
      {"map pose of a zero block",
       [](std::string &b) {
         patchRotation(b, kFirstMapPose, [](int, int, double) { return 0.0; });
       },
       "key frame 1: map pose has no rotation: its 3x3 block is not a rotation" +
           at(kFirstMapPose)},
      {"odometry pose scaled by 2",
       [](std::string &b) {
         patchRotation(b, kFirstOdometryPose, [](int, int, double v) { return 2 * v; });
       },
       "key frame 1: odometry pose has no rotation: its 3x3 block is not a rotation" +
           at(kFirstOdometryPose)},
      {"map pose sheared",
       [](std::string &b) {
         patchRotation(b, kFirstMapPose,
                       [](int row, int column, double v) { return v + (row == 0 && column == 1); });
       },
       "key frame 1: map pose has no rotation: its 3x3 block is not a rotation" +
           at(kFirstMapPose)},
      {"map pose mirrored",
       [](std::string &b) {
         patchRotation(b, kFirstMapPose, [](int, int column, double v) { return column ? v : -v; });
       },
       "key frame 1: map pose has no rotation: its 3x3 block is not a rotation" +
           at(kFirstMapPose)},
      {"prior orientation of zero",
       [size](std::string &b) {
         patchField(b, size - kPriorOrientationFromEnd + 24, 0.0);  // w; x, y, z are 0
       },
       "key frame 5, pose prior: orientation of length 0 is not a rotation" +
           at(size - kPriorOrientationFromEnd)},
      {"prior orientation of length 2",
       [size](std::string &b) { patchField(b, size - kPriorOrientationFromEnd + 24, 2.0); },
       "key frame 5, pose prior: orientation of length 2 is not a rotation" +
           at(size - kPriorOrientationFromEnd)},
      {"key point of a camera not in the file",
       [](std::string &b) { patchField<std::uint32_t>(b, kFirstKeyPointCamera, 7); },
       "key frame 1, observation 0, key point 0: camera 7 is not in the file" +
           at(kFirstKeyPointCamera)},
      {"link target given twice",
       [size](std::string &b) { patchField<std::uint32_t>(b, size - kSecondLinkTargetFromEnd, 1); },
       "key frame 5, link 1: target key frame 1 given twice" + at(size - kSecondLinkTargetFromEnd)},
      {"infinite prior time",
       [size](std::string &b) { patchField(b, size - kPriorFromEnd, kInfinity); },
       "key frame 5, pose prior: time inf is not finite" + at(size - kPriorFromEnd)},
      {"file cut inside the last prior", [](std::string &b) { b.resize(b.size() - 10); },
       "key frame 5, pose prior: the file ends" + at(size - 10)},
      {"a byte after the map", [](std::string &b) { b.push_back('\0'); },
       "1 byte follows the end of the map" + at(size)},
      {"two maps joined", [](std::string &b) { b += b; },
       std::to_string(size) + " bytes follow the end of the map" + at(size)},
  };
  ASSERT_EQ(loadError(bytes_), "");
  const std::string lead = "failed to read map from " + path_ + ": ";
  for (const Row &row : rows) {
    std::string damaged = bytes_;
    row.fault(damaged);
    EXPECT_EQ(loadError(damaged), lead + row.message) << row.name;
    EXPECT_EQ(map_->keyFrameCount() + map_->mapPointCount() + map_->cameraCount(), 0u) << row.name;
  }
}

// What the engine may write reads back as it was: normals that are not of
// unit length (a neighbourhood whose spread overflowed single precision gave
// zero or NaN normals), the cameras of a live session as they start and as an
// optimiser moves them, cameras in pixels up to what a calibration gives, an
// empty map.
TEST(BinaryMapWrittenByTheEngineTest, ReadsBack) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  auto withParameters = [](std::vector<double> pinhole, std::vector<double> bal) {
    auto map = file_test::richMap();
    map->camera(1000000).model = Camera::Model::create(1, pinhole.data(), 4);
    map->camera(1000001).model = Camera::Model::create(2, bal.data(), 3);
    return map;
  };
  struct Row {
    const char *name;
    std::function<std::unique_ptr<Map>()> map;
  };
  const std::vector<Row> rows = {
      {"normals NaN, infinite and zero",
       [&] {
         auto map = file_test::richMap();
         map->keyFrame(1, false).pointCloud->normals = {
             {kNaN, kNaN, 0}, {kInfinity, 0, -kInfinity}, {0, 0, 0}};
         return map;
       }},
      {"cameras as a live session starts them",
       [&] {
         return withParameters({1, 1, 0, 0}, {1, 0, 0});
       }},
      {"cameras an optimiser moved",
       [&] {
         return withParameters({0.97, 1.02, -0.013, 0.004}, {1.01, -0.2, 0.05});
       }},
      {"cameras at the limits",
       [&] {
         return withParameters({1e7, 1e-9, -1e7, 1e7}, {1e7, -1e7, 1e7});
       }},
      {"an empty map", [] { return Map::create(); }},
      // Key-frame quaternions that drifted off unit length are written as
      // rotations; a prior keeps its quaternion as computed: rounded to
      // single precision, or as far off unit length as a host's orientation
      // the engine takes (under 1e-3).
      {"quaternions off unit length",
       [&] {
         auto map = file_test::richMap();
         map->keyFrame(1, false).mapPose.orientation.coeffs() *= 1.01;
         map->keyFrame(2, false).odometryPose.orientation.coeffs() *= 0.98;
         odometry::PosePrior rounded = file_test::posePrior(true);
         rounded.orientation =
             Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()))
                 .cast<double>();
         map->removeAttachments(2);
         *map->addAttachment(2) = KeyFrameAttachment(rounded);
         odometry::PosePrior hosts = file_test::posePrior(true);
         hosts.orientation.coeffs() *= 1.0009;
         map->removeAttachments(5);
         *map->addAttachment(5) = KeyFrameAttachment(hosts);
         return map;
       }},
  };
  for (const Row &row : rows) {
    const std::unique_ptr<Map> original = row.map();
    std::istringstream in(writtenMap(*original));
    auto loaded = Map::create();
    std::string error = "unchanged";
    ASSERT_TRUE(readBinaryMap(*loaded, in, &error)) << row.name << ": " << error;
    EXPECT_EQ(error, "") << row.name;
    EXPECT_EQ(file_test::mapDifference(*original, *loaded), "") << row.name;
    MapSearch::create()->fullConsistencyCheck(*loaded);
  }
}

}  // namespace
}  // namespace slam
