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

TEST(StringUtilsTest, ToUpperChangesOnlyAsciiLetters) {
  const std::string text = "abz AZ 09 ,.-_ \xe4\xf6\x80\xff";
  EXPECT_EQ(toUpper(text), "ABZ AZ 09 ,.-_ \xe4\xf6\x80\xff");
}

TEST(StringUtilsTest, PositiveModulo) {
  EXPECT_EQ(positiveModulo(-1, 5), 4);
  EXPECT_EQ(positiveModulo(7, 5), 2);
  EXPECT_EQ(positiveModulo(-5, 5), 0);
  EXPECT_EQ(positiveModulo(-11, 5), 4);
  EXPECT_EQ(positiveModulo(0, 1), 0);
}

int toInt(const std::string &text) { return std::stoi(text); }

TEST(ParseListTest, ConvertsEachPartWithoutTrimming) {
  std::vector<int> numbers;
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
  EXPECT_THROW(parseList<int>("1,,2", numbers, ',', toInt), std::invalid_argument);
  EXPECT_EQ(numbers, (std::vector<int>{1}));
  EXPECT_THROW(parseList<int>("99999999999", numbers, ',', toInt), std::out_of_range);
}

}  // namespace
}  // namespace util
