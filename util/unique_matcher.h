#ifndef ORVANDEL_UTIL_UNIQUE_MATCHER_H_
#define ORVANDEL_UTIL_UNIQUE_MATCHER_H_

// Turns candidate matches between two feature sets into a one-to-one
// matching, greedily by distance: candidates are taken from the smallest
// distance up and accepted only while both of their features are still free.
// There is no mutual-best or ratio test.

#include <memory>
#include <opencv2/core/types.hpp>
#include <vector>

namespace util {

class UniqueMatcher {
 public:
  static std::unique_ptr<UniqueMatcher> create();

  // Removes all candidates; storage is kept for the next search.
  virtual void clear() = 0;
  // Appends a candidate. Throws std::out_of_range for a negative feature
  // index or a distance that is not a number, which cannot be matched or
  // ordered.
  virtual void add(const cv::DMatch &match) = 0;
  // Sorts the candidates by distance (stable) and keeps only those accepted
  // by the greedy one-to-one rule. The reference stays valid until the next
  // call on the matcher.
  virtual const std::vector<cv::DMatch> &uniqueMatches() = 0;
  // Sorts the candidates by distance (stable) without removing any.
  virtual const std::vector<cv::DMatch> &sortedMatches() = 0;
  virtual ~UniqueMatcher() = default;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_UNIQUE_MATCHER_H_
