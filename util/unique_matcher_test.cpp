/*
 * Tests a matcher that collects candidate feature matches and resolves them into one-to-one pairs.
 * Candidates go in one at a time through add. sortedMatches returns every candidate ordered by
 * distance. uniqueMatches picks from that order and skips any candidate whose query or train index
 * is already taken. clear empties the candidates. The tests cover tie order, greedy choice,
 * duplicates and the refusal of bad indices or a NaN distance.
 */
#include "util/unique_matcher.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace util {
namespace {

using Triple = std::tuple<int, int, float>;  // query, train, distance

// Keeps only query index, train index and distance, so that whole lists compare in one EXPECT_EQ;
// imgIdx is dropped, and tests that need it read it directly.
std::vector<Triple> triples(const std::vector<cv::DMatch> &matches) {
  std::vector<Triple> result;
  for (const cv::DMatch &m : matches) result.emplace_back(m.queryIdx, m.trainIdx, m.distance);
  return result;
}

TEST(UniqueMatcherTest, EmptyMatcherGivesEmptyLists) {
  auto matcher = UniqueMatcher::create();
  EXPECT_TRUE(matcher->uniqueMatches().empty());
  EXPECT_TRUE(matcher->sortedMatches().empty());
}

TEST(UniqueMatcherTest, GreedyByDistance) {
  auto matcher = UniqueMatcher::create();
  matcher->add(cv::DMatch(0, 0, 1.0f));
  matcher->add(cv::DMatch(0, 1, 0.5f));
  matcher->add(cv::DMatch(1, 0, 0.7f));
  matcher->add(cv::DMatch(1, 1, 0.9f));
  EXPECT_EQ(triples(matcher->sortedMatches()),
            (std::vector<Triple>{{0, 1, 0.5f}, {1, 0, 0.7f}, {1, 1, 0.9f}, {0, 0, 1.0f}}));
  // Greedy trace: (0,1) takes query 0 and train 1, then (1,0) takes query 1 and train 0, so (1,1)
  // at 0.9 and (0,0) at 1.0 are both blocked even though one is cheaper than the other.
  const std::vector<Triple> expected{{0, 1, 0.5f}, {1, 0, 0.7f}};
  EXPECT_EQ(triples(matcher->uniqueMatches()), expected);
  // Running it again without new candidates changes nothing.
  EXPECT_EQ(triples(matcher->uniqueMatches()), expected);
}

TEST(UniqueMatcherTest, TakenFeatureBlocksWorseCandidates) {
  auto matcher = UniqueMatcher::create();
  // Train 5 is taken by the best candidate; query 2's only other option is
  // worse than query 3's claim on train 6, so query 2 ends unmatched.
  matcher->add(cv::DMatch(1, 5, 0.1f));
  matcher->add(cv::DMatch(2, 5, 0.2f));
  matcher->add(cv::DMatch(3, 6, 0.3f));
  matcher->add(cv::DMatch(2, 6, 0.4f));
  matcher->add(cv::DMatch(4, 7, 0.5f));
  EXPECT_EQ(triples(matcher->uniqueMatches()),
            (std::vector<Triple>{{1, 5, 0.1f}, {3, 6, 0.3f}, {4, 7, 0.5f}}));
}

TEST(UniqueMatcherTest, TiesKeepAdditionOrderAndDuplicatesCollapse) {
  auto matcher = UniqueMatcher::create();
  cv::DMatch first(3, 4, 2.0f);
  first.imgIdx = 1;
  cv::DMatch second(3, 4, 2.0f);
  second.imgIdx = 2;
  // Added first but at the largest distance, so it sorts last; the two equal candidates after it
  // keep their own addition order.
  matcher->add(cv::DMatch(9, 9, 5.0f));
  matcher->add(first);
  matcher->add(second);
  const std::vector<cv::DMatch> &sorted = matcher->sortedMatches();
  ASSERT_EQ(sorted.size(), 3u);  // duplicates kept
  EXPECT_EQ(sorted[0].imgIdx, 1);
  EXPECT_EQ(sorted[1].imgIdx, 2);
  const std::vector<cv::DMatch> &unique = matcher->uniqueMatches();
  // The second (3,4) copy loses because query 3 and train 4 are already taken by the first copy;
  // the 5.0 candidate uses other indices and is kept.
  ASSERT_EQ(unique.size(), 2u);
  EXPECT_EQ(unique[0].imgIdx, 1);  // the one added first wins
  EXPECT_EQ(unique[1].queryIdx, 9);
}

TEST(UniqueMatcherTest, CandidatesAccumulateUntilCleared) {
  auto matcher = UniqueMatcher::create();
  matcher->add(cv::DMatch(0, 0, 1.0f));
  matcher->add(cv::DMatch(1, 1, 1.0f));
  EXPECT_EQ(matcher->sortedMatches().size(), 2u);
  matcher->clear();
  matcher->add(cv::DMatch(2, 2, 1.0f));
  // Only (2,2) comes back, so the two candidates added before clear neither appear nor block
  // anything.
  EXPECT_EQ(triples(matcher->uniqueMatches()), (std::vector<Triple>{{2, 2, 1.0f}}));
}

TEST(UniqueMatcherTest, RefusesUnusableCandidates) {
  auto matcher = UniqueMatcher::create();
  // Each refused add throws std::out_of_range and adds nothing, as the empty sortedMatches
  // afterwards shows.
  EXPECT_THROW(matcher->add(cv::DMatch()), std::out_of_range);  // indices −1
  EXPECT_THROW(matcher->add(cv::DMatch(-1, 0, 1.0f)), std::out_of_range);
  EXPECT_THROW(matcher->add(cv::DMatch(0, -3, 1.0f)), std::out_of_range);
  EXPECT_THROW(matcher->add(cv::DMatch(0, 0, std::numeric_limits<float>::quiet_NaN())),
               std::out_of_range);
  EXPECT_TRUE(matcher->sortedMatches().empty());
  // An infinite distance is accepted and still yields a match; among these distances only NaN,
  // which has no place in an ordering, is refused.
  matcher->add(cv::DMatch(0, 0, std::numeric_limits<float>::infinity()));
  EXPECT_EQ(matcher->uniqueMatches().size(), 1u);
}

}  // namespace
}  // namespace util
