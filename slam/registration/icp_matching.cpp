/*
 * Implements the k-d tree matcher and the two outlier filters behind the factories. init builds a
 * tree over the reference; findClosests then gives each reading point an id and a squared
 * distance, reusing ids already present as search hints. The filters turn those matches into 0 or
 * 1 weights, which the chain multiplies together.
 */
#include "slam/registration/icp_matching.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "slam/registration/icp_errors.h"
#include "slam/registration/point_kd_tree.h"

namespace slam {
namespace {

class KdTreeMatcher : public IcpMatcher {
 public:
  explicit KdTreeMatcher(float maxDist)
      : maxDistance(maxDist), maxSquaredDistance(maxDist * maxDist) {}

  void init(const IcpPoints &reference) override {
    // Half the reach goes to the tree as its second argument; the matcher test gets the same
    // nearest points from trees built with and without it.
    tree = std::make_unique<PointKdTree>(reference.positions, 0.5f * maxDistance);
  }

  void findClosests(const IcpPoints &reading, IcpMatches &matches) const override {
    const Eigen::Index n = reading.size();
    // Old ids are kept as guesses only when their count equals the reading's size. Distances are
    // always reset, so an unmatched point reports infinity.
    if (matches.ids.size() != n) matches.ids.setConstant(n, -1);
    matches.squaredDistances.setConstant(n, std::numeric_limits<float>::infinity());
    if (!tree) {
      matches.ids.setConstant(-1);
      return;
    }
    // Without a match of its own from before, a point starts from its
    // predecessor's match: clouds from depth images come in pixel order.
    int previous = -1;
    for (Eigen::Index i = 0; i < n; ++i) {
      const int hint = matches.ids(i) >= 0 ? matches.ids(i) : previous;
      int id = -1;
      float distance = 0.0f;
      if (tree->nearestFrom(reading.positions.col(i), hint, maxSquaredDistance, id, distance)) {
        matches.ids(i) = id;
        matches.squaredDistances(i) = distance;
        previous = id;
      } else {
        matches.ids(i) = -1;
      }
    }
  }

 private:
  float maxDistance;
  float maxSquaredDistance;
  std::unique_ptr<PointKdTree> tree;
};

class TrimmedDistOutlierFilter : public OutlierFilter {
 public:
  explicit TrimmedDistOutlierFilter(float ratio) : ratio(ratio) {}

  void compute(const IcpPoints &, const IcpPoints &, const IcpMatches &matches,
               Eigen::VectorXf &weights) const override {
    values.clear();
    for (Eigen::Index i = 0; i < matches.ids.size(); ++i) {
      if (matches.ids(i) >= 0) values.push_back(matches.squaredDistances(i));
    }
    if (values.empty()) throw IcpConvergenceError("no outlier to filter");
    // The quantile is taken by rank. With 9 matched pairs, ratio 0.5 gives floor(4.5) = 4, the
    // fifth smallest; ratio 1.0 gives 9, clamped to 8, the largest, so every matched pair stays.
    const std::size_t rank = std::min(
        values.size() - 1,
        static_cast<std::size_t>(std::max(0.0, static_cast<double>(values.size()) * ratio)));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                     values.end());
    const float limit = values[rank];
    // Every pair tied with the limit is kept, so more than rank + 1 pairs may pass; unmatched
    // points carry infinity and drop out.
    weights = (matches.squaredDistances.array() <= limit).cast<float>();
  }

 private:
  float ratio;
  mutable std::vector<float> values;
};

class SurfaceNormalOutlierFilter : public OutlierFilter {
 public:
  explicit SurfaceNormalOutlierFilter(float maxAngle) : cosineLimit(std::cos(maxAngle)) {}

  void compute(const IcpPoints &reading, const IcpPoints &reference, const IcpMatches &matches,
               Eigen::VectorXf &weights) const override {
    const Eigen::Index n = matches.ids.size();
    weights.setOnes(n);
    if (!reading.hasNormals || !reference.hasNormals) return;
    for (Eigen::Index i = 0; i < n; ++i) {
      const int id = matches.ids(i);
      if (id < 0) {
        weights(i) = 0.0f;
        continue;
      }
      const float cosine = std::abs(reading.normals.col(i).dot(reference.normals.col(id)));
      // For unit normals and maxAngle 0.78 the limit is about 0.711. A tilt of 0.8 rad (0.697)
      // fails, 3.0 rad (absolute value about 0.99) passes, and a NaN cosine fails the negated
      // test.
      if (!(cosine >= cosineLimit)) weights(i) = 0.0f;
    }
  }

 private:
  float cosineLimit;
};

}  // namespace

std::unique_ptr<IcpMatcher> createKdTreeMatcher(float maxDist) {
  return std::make_unique<KdTreeMatcher>(maxDist);
}

std::unique_ptr<OutlierFilter> createTrimmedDistOutlierFilter(float ratio) {
  return std::make_unique<TrimmedDistOutlierFilter>(ratio);
}

std::unique_ptr<OutlierFilter> createSurfaceNormalOutlierFilter(float maxAngle) {
  return std::make_unique<SurfaceNormalOutlierFilter>(maxAngle);
}

}  // namespace slam
