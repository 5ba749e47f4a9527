/*
 * Tests of ParameterParser that fill a fresh parser per case through the parseArguments, parseJson
 * and parseYaml helpers, read it with get, and end with checkAllUsed. messageOf<E> gives the text
 * of the E a call throws, so most checks compare exact messages. The cases cover argument syntax,
 * duplicate keys, text and YAML conversions with their errors, lists, the shapes of YAML and JSON
 * documents, lookups by key digest, and the unused-key report with its sources and suggestions.
 * The remaining cases cover the memory and threading of the const queries, and deprecation
 * warnings.
 */
#include "parameters/parameter_parser.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parameters/parameter_test_helpers.h"

namespace {

using parameters_test::messageOf;
using parameters_test::parseArguments;
using parameters_test::parseJson;
using parameters_test::parseYaml;
using parameters_test::StringList;

TEST(ParameterParser, ArgumentsTakeAnyNumberOfDashesAndSplitAtTheFirstEquals) {
  ParameterParser parser;
  // "-d" has no '=', so its value is empty, and an empty value reads as true for bool. "-f=x=y"
  // splits only at the first '='. "-=z" yields the empty key.
  parseArguments(parser, {"-a=1", "--b=2", "---c=3", "-d", "-e=", "-f=x=y", "-=z"});
  EXPECT_EQ(parser.get<int>("a"), 1);
  EXPECT_EQ(parser.get<int>("b"), 2);
  EXPECT_EQ(parser.get<int>("c"), 3);
  EXPECT_TRUE(parser.get<bool>("d"));
  EXPECT_EQ(parser.get<std::string>("e"), "");
  EXPECT_EQ(parser.get<std::string>("f"), "x=y");
  EXPECT_EQ(parser.get<std::string>(""), "z");
  EXPECT_NO_THROW(parser.checkAllUsed());
}

TEST(ParameterParser, MalformedArgumentsAreRefused) {
  // A missing leading dash, or nothing but dashes, is refused while parsing, before any read.
  for (const std::string argument : {"a=1", "-", "--"}) {
    ParameterParser parser;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parseArguments(parser, {argument}); }),
              "invalid parameter " + argument);
  }
}

TEST(ParameterParser, DuplicateKeys) {
  {
    ParameterParser parser;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                // The message names the key with a single dash whatever the dash count of the
                // argument was.
                parseArguments(parser, {"-a=1", "-a=2"});
              }),
              "Got parameter `-a` multiple times.");
  }
  {
    ParameterParser parser;
    // The enabling flag comes first and has the empty value, so the later "-a=2" replaces "-a=1".
    // checkAllUsed passes, so the flag counts as used once it takes effect.
    parseArguments(parser, {"-allowDuplicateParameters", "-a=1", "-a=2"});
    EXPECT_EQ(parser.get<int>("a"), 2);
    EXPECT_NO_THROW(parser.checkAllUsed());
  }
  {
    ParameterParser parser;
    // The flag takes effect only from its own position, so the duplicate before it still fails.
    EXPECT_THROW(parseArguments(parser, {"-a=1", "-a=2", "-allowDuplicateParameters"}),
                 std::invalid_argument);
  }
  {
    ParameterParser parser;
    // "false" does not enable replacement and leaves the key unconsumed, so checkAllUsed reports
    // it.
    parseArguments(parser, {"-allowDuplicateParameters=false"});
    EXPECT_TRUE(parser.has("allowDuplicateParameters"));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
              "invalid parameter(s): allowDuplicateParameters");
  }
  {
    // JSON members go through the same check as arguments.
    ParameterParser parser;
    parseArguments(parser, {"-a=1"});
    EXPECT_THROW(parseJson(parser, R"({"a": "2"})"), std::invalid_argument);
  }
}

TEST(ParameterParser, TextConversionsAndTheirErrors) {
  ParameterParser parser;
  // The int reads take the leading digits, so "12abc" reads as 12. "3000000000" is beyond int, and
  // "4294967295" and "4294967296" sit at and just past the largest unsigned int, assuming it is 32
  // bits wide.
  parseArguments(parser, {"-i=12abc", "-e=1e3", "-badInt=abc", "-big=3000000000", "-t=True",
                          "-f=false", "-u=4294967295", "-neg=-1", "-uBig=4294967296", "-x=2.5",
                          "-d=0.1", "-nan=nan", "-fNan=-nan", "-inf=-inf", "-dList=0.5,nan"});
  // YAML spells NaN ".nan" and ".NaN"; these must be refused exactly as the text "nan" is.
  parseYaml(parser, "yNan: .nan\nyNaN: .NaN\nyList: [1.0, .nan]\n");
  EXPECT_EQ(parser.get<int>("i"), 12);
  // The read stops at 'e', so "1e3" gives 1, not 1000.
  EXPECT_EQ(parser.get<int>("e"), 1);
  EXPECT_FALSE(parser.get<bool>("f"));
  EXPECT_EQ(parser.get<unsigned int>("u"), 4294967295u);
  EXPECT_FLOAT_EQ(parser.get<float>("x"), 2.5f);
  EXPECT_DOUBLE_EQ(parser.get<double>("d"), 0.1);
  // An infinity stays readable (a limit of none).
  EXPECT_EQ(parser.get<double>("inf"), -std::numeric_limits<double>::infinity());
  // Each entry is a read that must throw std::invalid_argument with exactly this text; the lambdas
  // capture the parser by reference.
  const struct {
    std::function<void()> read;
    std::string message;
  } failures[] = {
      {[&] { parser.get<int>("badInt"); }, "invalid integer value for badInt: abc"},
      {[&] { parser.get<int>("big"); }, "invalid integer value for big: 3000000000"},
      {[&] { parser.get<bool>("t"); }, "invalid boolean value for t: True"},
      // A negative text is refused, not wrapped to a large unsigned value.
      {[&] { parser.get<unsigned int>("neg"); }, "invalid unsigned value for neg: -1"},
      {[&] { parser.get<unsigned int>("uBig"); }, "invalid unsigned value for uBig: 4294967296"},
      {[&] { parser.get<double>("t"); }, "invalid double value for t: True"},
      {[&] { parser.get<float>("t"); }, "invalid float value for t: True"},
      // A NaN would pass every limit written as a comparison: refused from
      // every source.
      {[&] { parser.get<double>("nan"); }, "invalid double value for nan: nan"},
      {[&] { parser.get<float>("fNan"); }, "invalid float value for fNan: -nan"},
      {[&] { parser.get<std::vector<double>>("dList"); },
       "invalid double value for std::vector<dList>: 0.5,nan"},
      {[&] { parser.get<double>("yNan"); }, "invalid double value for yNan: .nan"},
      {[&] { parser.get<float>("yNaN"); }, "invalid float value for yNaN: .NaN"},
      {[&] { parser.get<std::vector<double>>("yList"); },
       "invalid double value for std::vector<yList>: .nan"},
  };
  // Each read runs on its own, so one failure cannot hide the next.
  for (const auto &failure : failures) {
    EXPECT_EQ(messageOf<std::invalid_argument>(failure.read), failure.message);
  }
  // A failed read still consumes its key.
  EXPECT_NO_THROW(parser.checkAllUsed());
}

TEST(ParameterParser, Lists) {
  ParameterParser parser;
  // "-empty=" is an empty list and a trailing comma is dropped, but "1,,2" has an empty item and
  // is refused. Items are not trimmed, so "a, b" keeps " b".
  parseArguments(parser,
                 {"-l=1,2", "-empty=", "-trailing=1,2,", "-gap=1,,2", "-s=a, b", "-d=0.5,x"});
  // The YAML "empty: [3]" meets the text "-empty=", and the text wins. "noBrackets" is a scalar,
  // "nothing" is null and "map" is a map: none of them is a sequence.
  parseYaml(parser, "seq: [1, 2]\nnoBrackets: 1,2\nnothing:\nmap: {a: 1}\nempty: [3]\n");
  EXPECT_EQ(parser.get<std::vector<int>>("l"), (std::vector<int>{1, 2}));
  EXPECT_EQ(parser.get<std::vector<int>>("seq"), (std::vector<int>{1, 2}));
  // The text value wins over YAML for the same key.
  EXPECT_TRUE(parser.get<std::vector<int>>("empty").empty());
  EXPECT_EQ(parser.get<std::vector<int>>("trailing"), (std::vector<int>{1, 2}));
  EXPECT_EQ(parser.get<std::vector<std::string>>("s"), (StringList{"a", " b"}));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("gap"); }),
            "invalid int value for std::vector<gap>: 1,,2");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<double>>("d"); }),
            "invalid double value for std::vector<d>: 0.5,x");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("noBrackets"); }),
            "Failed to parse node `1,2` as vector. Are square brackets missing?");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("nothing"); }),
            "Failed to parse node `null` as vector. Are square brackets missing?");
  // A map is not caught by the bracket message; yaml-cpp's own conversion error reaches the
  // caller.
  EXPECT_THROW(parser.get<std::vector<int>>("map"), YAML::BadConversion);
}

TEST(ParameterParser, YamlValues) {
  ParameterParser parser;
  // Unlike text values, YAML accepts "True" as a bool and refuses "12abc" as an int. The null of
  // "c:" reads as the text "null". "a" appears twice, and the later 2 wins.
  parseYaml(parser, "a: 1\nb: True\nc:\nd: 12abc\ne: .inf\nnested: {inner: 1}\nu: -3\na: 2\n");
  EXPECT_EQ(parser.get<int>("a"), 2);  // the later entry replaces the earlier
  EXPECT_TRUE(parser.get<bool>("b"));
  EXPECT_EQ(parser.get<std::string>("c"), "null");
  EXPECT_THROW(parser.get<int>("d"), YAML::BadConversion);
  EXPECT_TRUE(std::isinf(parser.get<double>("e")));
  // Only top-level entries become keys, so "inner" inside "nested" is absent.
  EXPECT_FALSE(parser.has("inner"));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.get<int>("inner"); }),
            "key inner not found");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parser.get<unsigned int>("u"); }),
            "invalid unsigned value for u: -3");
  // "d" and "u" failed their reads but are consumed. "nested" was never read, so it is the only
  // key reported.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
            "invalid parameter(s): nested");

  // A second document in the same parser overrides key by key.
  parseYaml(parser, "b: false\n");
  EXPECT_FALSE(parser.get<bool>("b"));
}

TEST(ParameterParser, EmptyScalarAndMalformedYamlDocuments) {
  ParameterParser parser;
  parseYaml(parser, "");
  parseYaml(parser, "just a scalar");
  EXPECT_NO_THROW(parser.checkAllUsed());
  // yaml-cpp's parse error for the unclosed bracket is passed through unchanged.
  EXPECT_THROW(parseYaml(parser, "a: [1, 2"), YAML::ParserException);
  // A list is not a configuration; refused with a clear message, no crash.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseYaml(parser, "- a\n- b\n"); }),
            "invalid YAML configuration: expected a map of parameter names to values, got a "
            "sequence");
}

TEST(ParameterParser, JsonObjectsOfStrings) {
  ParameterParser parser;
  // Text after the object is ignored, and "null" adds nothing.
  parseJson(parser, R"({"b": "2", "a": "true"} trailing text)");
  parseJson(parser, "null");
  EXPECT_EQ(parser.get<int>("b"), 2);
  EXPECT_TRUE(parser.get<bool>("a"));
  EXPECT_NO_THROW(parser.checkAllUsed());

  // A truncated object throws nlohmann's own parse_error.
  EXPECT_THROW(parseJson(parser, "{"), nlohmann::json::parse_error);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseJson(parser, R"({"n": 5})"); }),
            "invalid JSON value for n: expected a string, got 5");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseJson(parser, R"({"n": [1, 2]})"); }),
            "invalid JSON value for n: expected a string, got array");
  // A deeply nested value is refused by its type, without walking it.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // 200000 nested brackets must fail on the member's type alone, with no recursion into the value.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseJson(parser, "{\"n\": " + deep + "}"); }),
            "invalid JSON value for n: expected a string, got array");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseJson(parser, R"(["a"])"); }),
            "invalid JSON configuration: expected an object of strings, got array");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { parseJson(parser, "\"text\""); }),
            "invalid JSON configuration: expected an object of strings, got string");
}

TEST(ParameterParser, DigestLookupsFindKeysOfEverySource) {
  // A key from each of the three sources must be found through its digest and read as 1, 2 and 3
  // in turn.
  ParameterParser parser;
  parseArguments(parser, {"-fromArgs=1"});
  parseJson(parser, R"({"fromJson": "2"})");
  parseYaml(parser, "fromYaml: 3\n");
  const std::string keys[] = {"fromArgs", "fromJson", "fromYaml"};
  for (int i = 0; i < 3; ++i) {
    const parameters::Digest digest = ParameterParser::keyDigest(keys[i]);
    ASSERT_NE(parser.findKeyByDigest(digest.data()), nullptr);
    EXPECT_EQ(*parser.findKeyByDigest(digest.data()), keys[i]);
    EXPECT_TRUE(parser.hasDigest(digest.data()));
    EXPECT_EQ(parser.get<int>(digest.data()), i + 1);
  }
  // The digest covers the exact bytes of the key, so a change of case misses.
  const parameters::Digest absent = ParameterParser::keyDigest("FromArgs");
  EXPECT_EQ(parser.findKeyByDigest(absent.data()), nullptr);
  EXPECT_FALSE(parser.hasDigest(absent.data()));
  EXPECT_NO_THROW(parser.checkAllUsed());
}

TEST(ParameterParser, UnusedKeysAreListedInOrder) {
  ParameterParser parser;
  // The keys go in as b, a, c, but the report reads "a b": keys are listed in sorted order, not in
  // insertion order.
  parseArguments(parser, {"-b=1", "-a=2", "-c=3"});
  EXPECT_TRUE(parser.has("a"));  // has() consumes nothing
  parser.get<int>("c");
  EXPECT_FALSE(parser.has("missing"));
  // A read of an absent key throws std::runtime_error and consumes nothing.
  EXPECT_THROW(parser.get<int>("missing"), std::runtime_error);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
            "invalid parameter(s): a b");
}

TEST(ParameterParser, UnusedKeysNameTheirSourceAndTheNearestAskedKey) {
  ParameterParser parser;
  parseYaml(parser, "fromFile: 1\nfromHost: 2\nmaxTrack: 3\nlimit: 4\nlimits: 5\n");
  // Asked for by a reader and absent, or asked for and present.
  EXPECT_FALSE(parser.has("maxTracks"));
  // "limits" is asked for but never read. It stays unused, so it cannot be suggested for "limit".
  EXPECT_TRUE(parser.hasDigest(ParameterParser::keyDigest("limits").data()));
  // An empty source adds no "(in ...)" note, as for "fromHost".
  const auto sourceOf = [](const std::string &key) {
    return key == "fromHost" ? std::string() : std::string("/rec/vio_config.yaml");
  };
  // "limit" is one edit from "limits", which is unused itself: no guess.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(sourceOf); }),
            "invalid parameter(s): fromFile (in /rec/vio_config.yaml) fromHost "
            "limit (in /rec/vio_config.yaml) limits (in /rec/vio_config.yaml) "
            "maxTrack (in /rec/vio_config.yaml, did you mean maxTracks?)");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
            "invalid parameter(s): fromFile fromHost limit limits maxTrack (did you mean "
            "maxTracks?)");
}

// Thousands of unused keys: each is listed in order with its source and its
// suggestion, as a single one would be.
TEST(ParameterParser, ThousandsOfUnusedKeysAreEachListedWithTheirSourceAndNearestKey) {
  // Each round adds four keys, giving 2000 unused keys in all.
  constexpr int kEach = 500;
  // Two lower-case letters: no two of these names meet one edit apart
  // through a digit, and none reaches into the upper-case parts below.
  const auto letters = [](int j) { return std::string{char('a' + j / 26), char('a' + j % 26)}; };
  ParameterParser parser;
  std::string yaml;
  std::map<std::string, std::string> expected;  // each unused key and the notes that follow it
  std::set<std::string> fromFile;
  for (int j = 0; j < kEach; ++j) {
    const std::string noise = "noiseKey" + std::to_string(j);  // near nothing asked for
    // The asked key "tune..Gain" is one letter longer, so it is one edit away.
    const std::string misspelt = "tune" + letters(j) + "Gai";  // one edit from an asked key
    // One edit from a key asked for that is unused itself: no guess for either.
    const std::string unusedAsked = "limit" + letters(j), plural = unusedAsked + "s";
    for (const std::string &key : {noise, misspelt, unusedAsked, plural}) yaml += key + ": 1\n";
    // The query comes before the YAML is parsed, and the noted key still counts at checkAllUsed.
    EXPECT_FALSE(parser.has("tune" + letters(j) + "Gain"));
    const bool inFile = j % 2 == 0;
    // Only even rounds have a source, and never for the plural.
    if (inFile) fromFile.insert({noise, misspelt, unusedAsked});
    const std::string source = inFile ? " (in /rec/vio_config.yaml" : "";
    expected[noise] = inFile ? source + ")" : "";
    // With a source the suggestion joins its note after ", "; without one it opens its own
    // parentheses.
    expected[misspelt] =
        (inFile ? source + ", " : " (") + "did you mean tune" + letters(j) + "Gain?)";
    expected[unusedAsked] = inFile ? source + ")" : "";
    expected[plural] = "";
  }
  parseYaml(parser, yaml);
  // The queries find these keys but leave them unused, which blocks suggestions both ways between
  // each key and its plural.
  for (int j = 0; j < kEach; ++j) EXPECT_TRUE(parser.has("limit" + letters(j)));
  std::string message = "invalid parameter(s):";
  // std::map iterates in sorted key order, the same order as the report.
  for (const auto &entry : expected) message += " " + entry.first + entry.second;
  const auto sourceOf = [&](const std::string &key) {
    return fromFile.count(key) ? std::string("/rec/vio_config.yaml") : std::string();
  };
  EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(sourceOf); }), message);
}

// The heap in use, by glibc's own count (mmapped blocks included).
long long heapInUse() {
  // uordblks counts bytes allocated from the arena and hblkhd the bytes of mmapped blocks; their
  // sum is the heap in use.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
}

// The queries note each key asked for, for the suggestions: asking for the
// same keys again keeps nothing more, and const readers on several threads
// may ask at once.
TEST(ParameterParser, QueriesNoteEachKeyOnceAndMayRunOnManyThreads) {
  ParameterParser parser;
  parseYaml(parser, "present: 1\nmaxTrack: 3\n");
  const ParameterParser &reader = parser;
  const std::string present = "present";
  const parameters::Digest absent = ParameterParser::keyDigest("absent");
  // The first queries note both keys before the baseline is taken, so their storage is not
  // counted.
  reader.has(present);
  reader.hasDigest(absent.data());
  const long long before = heapInUse();
  for (int i = 0; i < 100000; ++i) {
    reader.has(present);
    reader.hasDigest(absent.data());
  }
  // 200000 repeated queries must add under 1024 bytes, so a key that is already noted is never
  // stored again.
  EXPECT_LT(heapInUse() - before, 1024);

  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<int> found(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Of the three keys only "present" exists, and the absent digest is never found.
      const std::string asked[] = {"present", "maxTracks", "other" + std::to_string(t)};
      for (int i = 0; i < kRounds; ++i) {
        found[t] += reader.has(asked[i % 3]);
        found[t] += reader.hasDigest(absent.data());
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  // "present" is asked when i % 3 == 0, which happens (20000 + 2) / 3 = 6667 times.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(found[t], (kRounds + 2) / 3) << t;
  // The keys asked for on the threads were noted.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
            "invalid parameter(s): maxTrack (did you mean maxTracks?) present");
}

TEST(ParameterParser, DeprecatedKeysWarnAndCountAsUsed) {
  ParameterParser parser;
  parseArguments(parser, {"-old=anything", "-older=x"});
  // stderr is captured so the warnings can be compared word for word.
  testing::internal::CaptureStderr();
  // An absent key prints nothing. An empty note leaves off the ": " suffix.
  parser.warnDeprecated("absent", "");
  parser.warnDeprecated("old", "");
  parser.warnDeprecated("older", "use new");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: the 'old' parameter is deprecated\n"
            "Orvandel WARN: the 'older' parameter is deprecated: use new\n");
  // Both warned keys count as used without being read.
  EXPECT_NO_THROW(parser.checkAllUsed());
}

}  // namespace
