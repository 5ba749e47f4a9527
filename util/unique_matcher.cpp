#include "util/unique_matcher.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace util {
namespace {

class UniqueMatcherImpl : public UniqueMatcher {
 public:
  void clear() override { matches.clear(); }

  void add(const cv::DMatch &match) override {
    if (match.queryIdx < 0 || match.trainIdx < 0) {
      throw std::out_of_range("match with a negative feature index");
    }
    // A NaN distance would break the strict ordering the sort relies on.
    if (std::isnan(match.distance)) throw std::out_of_range("match distance is not a number");
    matches.push_back(match);
  }

  const std::vector<cv::DMatch> &uniqueMatches() override {
    sortByDistance();
    usedTrain.clear();
    usedQuery.clear();
    // Greedy: a feature taken by a better candidate blocks every worse one.
    // Accepted candidates are compacted to the front in order.
    std::size_t kept = 0;
    for (const cv::DMatch &m : matches) {
      if (usedTrain.contains(m.trainIdx) || usedQuery.contains(m.queryIdx)) continue;
      usedTrain.insert(m.trainIdx);
      usedQuery.insert(m.queryIdx);
      matches[kept++] = m;
    }
    matches.resize(kept);
    return matches;
  }

  const std::vector<cv::DMatch> &sortedMatches() override {
    sortByDistance();
    return matches;
  }

 private:
  void sortByDistance() {
    std::stable_sort(matches.begin(), matches.end(), [](const cv::DMatch &a, const cv::DMatch &b) {
      return a.distance < b.distance;
    });
  }

  absl::flat_hash_set<int> usedTrain;
  absl::flat_hash_set<int> usedQuery;
  std::vector<cv::DMatch> matches;
};

}  // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() {
  return std::make_unique<UniqueMatcherImpl>();
}

}  // namespace util
