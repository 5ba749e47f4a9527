#ifndef ORVANDEL_SLAM_REGISTRATION_ICP_CHAIN_H_
#define ORVANDEL_SLAM_REGISTRATION_ICP_CHAIN_H_

// The iterative-closest-point loop over a chain of modules: each iteration
// moves the reading cloud by the current estimate, matches it against the
// reference, weights the pairs with the outlier filters (their product),
// asks the error minimiser for the step, composes it onto the estimate and
// lets the transformation checkers decide whether to go on.
//
// The clouds are filtered before they reach the chain; the chain filters
// nothing itself. Both clouds are moved so that the reference's mean is the
// origin while iterating, which keeps single-precision arithmetic accurate
// far from the map origin; the answer is given in the clouds' own frame.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "slam/registration/error_minimizer.h"
#include "slam/registration/icp_matching.h"
#include "slam/registration/icp_points.h"
#include "slam/registration/performance_inspector.h"
#include "slam/registration/rigid_transformation.h"
#include "slam/registration/transformation_checker.h"

namespace slam {

class IcpChain {
 public:
  // The inspector may be null.
  IcpChain(std::unique_ptr<IcpMatcher> matcher,
           std::vector<std::unique_ptr<OutlierFilter>> outlierFilters,
           std::vector<std::unique_ptr<TransformationChecker>> transformationCheckers,
           std::unique_ptr<PerformanceInspector> inspector);

  // The minimiser of the next runs; not owned, must outlive them.
  void setErrorMinimizer(ErrorMinimizer *minimizer) { errorMinimizer_ = minimizer; }
  ErrorMinimizer *errorMinimizer() const { return errorMinimizer_; }

  // The transformation that maps the reading onto the reference, starting
  // from the identity. Throws IcpConvergenceError (empty cloud, nothing left
  // to match, a checker's rejection) or IcpTransformationError.
  Eigen::Matrix4f run(const IcpPoints &reading, const IcpPoints &reference);

  // Iterations of the last run.
  int iterationCount() const { return iterations; }
  // The reading's matches in the reference at the last iteration of the last
  // run (column indices of both clouds).
  const IcpMatches &lastMatches() const { return matches; }

  IcpMatcher &matcher() { return *matcher_; }
  // The product of the outlier filters' weights; pairs without a match get 0.
  void outlierWeights(const IcpPoints &reading, const IcpPoints &reference,
                      const IcpMatches &matches, Eigen::VectorXf &weights) const;
  const RigidTransformation &transformation() const { return transformation_; }
  const PerformanceInspector *inspector() const { return inspector_.get(); }

 private:
  Eigen::Matrix4f iterate(const IcpPoints &reading, const IcpPoints &reference);
  void record(std::size_t readingPoints, std::size_t referencePoints, double seconds,
              bool converged);

  std::unique_ptr<IcpMatcher> matcher_;
  std::vector<std::unique_ptr<OutlierFilter>> outlierFilters;
  std::vector<std::unique_ptr<TransformationChecker>> transformationCheckers;
  std::unique_ptr<PerformanceInspector> inspector_;
  ErrorMinimizer *errorMinimizer_ = nullptr;
  RigidTransformation transformation_;
  int iterations = 0;

  // Scratch of a run; the reference stays alive for the matcher.
  IcpPoints centredReference;
  IcpMatches matches;
  mutable Eigen::VectorXf filterWeights;
  Eigen::VectorXf weights;
  IcpMatchedPoints matched;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_ICP_CHAIN_H_
