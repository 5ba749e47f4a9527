// A recording whose vio_config.yaml holds thousands of keys that no reader
// knows: the replay refuses it, naming every key with its file and the known
// key one edit away, at a cost that grows with the number of keys, no faster.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "replay/replay_test_helpers.h"
#include "testing/allocation_count.h"
#include "testing/temporary_directory.h"

namespace replay {
namespace {

using test::TestReplay;
using testing_support::TemporaryDirectory;

// `count` (at most 5408) keys too short for a guess: "zaa", "zab" ... "yZZ".
std::vector<std::string> shortUnknownKeys(int count) {
  static const std::string kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const int n = static_cast<int>(kLetters.size());
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    keys.push_back(std::string{"zy"[i / (n * n)], kLetters[i / n % n], kLetters[i % n]});
  }
  return keys;
}

struct Refusal {
  std::string message;
  // Made on the building thread while the replay was built and refused.
  std::int64_t allocations = 0;
};

// The refusal of a replay of `folder` whose vio_config.yaml holds `fileKeys`,
// built with the host's YAML text `hostYaml`.
Refusal refusalOf(const TemporaryDirectory &folder, const std::vector<std::string> &fileKeys,
                  const std::string &hostYaml) {
  std::string yaml = "useStereo: false\n";
  for (const std::string &key : fileKeys) yaml += key + ": 1\n";
  test::writeText(folder.file("vio_config.yaml"), yaml);
  Refusal refusal;
  const std::int64_t before = testing_support::threadAllocations();
  try {
    TestReplay run(folder.path(), {}, nullptr, hostYaml);
    refusal.message = "built";
  } catch (const std::runtime_error &error) {
    refusal.allocations = testing_support::threadAllocations() - before;
    refusal.message = error.what();
  }
  return refusal;
}

TEST(ReplayUnknownKeysTest, EachKeyIsNamedWithItsFileAndTheNearestKey) {
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), {test::gyroLine(1.0)}, 1);
  std::vector<std::string> fileKeys = shortUnknownKeys(3000);
  fileKeys.push_back("mapLoadPth");
  fileKeys.push_back("useSlan");
  const Refusal refusal = refusalOf(tmp, fileKeys, "fixedMapp: true\nnoSuchKey: 1\n");

  const std::string in = " (in " + tmp.file("vio_config.yaml");
  std::map<std::string, std::string> expected = {
      {"fixedMapp", " (did you mean fixedMap?)"},  // the host's text is no file
      {"noSuchKey", ""},
      {"mapLoadPth", in + ", did you mean mapLoadPath?)"},
      {"useSlan", in + ", did you mean useSlam?)"},
  };
  for (const std::string &key : shortUnknownKeys(3000)) expected[key] = in + ")";
  std::string message = "invalid parameter(s):";
  for (const auto &entry : expected) message += " " + entry.first + entry.second;
  EXPECT_EQ(refusal.message, message);
}

// Counted in allocations, which a loaded machine leaves as they are: naming
// the file of each key must not read the file again for each key.
TEST(ReplayUnknownKeysTest, TheRefusalsWorkGrowsNoFasterThanTheKeys) {
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), {test::gyroLine(1.0)}, 1);
  const Refusal few = refusalOf(tmp, shortUnknownKeys(300), "");
  const Refusal many = refusalOf(tmp, shortUnknownKeys(3000), "");
  // Both refused, each key named with the file.
  const auto namedKeys = [](const std::string &message) {
    int count = 0;
    for (std::size_t at = message.find(" (in "); at != std::string::npos;
         at = message.find(" (in ", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(namedKeys(few.message), 300) << few.message.substr(0, 200);
  EXPECT_EQ(namedKeys(many.message), 3000) << many.message.substr(0, 200);
  // Ten times the keys, at most ten times the work: the part that is the
  // same for any number of keys makes it less.
  EXPECT_LE(many.allocations, 10 * few.allocations)
      << few.allocations << " allocations for 300 keys, " << many.allocations << " for 3000";
}

}  // namespace
}  // namespace replay
