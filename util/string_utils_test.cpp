/*
 * Tests split, the case mapping, editDistance and positiveModulo against tables of inputs, and
 * parseList with converters that throw on bad parts.
 */
#include "util/string_utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "util/parse_list.h"

namespace util {
namespace {

using Parts = std::vector<std::string>;

TEST(StringUtilsTest, SplitFollowsGetlineAndAppends) {
  // The cases show empty text giving nothing, a trailing delimiter giving no part, and a leading
  // one giving an empty first part.
  const struct {
    std::string text;
    Parts parts;
  } cases[] = {
      {"", {}}, {"a", {"a"}}, {"a,b", {"a", "b"}}, {"a,,b,", {"a", "", "b"}}, {",a", {"", "a"}},
  };
  for (const auto &c : cases) {
    Parts out;
    split(c.text, out, ',');
    EXPECT_EQ(out, c.parts) << c.text;
  }
  Parts out = {"kept"};
  split("x y", out, ' ');
  EXPECT_EQ(out, (Parts{"kept", "x", "y"}));
}

TEST(StringUtilsTest, ToUpperAndToLowerChangeOnlyAsciiLetters) {
  // The bytes outside ASCII must come back unchanged from both calls.
  const std::string text = "abz AZ 09 ,.-_ \xe4\xf6\x80\xff\xc4";
  EXPECT_EQ(toUpper(text), "ABZ AZ 09 ,.-_ \xe4\xf6\x80\xff\xc4");
  EXPECT_EQ(toLower(text), "abz az 09 ,.-_ \xe4\xf6\x80\xff\xc4");
}

TEST(StringUtilsTest, EditDistanceCountsLeftOutAddedReplacedAndSwappedCharacters) {
  const struct {
    std::string a, b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"offline-mapping", "offline-mapping", 0},
      {"offline-maping", "offline-mapping", 1},    // left out
      {"offline-mappping", "offline-mapping", 1},  // added
      {"offline-mopping", "offline-mapping", 1},   // replaced
      {"offline-mapnig", "offline-mapping", 2},    // swapped, and one left out
      {"fast-oiv", "fast-vio", 2},
      {"fast-ivo", "fast-vio", 1},
      {"ca", "abc", 3},  // a swapped pair is not edited again
      {"kitten", "sitting", 3},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
    // Each pair is checked both ways, since an edit read backwards is again one edit.
    EXPECT_EQ(editDistance(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
}

TEST(StringUtilsTest, PositiveModulo) {
  EXPECT_EQ(positiveModulo(-1, 5), 4);
  EXPECT_EQ(positiveModulo(7, 5), 2);
  // -5 % 5 is already 0, so nothing is added.
  EXPECT_EQ(positiveModulo(-5, 5), 0);
  EXPECT_EQ(positiveModulo(-11, 5), 4);
  EXPECT_EQ(positiveModulo(0, 1), 0);
}

int toInt(const std::string &text) { return std::stoi(text); }

TEST(ParseListTest, ConvertsEachPartWithoutTrimming) {
  std::vector<int> numbers;
  // The parts are "1", " 2" and "3"; stoi skips the leading space, and the trailing comma adds no
  // part.
  parseList<int>("1, 2,3,", numbers, ',', toInt);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));

  Parts texts;
  parseList<std::string>(" a,,b ", texts, ',', [](const std::string &s) { return s; });
  EXPECT_EQ(texts, (Parts{" a", "", "b "}));

  std::vector<double> none;
  parseList<double>("", none, ',', [](const std::string &s) { return std::stod(s); });
  EXPECT_TRUE(none.empty());
}

TEST(ParseListTest, ConverterErrorsPassAndKeepEarlierParts) {
  std::vector<int> numbers;
  // The empty middle part makes stoi throw after 1 was appended, and the test expects that 1 to
  // stay.
  EXPECT_THROW(parseList<int>("1,,2", numbers, ',', toInt), std::invalid_argument);
  EXPECT_EQ(numbers, (std::vector<int>{1}));
  // The value is beyond the range of int, so stoi throws out_of_range.
  EXPECT_THROW(parseList<int>("99999999999", numbers, ',', toInt), std::out_of_range);
}

}  // namespace
}  // namespace util
