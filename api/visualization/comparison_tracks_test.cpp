/*
 * Tests the comparison-track readers on small recordings written into a temporary directory. write
 * replaces one data.jsonl on each call, and the line builders produce recorder-style lines. Each
 * case is checked by reducing the tracks to per-kind lists of times with timesOf. Further tests
 * check the values copied into poses and fixes, the warnings for rejected poses, error messages
 * with their file and line, and TUM parsing.
 */
#include "api/visualization/comparison_tracks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/temporary_directory.h"

namespace api {
namespace {

// Recording lines as the recorder writes them.
const char *const kHeader = R"({"version":"1.0.0"})";
// This line and the next two hold "gyro", "acce" and "frames", so the readers skip them without
// parsing them.
const char *const kGyro = R"({"sensor":{"type":"gyroscope","values":[0.0,0.1,0.2]},"time":1.0})";
const char *const kAcc = R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,9.8]},"time":1.0})";
const char *const kFrame = R"({"frames":[{"cameraInd":0,"time":1.0}],"number":0,"time":1.0})";

// Builds a pose line with identity orientation, y 2 and z 3. std::to_string writes six decimals,
// so the times and positions used here read back exactly.
std::string poseLine(const std::string &key, double time, double x) {
  return R"({")" + key + R"(":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)" +
         R"("position":{"x":)" + std::to_string(x) + R"(,"y":2.0,"z":3.0}},"time":)" +
         std::to_string(time) + "}";
}

std::string altitudeLine(double time, double value) {
  return R"({"sensor":{"type":"altitude","values":[)" + std::to_string(value) + R"(]},"time":)" +
         std::to_string(time) + "}";
}

// Accuracy is fixed at 2, so the first two covariance diagonal entries of each fix are 4. `extra`
// is spliced inside the object before its closing brace and must start with a comma.
std::string gpsLine(const std::string &key, double time, double latitude,
                    const std::string &extra) {
  return R"({")" + key + R"(":{"accuracy":2.0,"altitude":10.0,"latitude":)" +
         std::to_string(latitude) + R"(,"longitude":25.0)" + extra + R"(},"time":)" +
         std::to_string(time) + "}";
}

// Kind -> times of its poses.
using Times = std::map<int, std::vector<double>>;

// An empty track still gives its kind an entry with an empty list, so expected tables must list
// such kinds too.
Times timesOf(const PoseTracks &tracks) {
  Times times;
  for (const auto &[kind, track] : tracks) {
    std::vector<double> &list = times[kind];
    for (const orvandel::Pose &pose : track) list.push_back(pose.time);
  }
  return times;
}

Times timesOf(const GnssTracks &tracks) {
  Times times;
  for (const auto &[kind, track] : tracks) {
    std::vector<double> &list = times[kind];
    for (const GnssFix &fix : track) list.push_back(fix.time);
  }
  return times;
}

class ComparisonTracksTest : public ::testing::Test {
 protected:
  // Truncates on each call, so the file holds only the given lines; binary mode keeps `ending` as
  // written, which lets a test use "\r\n".
  std::string write(const std::vector<std::string> &lines, const std::string &ending = "\n") {
    const std::string path = folder.file("data.jsonl");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (const std::string &line : lines) file << line << ending;
    return path;
  }

  testing_support::TemporaryDirectory folder;
};

// One recording per row, with and without each source.
TEST_F(ComparisonTracksTest, RecordingsWithAndWithoutEachSource) {
  struct Case {
    const char *name;
    std::vector<std::string> lines;
    Times poses;
    Times fixes;
  };
  // This VPS pose has only a position, and its time comes from the enclosing line.
  const std::string vpsWithPose =
      R"({"time":4.0,"vps":{"points":[],"pose":{"position":{"x":1.0,"y":1.0,"z":1.0}},"rays":[]}})";
  const std::string vpsWithoutPose = R"({"time":4.5,"vps":{"points":[],"rays":[]}})";
  const std::string gnssEnu = R"({"gnssEnu":{"mean":[1.0,2.0,3.0]},"time":6.0})";
  // In "altitude only after ground truth" the altitude at 0.5 comes before any ground truth and is
  // dropped. In the satellite case the altitude at 0.5 comes before any fix and is dropped, while
  // the one at 2.5 copies the rtk fix at 2.0. The "frames" line is dropped by the text filter, not
  // by pose parsing, and the VPS line without "pose" adds nothing. An empty table means the reader
  // returns no kinds at all.
  const Case cases[] = {
      {"inputs only", {kHeader, kGyro, kAcc, kFrame, altitudeLine(1.5, 3.0)}, {}, {}},
      {"ground truth and phone poses in file order",
       {kHeader, poseLine("groundTruth", 1.0, 0), kGyro, poseLine("ARKit", 1.5, 0),
        poseLine("groundTruth", 2.0, 0), poseLine("ARKit", 2.5, 0)},
       {{1, {1.0, 2.0}}, {5, {1.5, 2.5}}},
       {}},
      {"every pose key",
       {poseLine("arengine", 1, 0), poseLine("arcore", 2, 0), poseLine("realsense", 3, 0),
        poseLine("zed", 4, 0), poseLine("output", 5, 0), poseLine("robotArm", 6, 0),
        poseLine("externalPose", 7, 0), poseLine("varjo", 8, 0), poseLine("vive", 9, 0),
        poseLine("quest", 10, 0), poseLine("unknownPose", 11, 0)},
       {{12, {1}},
        {13, {2}},
        {14, {3}},
        {18, {4}},
        {6, {5}},
        {17, {6}},
        {11, {7}},
        {15, {8}},
        {16, {9}},
        {19, {10, 11}}},
       {}},
      {"a line with ground truth and an output counts once",
       {R"({"groundTruth":{"position":{"x":1.0,"y":0.0,"z":0.0}},"output":{"position":{"x":2.0,"y":0.0,"z":0.0}},"time":1.0})"},
       {{1, {1.0}}},
       {}},
      {"altitude only after ground truth",
       {altitudeLine(0.5, 7.0), poseLine("groundTruth", 1.0, 0), altitudeLine(1.5, 7.0)},
       {{1, {1.0}}, {9, {1.5}}},
       {}},
      {"a pose line mentioning frames is skipped",
       {R"({"ARKit":{"position":{"x":1.0,"y":0.0,"z":0.0},"note":"frames"},"time":1.0})"},
       {},
       {}},
      {"VPS poses, with and without a pose", {vpsWithPose, vpsWithoutPose}, {{10, {4.0}}}, {}},
      {"local satellite positions", {gnssEnu}, {{8, {6.0}}}, {}},
      {"satellite fixes and altitude after the first",
       {altitudeLine(0.5, 3.0), gpsLine("gps", 1.0, 60.0, ""), gpsLine("rtkgps", 2.0, 60.0, ""),
        altitudeLine(2.5, 3.0), gpsLine("gps", 3.0, 60.0, R"(,"verticalAccuracy":3.0)")},
       {},
       {{7, {1.0, 3.0}}, {8, {2.0}}, {9, {2.5}}}},
  };
  for (const Case &c : cases) {
    const std::string path = write(c.lines);
    // The same file is read once by each reader; c.name labels a failing case.
    EXPECT_EQ(timesOf(readPoseTracks(path)), c.poses) << c.name;
    EXPECT_EQ(timesOf(readGnssTracks(path)), c.fixes) << c.name;
  }
}

TEST_F(ComparisonTracksTest, ValuesOfPosesAndFixes) {
  // CRLF endings must read like LF ones. The ground-truth x is 5 so that the altitude pose can be
  // seen to copy it.
  const std::string path =
      write({poseLine("groundTruth", 1.0, 5.0), altitudeLine(1.5, 7.0),
             R"({"ARKit":{"position":{"x":1.0,"y":2.0,"z":3.0}},"time":2.0})",
             gpsLine("gps", 3.0, 60.5, ""), gpsLine("gps", 4.0, 60.5, R"(,"verticalAccuracy":3.0)"),
             altitudeLine(4.5, 12.0)},
            "\r\n");
  const PoseTracks poses = readPoseTracks(path);
  const orvandel::Pose &truth = poses.at(1).at(0);
  EXPECT_EQ(truth.position.x, 5.0);
  EXPECT_EQ(truth.orientation.w, 1.0);
  // The altitude replaces z of the last ground-truth pose.
  const orvandel::Pose &altitude = poses.at(9).at(0);
  EXPECT_EQ(altitude.time, 1.5);
  // x comes from the ground-truth pose at time 1.0, and the time comes from the altitude line.
  EXPECT_EQ(altitude.position.x, 5.0);
  EXPECT_EQ(altitude.position.z, 7.0);
  // Without orientation: all four components 0.
  const orvandel::Pose &phone = poses.at(5).at(0);
  EXPECT_EQ(phone.orientation.w, 0.0);
  EXPECT_EQ(phone.position.z, 3.0);

  const GnssTracks fixes = readGnssTracks(path);
  EXPECT_EQ(fixes.at(7).at(0).position.latitude, 60.5);
  // Accuracy 2 gives 4. The fix at 3.0 has no verticalAccuracy, so its [2][2] is also 4, while the
  // fix at 4.0 has 3 and gives 9.
  EXPECT_EQ(fixes.at(7).at(0).covariance[0][0], 4.0);
  EXPECT_EQ(fixes.at(7).at(0).covariance[2][2], 4.0);
  EXPECT_EQ(fixes.at(7).at(1).covariance[1][1], 4.0);
  EXPECT_EQ(fixes.at(7).at(1).covariance[2][2], 9.0);
  // The altitude at 4.5 copies the fix at 4.0. The altitude at 1.5 came before any fix, so it
  // added nothing to the satellite tracks.
  EXPECT_EQ(fixes.at(9).at(0).position.altitude, 12.0);
  EXPECT_EQ(fixes.at(9).at(0).position.latitude, 60.5);
}

TEST_F(ComparisonTracksTest, PoseRuleWarningsAndFailures) {
  // Three ground-truth lines: one with only an orientation, one with a null x, one with an
  // orientation holding only y. Only the first is kept, and each line gives one warning, in file
  // order.
  const std::string path = write({
      R"({"groundTruth":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0}},"time":1.0})",
      R"({"groundTruth":{"position":{"x":null,"y":0.0,"z":0.0}},"time":2.0})",
      R"({"groundTruth":{"position":{"x":1.0,"y":0.0,"z":0.0},"orientation":{"y":1.0}},"time":3.0})",
  });
  ::testing::internal::CaptureStderr();
  const PoseTracks tracks = readPoseTracks(path);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(tracks.at(1).size(), 1u);  // only the pose without position, at the origin
  EXPECT_EQ(tracks.at(1)[0].time, 1.0);
  EXPECT_EQ(tracks.at(1)[0].position.x, 0.0);
  EXPECT_EQ(warnings,
            "Orvandel WARN: Missing position in `groundTruth` pose.\n"
            "Orvandel WARN: Invalid position in `groundTruth` pose.\n"
            "Orvandel WARN: Invalid orientation in `groundTruth` pose.\n");
}

TEST_F(ComparisonTracksTest, UnreadableAndBrokenFiles) {
  // A missing file is not an error and yields empty maps.
  EXPECT_TRUE(readPoseTracks(folder.file("missing.jsonl")).empty());
  EXPECT_TRUE(readGnssTracks(folder.file("missing.jsonl")).empty());
  // A broken line in the middle is an error naming its place; a cut-off
  // last line is not.
  std::string path = write({poseLine("groundTruth", 1.0, 0), "{\"groundTruth\":", kHeader});
  const auto message = [&](const std::function<void()> &read) {
    try {
      read();
    } catch (const std::runtime_error &error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { readPoseTracks(path); }),
            path + ":2: Malformed JSON line: {\"groundTruth\":");
  {
    std::ofstream file(path, std::ios::trunc);
    file << poseLine("groundTruth", 1.0, 0) << "\n"
         << R"({"groundTruth":{"posi)";
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(readPoseTracks(path).at(1).size(), 1u);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("incomplete"), std::string::npos);
  // A pose line without its time is a wrong recording, not a skipped pose.
  path = write({kGyro, R"({"groundTruth":{"position":{"x":1.0,"y":0.0,"z":0.0}}})"});
  EXPECT_EQ(message([&] { readPoseTracks(path); }),
            path + ":2: [json.exception.out_of_range.403] key 'time' not found");
  path = write({R"({"gps":{"latitude":60.0,"longitude":25.0,"altitude":1.0},"time":1.0})"});
  EXPECT_EQ(message([&] { readGnssTracks(path); }),
            path + ":1: [json.exception.out_of_range.403] key 'accuracy' not found");
  // A line too long to be a pose line is passed over.
  path = write({"{\"groundTruth\":\"" + std::string(17u << 20, 'x') + "\"}",
                poseLine("groundTruth", 2.0, 0)});
  EXPECT_EQ(readPoseTracks(path).at(1).size(), 1u);
}

TEST_F(ComparisonTracksTest, TumTrajectories) {
  const std::string path = folder.file("groundtruth.tum");
  {
    std::ofstream file(path);
    file << "# t x y z qx qy qz qw\n\n1.5 1 2 3 0 0 0 1\r\n2.0 4 5 6 0 0 1 0\n";
  }
  const PoseTrack track = readTumPoseTrack(path);
  ASSERT_EQ(track.size(), 2u);
  EXPECT_EQ(track[0].time, 1.5);
  EXPECT_EQ(track[1].position.y, 5.0);
  EXPECT_EQ(track[1].orientation.z, 1.0);
  EXPECT_EQ(track[1].orientation.w, 0.0);
  {
    std::ofstream file(path, std::ios::app);
    file << "3.0 1 2 3 0 0 0\n";
  }
  try {
    readTumPoseTrack(path);
    FAIL() << "a short line";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("groundtruth.tum:5"), std::string::npos) << e.what();
  }
  // Unlike data.jsonl, a TUM file that cannot be opened throws.
  EXPECT_THROW(readTumPoseTrack(folder.file("missing.tum")), std::runtime_error);
}

}  // namespace
}  // namespace api
