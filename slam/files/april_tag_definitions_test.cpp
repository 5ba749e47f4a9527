/*
 * Tests the reader that turns a JSON array of AprilTag definitions into AprilTagDefinition records
 * appended to the caller's vector. Each test builds objects with tag(), writes them through the
 * fixture's write() into a per-test temporary directory, calls readAprilTagDefinitions, then
 * checks either the records or the std::runtime_error message. Table-driven tests cover transforms
 * at the edge of acceptance and a range of malformed files. For every refused file, the message
 * must contain the path and nothing may be appended. A last test checks how readJsonMatrix4 stores
 * rows.
 */
#include "slam/files/april_tag_definitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/named_pipe.h"
#include "testing/temporary_directory.h"

namespace slam {
namespace {

using testing::HasSubstr;
using testing_support::TemporaryDirectory;

// The rotation by -90 degrees about x with a translation, as rows.
const char *const kTagToWorld = "[[1, 0, 0, 1.5], [0, 0, 1, -2], [0, -1, 0, 0.25], [0, 0, 0, 1]]";

// Id, size and matrix are spliced in as raw JSON text, so a caller can pass non-numbers such as
// "true" or "\"1\"". The extra "note" key is present in every accepted file, which shows that
// unknown keys are ignored.
std::string tag(const std::string &id, const std::string &family,
                const std::string &tagToWorld = kTagToWorld, const std::string &size = "0.16") {
  return "{\"id\": " + id + ", \"size\": " + size + ", \"family\": \"" + family +
         "\", \"tagToWorld\": " + tagToWorld + ", \"note\": \"ignored\"}";
}

class AprilTagDefinitionsTest : public testing::Test {
 protected:
  std::string write(const std::string &content) {
    // Every call uses the same file name, so each write overwrites the last; the loops below rely
    // on this to reuse one path per row.
    const std::string path = directory_.file("tags.json");
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the path is returned.
    std::ofstream(path) << content;
    return path;
  }

  TemporaryDirectory directory_;
};

TEST_F(AprilTagDefinitionsTest, ReadsEveryDefinitionInFileOrderAndAppends) {
  const std::string path = write(
      "[" + tag("7", "tag36h11") + ", " + tag("3.7", "tag36h11") + ", " +
      tag("true", "tag36h11", "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0.0, 0.0, 0.0, 1.0]]") +
      "]");
  // Starting from one record with id 99 makes it visible that the reader appends rather than
  // replaces.
  std::vector<AprilTagDefinition> definitions(1);
  definitions[0].id = 99;
  readAprilTagDefinitions(path, definitions);

  ASSERT_EQ(definitions.size(), 4u);
  EXPECT_EQ(definitions[0].id, 99);  // kept: the list is appended to
  EXPECT_EQ(definitions[1].id, 7);
  EXPECT_EQ(definitions[2].id, 3);  // a floating-point id is truncated
  EXPECT_EQ(definitions[3].id, 1);  // a boolean id counts as 0 or 1
  EXPECT_FLOAT_EQ(definitions[1].size, 0.16f);
  EXPECT_EQ(definitions[1].family, "tag36h11");
  const util::SE3 &pose = definitions[1].tagToWorld;
  // The position is the fourth column of kTagToWorld's first three rows.
  EXPECT_TRUE(pose.position.isApprox(Eigen::Vector3d(1.5, -2, 0.25)));
  Eigen::Matrix3d rotation;
  // Eigen's comma initializer fills row by row, matching the JSON rows of kTagToWorld.
  rotation << 1, 0, 0, 0, 0, 1, 0, -1, 0;
  EXPECT_TRUE(pose.rotationMatrix().isApprox(rotation, 1e-12));
  // Besides giving the right matrix, the stored orientation must be a unit quaternion.
  EXPECT_NEAR(pose.orientation.norm(), 1.0, 1e-12);
  EXPECT_TRUE(definitions[3].tagToWorld.rotationMatrix().isIdentity(1e-12));
}

// What the file alone decides; refusing an empty list or mixed families is
// the AprilTag component's rule, so the reader hands both over as they are.
TEST_F(AprilTagDefinitionsTest, ZeroMarkersAndMixedFamiliesAreReadAsTheyAre) {
  std::vector<AprilTagDefinition> definitions;
  readAprilTagDefinitions(write("[]"), definitions);
  EXPECT_TRUE(definitions.empty());

  // The same vector is reused; the empty file added nothing, so exactly two records are expected.
  readAprilTagDefinitions(
      write("[" + tag("1", "tag36h11") + ", " + tag("2", "tagStandard41h12") + "]"), definitions);
  ASSERT_EQ(definitions.size(), 2u);
  EXPECT_EQ(definitions[0].family, "tag36h11");
  EXPECT_EQ(definitions[1].family, "tagStandard41h12");
}

// Sizes from a millimetre to a kilometre, integers too, are read.
TEST_F(AprilTagDefinitionsTest, SizesAtTheEdgesAreRead) {
  std::vector<AprilTagDefinition> definitions;
  readAprilTagDefinitions(
      write("[" + tag("1", "t", kTagToWorld, "0.001") + ", " + tag("2", "t", kTagToWorld, "1000") +
            ", " + tag("3", "t", kTagToWorld, "2") + "]"),
      definitions);
  ASSERT_EQ(definitions.size(), 3u);
  EXPECT_FLOAT_EQ(definitions[0].size, 0.001f);
  EXPECT_FLOAT_EQ(definitions[1].size, 1000.0f);
  EXPECT_FLOAT_EQ(definitions[2].size, 2.0f);
}

TEST_F(AprilTagDefinitionsTest, TransformValidationAtItsEdges) {
  struct Row {
    const char *name;
    std::string tagToWorld;
    bool accepted;
  };
  // A diagonal entry of 1.0004 passes while 1.001 fails, so the rotation tolerance lies between
  // the two; the bottom row gets no such slack, since 1e-9 is refused.
  const std::vector<Row> rows = {
      {"exact rotation", kTagToWorld, true},
      {"rotation within tolerance", "[[1, 0, 0, 0], [0, 1.0004, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]",
       true},
      {"one axis scaled by 1.001", "[[1.001, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]",
       false},
      {"reflection", "[[-1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]", false},
      {"bottom row off by 1e-9", "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 1e-9, 1]]",
       false},
  };
  for (const Row &row : rows) {
    const std::string path = write("[" + tag("4", "tag36h11", row.tagToWorld) + "]");
    std::vector<AprilTagDefinition> definitions;
    if (row.accepted) {
      EXPECT_NO_THROW(readAprilTagDefinitions(path, definitions)) << row.name;
      EXPECT_EQ(definitions.size(), 1u) << row.name;
      continue;
    }
    try {
      readAprilTagDefinitions(path, definitions);
      ADD_FAILURE() << row.name << " was accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_THAT(e.what(), HasSubstr("AprilTag with id=4 has invalid invalid tagToWorld "
                                      "transformation matrix!"))
          << row.name;
      EXPECT_THAT(e.what(), HasSubstr(path)) << row.name;
    }
    // A refused file must leave the vector untouched, so no definition is appended before the
    // throw.
    EXPECT_TRUE(definitions.empty()) << row.name;
  }
}

// Every malformed file throws a message naming the file and, for a bad
// element, the key; nothing is appended.
TEST_F(AprilTagDefinitionsTest, MalformedFilesThrowNamingFileAndKey) {
  struct Row {
    const char *name;
    std::string content;
    std::vector<std::string> expected;
  };
  const std::string good = tag("1", "tag36h11");
  // For the duplicate row, the id 1.5 truncates to 1 and so collides with the first tag. Id
  // 4294967296 is 2^32, one past the 32-bit range. Sizes 0.0009 and 1e300 fall outside 0.001 to
  // 1000, while 0.001 and 1000 were accepted above. A boolean size or matrix entry is refused,
  // even though a boolean id is accepted.
  const std::vector<Row> rows = {
      {"duplicate id",
       "[" + good + ", " + tag("2", "tag36h11") + ", " + tag("1.5", "tag36h11") + "]",
       {"AprilTag with id=1 is defined multiple times in "}},
      {"not JSON", "[{\"id\": 1,", {"is not valid JSON"}},
      {"root is an object", good, {"must hold a JSON array"}},
      {"element is a number", "[" + good + ", 5]", {"not an object", "definition 1 "}},
      {"no id",
       "[{\"size\": 1, \"family\": \"tag36h11\", \"tagToWorld\": " + std::string(kTagToWorld) +
           "}]",
       {"Json has no key: id"}},
      {"no tagToWorld",
       "[{\"id\": 1, \"size\": 1, \"family\": \"tag36h11\"}]",
       {"Json has no key: tagToWorld"}},
      {"no size",
       "[{\"id\": 1, \"family\": \"tag36h11\", \"tagToWorld\": " + std::string(kTagToWorld) + "}]",
       {"Json has no key: size"}},
      {"no family",
       "[{\"id\": 1, \"size\": 1, \"tagToWorld\": " + std::string(kTagToWorld) + "}]",
       {"Json has no key: family"}},
      {"id is a string", "[" + tag("\"1\"", "tag36h11") + "]", {"id"}},
      {"id beyond 32 bits", "[" + tag("4294967296", "tag36h11") + "]", {"id"}},
      {"family is a number",
       "[{\"id\": 1, \"size\": 1, \"family\": 36, \"tagToWorld\": " + std::string(kTagToWorld) +
           "}]",
       {"family"}},
      {"three rows",
       "[" + tag("1", "tag36h11", "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]") + "]",
       {"tagToWorld", "4 rows of 4 numbers"}},
      {"a row of three",
       "[" + tag("1", "tag36h11", "[[1, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]") + "]",
       {"tagToWorld"}},
      {"size 0", "[" + tag("1", "tag36h11", kTagToWorld, "0") + "]", {"size", "0.001 to 1000"}},
      {"negative size", "[" + tag("1", "tag36h11", kTagToWorld, "-0.16") + "]", {"size"}},
      {"size true", "[" + tag("1", "tag36h11", kTagToWorld, "true") + "]", {"size"}},
      {"size 1e300", "[" + tag("1", "tag36h11", kTagToWorld, "1e300") + "]", {"size"}},
      {"size below a millimetre",
       "[" + tag("1", "tag36h11", kTagToWorld, "0.0009") + "]",
       {"size"}},
      {"size as text", "[" + tag("1", "tag36h11", kTagToWorld, "\"0.16\"") + "]", {"size"}},
      {"a boolean entry",
       "[" + tag("1", "tag36h11", "[[true, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]") +
           "]",
       {"tagToWorld"}},
  };
  for (const Row &row : rows) {
    const std::string path = write(row.content);
    std::vector<AprilTagDefinition> definitions;
    try {
      readAprilTagDefinitions(path, definitions);
      // ADD_FAILURE records the failure without stopping, so the remaining rows still run.
      ADD_FAILURE() << row.name << " was accepted";
    } catch (const std::runtime_error &e) {
      // The path check applies to every row, including "not JSON", where there is no element to
      // name.
      EXPECT_THAT(e.what(), HasSubstr(path)) << row.name;
      for (const std::string &part : row.expected) {
        EXPECT_THAT(e.what(), HasSubstr(part)) << row.name;
      }
    }
    EXPECT_TRUE(definitions.empty()) << row.name;
  }
}

// A missing file and a named pipe (which would wait for a writer) are named.
TEST_F(AprilTagDefinitionsTest, AFileThatCannotBeOpenedIsNamed) {
  std::vector<AprilTagDefinition> definitions;
  const std::string path = directory_.file("missing.json");
  testing_support::NamedPipe pipe(directory_.file("pipe.json"));
  ASSERT_TRUE(pipe.created());
  // The messages are compared whole, so the missing file gets no suffix and the pipe gets exactly
  // ": not a regular file".
  const std::pair<std::string, std::string> cases[] = {
      {path, "Cannot open file: " + path},
      {pipe.path(), "Cannot open file: " + pipe.path() + ": not a regular file"}};
  for (const auto &[file, message] : cases) {
    try {
      readAprilTagDefinitions(file, definitions);
      ADD_FAILURE() << file << " was accepted";
    } catch (const std::runtime_error &e) {
      // The same vector is used for both cases; neither may add to it.
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_FALSE(pipe.releasedAReader());
}

TEST(ReadJsonMatrix4Test, StoresColumnByColumn) {
  const nlohmann::json object = nlohmann::json::parse(
      R"({"m": [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11], [12, 13, 14, 15]]})");
  const Eigen::Matrix4d m = readJsonMatrix4(object, "m");
  for (int r = 0; r < 4; ++r) {
    // Eigen stores column by column by default, so element (r, c) is at r + 4c. For example,
    // data()[1] is row 1, column 0, which holds 4 in the JSON.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(m.data()[r + 4 * c], 4 * r + c);
  }
  // A missing key raises std::invalid_argument here, not the std::runtime_error the file reader
  // throws.
  EXPECT_THROW(readJsonMatrix4(object, "n"), std::invalid_argument);
}

}  // namespace
}  // namespace slam
