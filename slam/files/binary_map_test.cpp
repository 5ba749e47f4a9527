/*
 * Tests for writing and reading the binary map format: round trips of a rich map, the values the
 * file normalises, the exact byte layout of a small map, and how damaged or hostile input is
 * refused. Helpers write and read through in-memory streams. BinaryMapFileTest goes through a file
 * on disk and loadMap, and turns its exception into a message. CraftedMap lays a small valid file
 * out field by field with the Bytes builder, so each table row can change one field and check that
 * loading fails and leaves the map empty. The last test truncates and randomly flips bytes of a
 * valid file to check that a read either fails or gives a map that round-trips.
 */
#include "slam/files/binary_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "slam/files/map_comparison_test_helpers.h"
#include "slam/files/rich_map_test_helpers.h"
#include "slam/map/map.h"
#include "slam/map/map_search.h"
#include "testing/named_pipe.h"
#include "testing/temporary_directory.h"

namespace slam {
namespace {

using file_test::mapDifference;
using file_test::observe;
using file_test::richMap;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::TemporaryDirectory;

// 2^32 - 16, used as a count or length that the bytes left in any of these files cannot hold;
// reading it must fail rather than allocate for it.
constexpr std::uint32_t kHuge = 0xfffffff0u;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Serialises into memory. A writer failure is recorded as a non-fatal test failure and the bytes
// produced so far are still returned.
std::string write(const Map &map, bool writePointClouds = true) {
  std::ostringstream out;
  EXPECT_TRUE(writeBinaryMap(map, out, writePointClouds));
  return out.str();
}

// Parses the bytes into the given map and returns the reader's result; it does not catch the
// exception a version mismatch raises.
bool read(Map &map, const std::string &bytes) {
  std::istringstream in(bytes);
  return readBinaryMap(map, in);
}

TEST(BinaryMapTest, EveryRecordKindReadsBackEqual) {
  const auto original = richMap();
  const std::string bytes = write(*original);
  auto loaded = Map::create();
  ASSERT_TRUE(read(*loaded, bytes));
  EXPECT_EQ(mapDifference(*original, *loaded), "");
  // The loaded map must pass the full consistency check, which stops the process when it fails.
  MapSearch::create()->fullConsistencyCheck(*loaded);
  // Descriptors come back 32 bytes wide whatever the rich map used.
  EXPECT_EQ(loaded->descriptorSize(), 32u);
  // A staging key frame is not restored by a load.
  EXPECT_EQ(loaded->stagingKeyFrame(), nullptr);
  // Key frame 5's observations come back in the order they had in the rich map.
  EXPECT_EQ(loaded->keyFrameMapPoints(5), (std::vector<std::int32_t>{11, 12, 13}));
  EXPECT_EQ(loaded->observerCount(10), 2u);

  // Reading replaces what the map held.
  ASSERT_TRUE(read(*loaded, bytes));
  // Reading again into the already filled map must give the same map, not duplicated records.
  EXPECT_EQ(mapDifference(*original, *loaded), "");
}

// What the file does not keep: link weights, descriptor scales, the width of
// 64-byte descriptors, gray colours as such, camera ids below 1,000,000.
TEST(BinaryMapTest, ValuesTheFileNormalises) {
  auto map = Map::create();
  const double pinhole[] = {400, 400, 320, 240};
  // Model type 1 with four parameters, the same type and count CraftedMap uses. Id 3 is below
  // 1,000,000, so the load shifts it.
  map->addCamera(3).model = Camera::Model::create(1, pinhole, 4);
  map->addMapPoint(1).position = Eigen::Vector3d(1, 2, 3);
  // Bytes 1 to 64, so the loaded descriptor can be compared against the first 32.
  DescriptorObservationImpl<64> wide;
  for (int i = 0; i < 64; ++i) wide.bytes[i] = static_cast<std::uint8_t>(i + 1);
  wide.scale = 2.0f;
  wide.logDistance = 1.5f;
  map->addDescriptor(1, wide, 64);
  KeyFrame &k1 = map->addKeyFrame(1);
  k1.pointCloud = std::make_shared<util::PointCloud>();
  k1.pointCloud->points = {{1, 1, 1}, {2, 2, 2}};
  k1.pointCloud->colors.addGray(7);
  k1.pointCloud->colors.addGray(200);
  KeyFrame &k2 = map->addKeyFrame(2);
  k2.time = 1;
  // A cloud without points writes the same three zero counts as no cloud, so it loads as nullptr
  // (checked below).
  k2.pointCloud = std::make_shared<util::PointCloud>();  // empty: no cloud
  map->setPreviousKeyFrame(2, 1);
  // The weight 0.25 is not stored; the loaded link reads 1.0.
  map->addLoopClosureLink(2, 1).weight = 0.25;
  // Key frame 2 observes map point 1 with depth -1 through one key point of camera 3 at (0.5,
  // 0.5).
  observe(*map, 2, 1, -1, {{3, 0.5f, 0.5f}});

  auto loaded = Map::create();
  ASSERT_TRUE(read(*loaded, write(*map)));
  EXPECT_FALSE(loaded->hasCamera(3));
  ASSERT_TRUE(loaded->hasCamera(1000003));
  // The key point's camera id is shifted with the camera, so the observation still refers to an
  // existing camera.
  EXPECT_EQ(loaded->observation(2, 1).keyPoints[0].camera, 1000003);
  EXPECT_EQ(loaded->loopClosureLinks(2).begin()->weight, 1.0);
  const DescriptorObservation &d = *loaded->descriptors(1).begin();
  EXPECT_EQ(loaded->descriptorSize(), 32u);
  // Only the first 32 of the 64 bytes survive.
  EXPECT_EQ(std::memcmp(d.descriptor(), wide.bytes.data(), 32), 0);
  // The scale is not stored, so it reads back as zero; logDistance is kept.
  EXPECT_EQ(d.scale, 0.0f);
  EXPECT_EQ(d.logDistance, 1.5f);
  const util::PointColors &colors = loaded->keyFrame(1, false).pointCloud->colors;
  EXPECT_EQ(colors.channels, 3);
  // Each gray value becomes three equal channels: 7 gives 7, 7, 7 and 200 gives 200, 200, 200.
  EXPECT_EQ(colors.data, (std::vector<std::uint8_t>{7, 7, 7, 200, 200, 200}));
  EXPECT_EQ(loaded->keyFrame(2, false).pointCloud, nullptr);

  // A second round keeps the shifted id.
  auto again = Map::create();
  // 1000003 is not below 1,000,000, so a second load leaves it as it is.
  ASSERT_TRUE(read(*again, write(*loaded)));
  EXPECT_TRUE(again->hasCamera(1000003));
  EXPECT_EQ(again->observation(2, 1).keyPoints[0].camera, 1000003);
}

TEST(BinaryMapTest, WithoutPointCloudsEveryKeyFrameWritesThreeZeroCounts) {
  const auto map = richMap();
  auto loaded = Map::create();
  // Same map without clouds; the size difference below is exactly the cloud payload.
  const std::string bytes = write(*map, false);
  ASSERT_TRUE(read(*loaded, bytes));
  for (const KeyFrame &keyFrame : loaded->keyFrames()) EXPECT_EQ(keyFrame.pointCloud, nullptr);
  // Key frame 1 had 3 points with normals and colours, key frame 2 two
  // points: 3 * (12 + 12 + 3) + 2 * 12 bytes fewer.
  EXPECT_EQ(write(*map).size() - bytes.size(), 3u * 27 + 2 * 12);
}

// Little-endian fields, as the format lays them out.
class Bytes {
 public:
  // Copies the value's bytes in host order, so the expected bytes match the format only on a
  // little-endian host.
  template <class T>
  Bytes &put(T value) {
    data_.append(reinterpret_cast<const char *>(&value), sizeof(T));
    return *this;
  }
  // Sixteen doubles in Eigen's default column-major order, 8 bytes each.
  Bytes &pose(const Eigen::Matrix4d &m) {
    data_.append(reinterpret_cast<const char *>(m.data()), 128);
    return *this;
  }
  Bytes &identityPose() { return pose(Eigen::Matrix4d::Identity()); }
  // Takes the length separately from the text so a test can make the two disagree; each character
  // is widened to a 4-byte field.
  Bytes &version(const std::string &text, std::uint32_t length) {
    put(length);
    for (const char c : text) put(static_cast<std::uint32_t>(c));
    return *this;
  }
  const std::string &str() const { return data_; }

 private:
  std::string data_;
};

// Fixes the byte layout exactly: one descriptor, one map point, one camera and one key frame with
// a single observation.
TEST(BinaryMapTest, GoldenBytesOfASmallMap) {
  auto map = Map::create();
  map->addMapPoint(7).position = Eigen::Vector3d(1, 2, 3);
  DescriptorObservationImpl<32> d;
  for (int i = 0; i < 32; ++i) d.bytes[i] = static_cast<std::uint8_t>(i);
  d.direction = {{1.0f, 0.0f, 0.0f}};
  d.logDistance = 0.5f;
  map->addDescriptor(7, d, 32);
  KeyFrame &k = map->addKeyFrame(1);
  k.time = 0.5;
  // Key frame 1 sees point 7 with depth -1 through camera 1000000 at (0.25, 0.5).
  observe(*map, 1, 7, -1.0f, {{1000000, 0.25f, 0.5f}});
  // Model type 0 with no parameters, so the camera record has no parameter bytes.
  map->addCamera(1000000).model = Camera::Model::create(0, nullptr, 0);

  const std::string bytes = write(*map);
  // The length 6, then six 4-byte characters: 4 + 6 * 4 = 28 bytes. The explicit length is needed
  // because the literal holds NUL bytes.
  const std::string version(
      "\x06\0\0\0"
      "1\0\0\0.\0\0\0"
      "2\0\0\0"
      "3\0\0\0.\0\0\0"
      "1\0\0\0",
      28);
  EXPECT_EQ(bytes.substr(0, 28), version);

  Bytes expected;
  // After the version come the descriptor count 1 and the first descriptor's index 1.
  expected.version("1.23.1", 6).put<std::uint32_t>(1).put<std::uint32_t>(1);
  for (int i = 0; i < 32; ++i) expected.put<std::uint8_t>(static_cast<std::uint8_t>(i));
  // Index 4 + descriptor 32 + direction 12 + logDistance 4 = 52 bytes.
  expected.put(1.0f).put(0.0f).put(0.0f).put(0.5f);  // a 52-byte entry
  // Map point count, then id 7 and its position; the next line gives its one descriptor reference,
  // index 1: 4 + 24 + 4 + 4 = 36 bytes.
  expected.put<std::uint32_t>(1).put<std::uint32_t>(7).put(1.0).put(2.0).put(3.0);
  expected.put<std::uint32_t>(1).put<std::uint32_t>(1);
  // Camera count, then the id as stored and its pose; the next line gives model type 0 and zero
  // parameters: 4 + 128 + 4 + 4 = 140 bytes.
  expected.put<std::uint32_t>(1).put<std::uint32_t>(1000000).identityPose();
  expected.put<std::uint32_t>(0).put<std::uint32_t>(0);
  // Key frame count, id, time, map pose and odometry pose; then come vioPrior, previous id 0
  // (none) and constraint flag 0.
  expected.put<std::uint32_t>(1).put<std::uint32_t>(1).put(0.5).identityPose().identityPose();
  expected.put<std::uint8_t>(0).put<std::uint32_t>(0).put<std::uint32_t>(0);
  // Observation count, depth, useDepth, point id; the next line gives the key point count and one
  // key point (camera, x, y). The observation takes 25 bytes.
  expected.put<std::uint32_t>(1).put(-1.0f).put<std::uint8_t>(0).put<std::uint32_t>(7);
  expected.put<std::uint32_t>(1).put<std::uint32_t>(1000000).put(0.25f).put(0.5f);
  expected.put<std::uint32_t>(0);                                              // links
  expected.put<std::uint32_t>(0).put<std::uint32_t>(0).put<std::uint32_t>(0);  // cloud
  expected.put<std::uint8_t>(0);                                               // prior
  EXPECT_EQ(bytes, expected.str());
  // 28 + 4 + 52 + 4 + 36 + 4 + 140 + 4 + 298 + 25 = 595. The 298 is the key frame without its
  // observation: 4 + 8 + 256 + 1 + 4 + 4 + 4 + 4 + 12 + 1.
  EXPECT_EQ(bytes.size(), 28u + 4 + 52 + 4 + 36 + 4 + 140 + 4 + 298 + 25);
}

class BinaryMapFileTest : public testing::Test {
 protected:
  // Every call writes the same path, replacing the previous file.
  std::string save(const std::string &bytes) {
    const std::string path = directory_.file("map.bin");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The message of loadMap's exception, or "" when it loads.
  std::string loadError(const std::string &bytes) {
    const std::string path = save(bytes);
    try {
      loadMap(*map_, path);
    } catch (const std::runtime_error &e) {
      return e.what();
    }
    return "";
  }

  TemporaryDirectory directory_;
  // Shared by all loads in one test. Each load replaces its content, and the tests check that a
  // refused load leaves it empty.
  std::unique_ptr<Map> map_ = Map::create();
};

TEST_F(BinaryMapFileTest, AnotherVersionIsRefusedWithTheVersionMessage) {
  std::string bytes = write(*richMap());
  // Byte 24 is the first byte of the sixth character field (4 + 5 * 4).
  bytes[24] = '0';  // the last character: 1.23.0
  EXPECT_EQ(loadError(bytes),
            "Binary map version (1.23.0) must be the same as the SDK version (1.23.1)");
  // The refused load leaves no key frames in the map.
  EXPECT_EQ(map_->keyFrameCount(), 0u);
}

TEST_F(BinaryMapFileTest, MissingFileAndUnreadableMapAreNamed) {
  const std::string missing = directory_.file("none.bin");
  try {
    loadMap(*map_, missing);
    ADD_FAILURE() << "a missing file loaded";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "failed to open " + missing + " for reading");
  }
  // "not " is the version length, 0x20746f6e.
  const std::string error = loadError("not a map");
  // The message names the section, the offending value and the byte offset where it was read.
  EXPECT_EQ(error, "failed to read map from " + directory_.file("map.bin") +
                       ": version block: length 544501614 is not 6 at byte 0");

  // A named pipe would wait for a writer: it is not opened.
  testing_support::NamedPipe pipe(directory_.file("pipe.bin"));
  ASSERT_TRUE(pipe.created());
  try {
    loadMap(*map_, pipe.path());
    ADD_FAILURE() << "a named pipe loaded";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to open " + pipe.path() + " for reading: not a regular file");
  }
  EXPECT_FALSE(pipe.releasedAReader());
}

// A small valid map written field by field, each field open to a fault: map
// points 7 and 8, camera 0 (read as 1,000,000), key frames 1 and 2, the
// second with a constraint, observations, a link, a cloud and a prior.
struct CraftedMap {
  // Written before the six characters, so it can disagree with them.
  std::uint32_t versionLength = 6;
  std::uint32_t descriptorCount = 2;
  // Setting this to 1 repeats the first descriptor's index.
  std::uint32_t secondDescriptorIndex = 2;
  std::uint32_t mapPointCount = 2;
  // Setting this to 7 repeats the first map point's id.
  std::uint32_t secondMapPointId = 8;
  std::uint32_t secondPointDescriptorCount = 1;
  // The index the second map point names; 2 is the second descriptor.
  std::uint32_t descriptorReference = 2;
  // Used for both the camera record and every key point, so by default they agree.
  std::uint32_t cameraId = 0;
  // Type 1 expects four parameters.
  std::uint32_t cameraType = 1;
  std::uint32_t cameraParameterCount = 4;
  std::uint32_t keyFrameCount = 2;
  std::uint32_t firstKeyFrameId = 1;
  // 0 means no previous key frame.
  std::uint32_t firstPrevious = 0;
  std::uint32_t firstConstraintFlag = 0;
  std::uint32_t secondKeyFrameId = 2;
  // Chains key frame 2 to key frame 1; a chained key frame carries a constraint unless
  // constraintFlag is 0.
  std::uint32_t secondPrevious = 1;
  double secondTime = 2.0;
  std::uint8_t vioPrior = 1;
  // 1 writes a pose and an 18-float uncertainty after the flag, 0 writes nothing more, and any
  // other value writes only the flag.
  std::uint32_t constraintFlag = 1;
  std::uint32_t observationCount = 2;
  // The map point ids of key frame 2's observations, one record each.
  std::vector<std::uint32_t> observedPoints = {7, 8};
  std::uint8_t useDepth = 1;
  // Only the count field follows this; at most two key points are actually written, so a large
  // count runs past the data.
  std::uint32_t keyPointCount = 1;
  std::uint32_t keyPointCamera = 0;
  std::uint32_t linkCount = 1;
  // A link must leave the key frame being read, which is key frame 2.
  std::uint32_t linkFrom = 2;
  std::uint32_t linkTo = 1;
  // Each of these three counts may differ from the data: two points are always written, and at
  // most two normals and two colours.
  std::uint32_t pointCount = 2;
  std::uint32_t normalCount = 2;
  std::uint32_t colorCount = 2;
  // When set, keeps only 100 of the prior's 273 bytes, so the file ends inside it.
  bool truncatePrior = false;
  // Values of the second key frame and of the records it refers to.
  double mapPointX = 4.0;
  Eigen::Matrix4d cameraPose = Eigen::Matrix4d::Identity();
  double cameraParameter = 100.0;
  Eigen::Matrix4d mapPose = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d odometryPose = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d constraintPose = Eigen::Matrix4d::Identity();
  float constraintUncertainty = 0.01f;
  float depth = -1.0f;
  float keyPointX = 0.3f;
  Eigen::Matrix4d linkPose = Eigen::Matrix4d::Identity();
  float linkUncertainty = 0.02f;
  float cloudX = 1.0f;
  double priorTime = 1.5;
  double priorX = 0.0;
  double priorVariance = 0.5;
  double priorOrientationVariance = std::numeric_limits<double>::infinity();
  double priorQuaternionW = 1.0;
  float priorTransformEntry = 1.0f;

  std::string bytes() const {
    Bytes b;
    b.version("1.23.1", versionLength).put(descriptorCount);
    // The first index is fixed at 1. The bytes start at the index, so the two descriptors differ.
    for (const std::uint32_t index : {1u, secondDescriptorIndex}) {
      b.put(index);
      for (int i = 0; i < 32; ++i) b.put(static_cast<std::uint8_t>(index + i));
      // Direction (0, 0, 1) and logDistance 0.5.
      b.put(0.0f).put(0.0f).put(1.0f).put(0.5f);
    }
    b.put(mapPointCount);
    // Map point 7 with one descriptor reference, index 1.
    b.put<std::uint32_t>(7).put(1.0).put(2.0).put(3.0).put<std::uint32_t>(1).put<std::uint32_t>(1);
    b.put(secondMapPointId).put(mapPointX).put(5.0).put(6.0).put(secondPointDescriptorCount);
    b.put(descriptorReference);
    b.put<std::uint32_t>(1).put(cameraId).pose(cameraPose).put(cameraType);
    b.put(cameraParameterCount);
    // At most four parameters are written whatever the count says, so a count of 100 leaves the
    // file short.
    for (std::uint32_t i = 0; i < std::min(cameraParameterCount, 4u); ++i) {
      b.put(i == 0 ? cameraParameter : 100.0 + i);
    }
    b.put(keyFrameCount);
    // Key frame 1: one observation, nothing else.
    b.put(firstKeyFrameId).put(1.0).identityPose().identityPose().put<std::uint8_t>(0);
    b.put(firstPrevious).put(firstConstraintFlag);
    // One observation of point 7: depth 2, useDepth 1, one key point.
    b.put<std::uint32_t>(1).put(2.0f).put<std::uint8_t>(1).put<std::uint32_t>(7);
    b.put<std::uint32_t>(1).put(cameraId).put(0.1f).put(0.2f);
    // Link count, then the point, normal and colour counts, all zero; the next byte says there is
    // no prior.
    b.put<std::uint32_t>(0).put<std::uint32_t>(0).put<std::uint32_t>(0).put<std::uint32_t>(0);
    b.put<std::uint8_t>(0);
    // Key frame 2: everything.
    b.put(secondKeyFrameId).put(secondTime).pose(mapPose).pose(odometryPose).put(vioPrior);
    b.put(secondPrevious).put(constraintFlag);
    if (constraintFlag == 1) {
      b.pose(constraintPose);
      // Eighteen floats, the tenth of which comes from the field.
      for (int i = 0; i < 18; ++i) b.put(i == 9 ? constraintUncertainty : 0.01f);
    }
    b.put(observationCount);
    for (const std::uint32_t point : observedPoints) {
      b.put(depth).put(useDepth).put(point).put(keyPointCount);
      for (std::uint32_t i = 0; i < std::min(keyPointCount, 2u); ++i) {
        b.put(keyPointCamera).put(keyPointX).put(0.4f);
      }
    }
    b.put(linkCount).put(linkFrom).put(linkTo).pose(linkPose);
    for (int i = 0; i < 18; ++i) b.put(i == 0 ? linkUncertainty : 0.02f);
    b.put(pointCount);
    // The points (0, 2, 3) and (cloudX, 2, 3). The first point's x is 0 * cloudX, so it is also
    // NaN when cloudX is NaN.
    for (int i = 0; i < 2; ++i) b.put(cloudX * i).put(2.0f).put(3.0f);
    b.put(normalCount);
    for (std::uint32_t i = 0; i < std::min(normalCount, 2u); ++i) b.put(0.0f).put(0.0f).put(1.0f);
    b.put(colorCount);
    for (std::uint32_t i = 0; i < std::min(colorCount, 2u); ++i) {
      b.put<std::uint8_t>(1).put<std::uint8_t>(2).put<std::uint8_t>(3);
    }
    // The prior: time, position, its covariance, the orientation flag, the
    // orientation (x, y, z, w), its covariance, the transform; 273 bytes.
    Bytes prior;
    prior.put(priorTime).put(priorX).put(0.0).put(0.0);
    // Indices 0, 4 and 8 are the diagonal of the row-by-row 3x3 matrix.
    for (int i = 0; i < 9; ++i) prior.put(i % 4 == 0 ? priorVariance : 0.0);
    prior.put<std::uint8_t>(0).put(0.0).put(0.0).put(0.0).put(priorQuaternionW);
    for (int i = 0; i < 9; ++i) prior.put(i % 4 == 0 ? priorOrientationVariance : 0.0);
    // Indices 0, 5, 10 and 15 are the diagonal of the 4x4 transform.
    for (int i = 0; i < 16; ++i) prior.put(i % 5 == 0 ? priorTransformEntry : 0.0f);
    b.put<std::uint8_t>(1);
    // 8 + 24 + 72 + 1 + 32 + 72 + 64 = 273.
    return b.str() + prior.str().substr(0, truncatePrior ? 100 : 273);
  }
};

TEST_F(BinaryMapFileTest, MalformedFilesGiveTheReadError) {
  struct Row {
    const char *name;
    void (*fault)(CraftedMap &);
  };
  const std::vector<Row> rows = {
      {"version of length 7", [](CraftedMap &m) { m.versionLength = 7; }},
      {"version of length 2^32 - 16", [](CraftedMap &m) { m.versionLength = kHuge; }},
      {"huge descriptor count", [](CraftedMap &m) { m.descriptorCount = kHuge; }},
      {"descriptor index given twice", [](CraftedMap &m) { m.secondDescriptorIndex = 1; }},
      {"huge map point count", [](CraftedMap &m) { m.mapPointCount = kHuge; }},
      {"map point id given twice", [](CraftedMap &m) { m.secondMapPointId = 7; }},
      {"huge descriptor count of a map point",
       [](CraftedMap &m) { m.secondPointDescriptorCount = kHuge; }},
      {"descriptor reference 0", [](CraftedMap &m) { m.descriptorReference = 0; }},
      {"descriptor reference not in the table", [](CraftedMap &m) { m.descriptorReference = 3; }},
      {"100 camera parameters", [](CraftedMap &m) { m.cameraParameterCount = 100; }},
      {"parameter count not the model's", [](CraftedMap &m) { m.cameraParameterCount = 3; }},
      {"unknown camera model", [](CraftedMap &m) { m.cameraType = 7; }},
      {"huge key frame count", [](CraftedMap &m) { m.keyFrameCount = kHuge; }},
      {"key frame id 0", [](CraftedMap &m) { m.secondKeyFrameId = 0; }},
      {"key frame ids out of order",
       [](CraftedMap &m) {
         // The ids now descend, 3 then 1; the previous id and the link are moved along so that
         // only the order is wrong.
         m.secondKeyFrameId = 1;
         m.firstKeyFrameId = 3;
         m.secondPrevious = 3;
         m.linkFrom = 1;
       }},
      {"previous id naming a key frame not read yet", [](CraftedMap &m) { m.firstPrevious = 2; }},
      {"previous id naming no key frame", [](CraftedMap &m) { m.secondPrevious = 9; }},
      {"a second chain",
       [](CraftedMap &m) {
         // Key frame 2 has no previous key frame and no constraint, so it starts a second chain.
         m.secondPrevious = 0;
         m.constraintFlag = 0;
       }},
      {"key frame time not a number",
       [](CraftedMap &m) { m.secondTime = std::numeric_limits<double>::quiet_NaN(); }},
      {"infinite key frame time",
       [](CraftedMap &m) { m.secondTime = -std::numeric_limits<double>::infinity(); }},
      {"constraint flag 2", [](CraftedMap &m) { m.constraintFlag = 2; }},
      {"constraint without previous key frame", [](CraftedMap &m) { m.firstConstraintFlag = 1; }},
      {"huge observation count", [](CraftedMap &m) { m.observationCount = kHuge; }},
      {"observation without key points", [](CraftedMap &m) { m.keyPointCount = 0; }},
      {"huge key point count", [](CraftedMap &m) { m.keyPointCount = kHuge; }},
      {"key point of an unknown camera", [](CraftedMap &m) { m.keyPointCamera = 5; }},
      {"huge link count", [](CraftedMap &m) { m.linkCount = kHuge; }},
      {"link leaving another key frame", [](CraftedMap &m) { m.linkFrom = 1; }},
      {"huge point count", [](CraftedMap &m) { m.pointCount = kHuge; }},
      {"normal count not the point count", [](CraftedMap &m) { m.normalCount = 1; }},
      {"colour count not the point count", [](CraftedMap &m) { m.colorCount = 1; }},
      {"file ends inside the pose prior", [](CraftedMap &m) { m.truncatePrior = true; }},
      // What the engine never writes.
      {"link from a key frame to itself", [](CraftedMap &m) { m.linkTo = 2; }},
      {"key frame id 2^31 - 1",
       [](CraftedMap &m) { m.secondKeyFrameId = m.linkFrom = 0x7fffffffu; }},
      {"key frame id 2^30", [](CraftedMap &m) { m.secondKeyFrameId = m.linkFrom = 1u << 30; }},
      {"map point id 2^31 - 1", [](CraftedMap &m) { m.secondMapPointId = 0x7fffffffu; }},
      {"map point id 2^30", [](CraftedMap &m) { m.secondMapPointId = 1u << 30; }},
      {"camera id 2^32 - 1", [](CraftedMap &m) { m.cameraId = m.keyPointCamera = 0xffffffffu; }},
      {"map point position not a number", [](CraftedMap &m) { m.mapPointX = kNaN; }},
      {"camera pose not a number", [](CraftedMap &m) { m.cameraPose(0, 0) = kNaN; }},
      {"infinite camera parameter", [](CraftedMap &m) { m.cameraParameter = kInfinity; }},
      {"map pose not a number", [](CraftedMap &m) { m.mapPose(0, 3) = kNaN; }},
      {"infinite map pose", [](CraftedMap &m) { m.mapPose(1, 2) = -kInfinity; }},
      {"infinite odometry pose", [](CraftedMap &m) { m.odometryPose(2, 3) = kInfinity; }},
      {"constraint pose not a number", [](CraftedMap &m) { m.constraintPose(1, 0) = kNaN; }},
      {"constraint uncertainty not a number",
       [](CraftedMap &m) { m.constraintUncertainty = std::nanf(""); }},
      {"depth not a number", [](CraftedMap &m) { m.depth = std::nanf(""); }},
      {"infinite key point", [](CraftedMap &m) { m.keyPointX = float(kInfinity); }},
      {"link pose not a number", [](CraftedMap &m) { m.linkPose(0, 3) = kNaN; }},
      {"link uncertainty not a number", [](CraftedMap &m) { m.linkUncertainty = std::nanf(""); }},
      {"cloud point not a number", [](CraftedMap &m) { m.cloudX = std::nanf(""); }},
      {"prior time not a number", [](CraftedMap &m) { m.priorTime = kNaN; }},
      {"infinite prior position", [](CraftedMap &m) { m.priorX = kInfinity; }},
      {"prior covariance not a number", [](CraftedMap &m) { m.priorVariance = kNaN; }},
      {"prior orientation not a number", [](CraftedMap &m) { m.priorQuaternionW = kNaN; }},
      {"prior orientation covariance not a number",
       [](CraftedMap &m) { m.priorOrientationVariance = kNaN; }},
      {"infinite prior transform", [](CraftedMap &m) { m.priorTransformEntry = float(kInfinity); }},
  };
  // The unchanged file loads with both key frames, so each refusal below comes from its one
  // change.
  EXPECT_EQ(loadError(CraftedMap().bytes()), "");
  EXPECT_EQ(map_->keyFrameCount(), 2u);
  // What is wrong and where follows the lead text.
  const std::string expected = "failed to read map from " + directory_.file("map.bin") + ": ";
  for (const Row &row : rows) {
    CraftedMap crafted;
    row.fault(crafted);
    EXPECT_THAT(loadError(crafted.bytes()), StartsWith(expected)) << row.name;
    // A refused file leaves no key frames, map points or cameras behind.
    EXPECT_EQ(map_->keyFrameCount() + map_->mapPointCount() + map_->cameraCount(), 0u) << row.name;
  }
}

// Values at the edge of what the engine writes still load: the largest id a
// file may hold, infinite uncertainties (an orientation without information)
// and covariances, depth -1 (none). A loaded cloud's centroid is the mean of
// its points.
TEST_F(BinaryMapFileTest, ValuesTheEngineWritesLoad) {
  CraftedMap crafted;
  // (1 << 30) - 1, one below the 2^30 that is refused. The link is moved along with the id.
  crafted.secondKeyFrameId = crafted.linkFrom = (1u << 30) - 1;
  crafted.secondMapPointId = (1u << 30) - 1;
  crafted.observedPoints = {7, (1u << 30) - 1};
  crafted.constraintUncertainty = std::numeric_limits<float>::infinity();
  crafted.linkUncertainty = std::numeric_limits<float>::infinity();
  crafted.priorVariance = kInfinity;
  crafted.cloudX = 4.0f;
  ASSERT_EQ(loadError(crafted.bytes()), "");
  MapSearch::create()->fullConsistencyCheck(*map_);
  const KeyFrame &second = map_->keyFrame((1 << 30) - 1, false);
  EXPECT_EQ(map_->keyFrameMapPoints(second.id), (std::vector<std::int32_t>{7, (1 << 30) - 1}));
  EXPECT_EQ(map_->loopClosureLinks(second.id).size(), 1u);
  ASSERT_NE(second.pointCloud, nullptr);
  // The points (0, 2, 3) and (4, 2, 3) average to (2, 2, 3).
  EXPECT_EQ(second.pointCloud->centroid, Eigen::Vector3f(2, 2, 3));
}

// A session whose clock restarts goes on adding key frames with earlier
// times: the map it saves loads again as it was, and so does a crafted file
// whose second key frame is older than the first.
TEST_F(BinaryMapFileTest, KeyFramesWhoseTimesGoBackwardsLoad) {
  const auto original = richMap();
  // Key frames later in the chain get earlier times.
  original->keyFrame(5, false).time = 0.25;
  original->keyFrame(2, false).time = 0.125;
  ASSERT_EQ(loadError(write(*original)), "");
  EXPECT_EQ(mapDifference(*original, *map_), "");
  EXPECT_EQ(map_->keyFrame(5, false).time, 0.25);
  MapSearch::create()->fullConsistencyCheck(*map_);

  CraftedMap crafted;
  crafted.secondTime = 0.5;
  ASSERT_EQ(loadError(crafted.bytes()), "");
  EXPECT_EQ(map_->keyFrame(2, false).time, 0.5);
  // The chain link survives even though the time goes backwards.
  EXPECT_EQ(map_->keyFrame(2, false).previous, map_->findKeyFrame(1, false));
}

// What the writer itself may put in a file stays readable: observations of
// points that are not in the file (a staging key frame's new points), links
// to key frames that are not in the file, a point observed twice.
TEST_F(BinaryMapFileTest, ObservationsAndLinksWithoutTheirTargetAreDropped) {
  struct Row {
    const char *name;
    std::vector<std::uint32_t> observed;
    std::uint32_t linkTo;
    std::vector<std::int32_t> kept;
    std::size_t links;
  };
  const std::vector<Row> rows = {
      {"map point 0", {0, 8}, 1, {8}, 1},
      {"map point not in the file", {9, 8}, 1, {8}, 1},
      {"a point observed twice", {8, 8}, 1, {8}, 1},
      {"link to a key frame not in the file", {7, 8}, 4, {7, 8}, 0},
  };
  for (const Row &row : rows) {
    CraftedMap crafted;
    crafted.observedPoints = row.observed;
    crafted.linkTo = row.linkTo;
    ASSERT_EQ(loadError(crafted.bytes()), "") << row.name;
    MapSearch::create()->fullConsistencyCheck(*map_);
    EXPECT_EQ(map_->keyFrameMapPoints(2), row.kept) << row.name;
    EXPECT_EQ(map_->loopClosureLinks(2).size(), row.links) << row.name;
  }
  // Any non-zero byte is true.
  CraftedMap crafted;
  // Values other than 0 and 1 in the two flag bytes.
  crafted.vioPrior = 7;
  crafted.useDepth = 9;
  ASSERT_EQ(loadError(crafted.bytes()), "");
  EXPECT_TRUE(map_->keyFrame(2, false).vioPrior);
  EXPECT_TRUE(map_->observation(2, 8).useDepth);
}

// A stream that cannot tell its size or seek: counts cannot be checked
// against it, but nothing is allocated ahead of the bytes that arrive.
class UnseekableBuffer : public std::streambuf {
 public:
  // The get area covers the whole string. Seeking is not overridden, so the default streambuf
  // seekoff reports failure and the reader cannot learn the size.
  explicit UnseekableBuffer(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 private:
  std::string data_;
};

TEST(BinaryMapTest, StreamsThatCannotSeekAreReadToo) {
  const auto original = richMap();
  UnseekableBuffer buffer(write(*original));
  std::istream in(&buffer);
  auto loaded = Map::create();
  ASSERT_TRUE(readBinaryMap(*loaded, in));
  EXPECT_EQ(mapDifference(*original, *loaded), "");

  CraftedMap crafted;
  // Only two points' data follow the count, so the read must fail on the bytes that actually
  // arrive.
  crafted.pointCount = kHuge;
  UnseekableBuffer hugeCount(crafted.bytes());
  std::istream hugeIn(&hugeCount);
  EXPECT_FALSE(readBinaryMap(*loaded, hugeIn));

  // Bytes after the map are found without knowing the size.
  const std::string whole = write(*original);
  UnseekableBuffer extended(whole + "x");
  std::istream extendedIn(&extended);
  std::string error;
  EXPECT_FALSE(readBinaryMap(*loaded, extendedIn, &error));
  // The offset is the size of the valid map, where the extra "x" starts.
  EXPECT_EQ(error, "bytes follow the end of the map at byte " + std::to_string(whole.size()));
}

TEST(BinaryMapTest, LargeCameraIdsAreWrittenWithOneWarningEach) {
  auto map = Map::create();
  // The ids sit on either side of 500000 and 1000000.
  for (const std::int32_t id : {499999, 500000, 999999, 1000000}) {
    map->addCamera(id).model = Camera::Model::create(0, nullptr, 0);
  }
  testing::internal::CaptureStderr();
  write(*map);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string warning =
      "Orvandel WARN: Large camera ID detected. This is likely break in map load\n";
  // Two warnings, one for 500000 and one for 999999; 499999 and 1000000 write silently.
  EXPECT_EQ(log, warning + warning);
}

// Every truncation of a valid file, and random byte flips of it, give the
// read error or a valid map: one that passes the map's full consistency
// check (which stops the process otherwise) and that, written and read once
// more, reads back the same. Nothing crashes, hangs or allocates beyond the
// file's size (the test also runs under AddressSanitizer).
TEST(BinaryMapTest, DamagedFilesGiveTheReadErrorOrAValidMap) {
  const std::string bytes = write(*richMap());
  auto map = Map::create();
  // Every proper prefix, from empty to one byte short, must be refused.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    std::istringstream in(bytes.substr(0, length));
    std::string error;
    ASSERT_FALSE(readBinaryMap(*map, in, &error)) << "truncated to " << length;
    ASSERT_EQ(map->keyFrameCount() + map->mapPointCount(), 0u);
    // The file ends, or a count is more than the bytes left can hold.
    ASSERT_THAT(error, testing::ContainsRegex("(the file ends|can hold) at byte [0-9]+$"));
  }

  // Fixed seed, so the trials repeat identically.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> position(0, bytes.size() - 1);
  std::uniform_int_distribution<int> flips(1, 4);
  std::uniform_int_distribution<int> mask(1, 255);
  const auto search = MapSearch::create();
  int accepted = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    std::string damaged = bytes;
    // One to four flips, each an XOR with a nonzero mask, so every flipped position changes unless
    // it is hit twice.
    for (int f = flips(random); f > 0; --f) damaged[position(random)] ^= char(mask(random));
    bool ok = false;
    try {
      ok = read(*map, damaged);
    } catch (const std::runtime_error &e) {
      ASSERT_THAT(e.what(), HasSubstr("Binary map version")) << "trial " << trial;
      continue;
    }
    if (!ok) continue;
    ++accepted;
    search->fullConsistencyCheck(*map);
    auto again = Map::create();
    // An accepted map must write and read back to itself.
    ASSERT_TRUE(read(*again, write(*map))) << "trial " << trial;
    ASSERT_EQ(mapDifference(*map, *again), "") << "trial " << trial;
  }
  // Records the number of accepted trials in the test report.
  RecordProperty("accepted", accepted);
  // Flips of positions, times and other values give valid maps; most
  // structural damage is refused.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 4000);
}

}  // namespace
}  // namespace slam
