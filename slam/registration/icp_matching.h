#ifndef ORVANDEL_SLAM_REGISTRATION_ICP_MATCHING_H_
#define ORVANDEL_SLAM_REGISTRATION_ICP_MATCHING_H_

// Pairing a reading cloud with a reference cloud: the matcher finds each
// reading point's nearest reference point, outlier filters weight the pairs.

#include <Eigen/Core>
#include <memory>

#include "slam/registration/icp_points.h"

namespace slam {

// One entry per reading point: the nearest reference point's column and the
// squared distance to it; -1 and infinity when no reference point lies
// within the matcher's reach.
struct IcpMatches {
  Eigen::VectorXi ids;
  Eigen::VectorXf squaredDistances;
};

class IcpMatcher {
 public:
  virtual ~IcpMatcher() = default;
  // Prepares the search over the reference, which must stay unchanged (and
  // alive) until the next `init`.
  virtual void init(const IcpPoints &reference) = 0;
  // `matches` is overwritten. When it holds one entry per reading point on
  // entry, those matches serve as starting guesses: ICP moves the reading a
  // little each iteration, so last iteration's partner is nearly the answer.
  // Guesses never change the answer, only its speed.
  virtual void findClosests(const IcpPoints &reading, IcpMatches &matches) const = 0;
};

// Nearest neighbour through a k-d tree, within `maxDist` (metres).
std::unique_ptr<IcpMatcher> createKdTreeMatcher(float maxDist);

class OutlierFilter {
 public:
  virtual ~OutlierFilter() = default;
  // One weight per reading point: 1 keeps the pair, 0 drops it.
  virtual void compute(const IcpPoints &reading, const IcpPoints &reference,
                       const IcpMatches &matches, Eigen::VectorXf &weights) const = 0;
};

// Keeps the pairs whose distance is at most the `ratio` quantile of the
// distances of the matched pairs. Throws IcpConvergenceError when no reading
// point has a match.
std::unique_ptr<OutlierFilter> createTrimmedDistOutlierFilter(float ratio);

// Keeps the pairs whose normals differ by at most `maxAngle` (radians), the
// sign of a normal not counting. Without normals in both clouds every pair
// is kept.
std::unique_ptr<OutlierFilter> createSurfaceNormalOutlierFilter(float maxAngle);

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_ICP_MATCHING_H_
