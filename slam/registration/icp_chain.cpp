/*
 * Runs the ICP loop: `run` times each attempt and reports it to the inspector, and `iterate`
 * shifts both clouds by the reference mean and repeats match, weight, compact, minimise and check
 * until a checker stops or throws. The matches and scratch buffers are members, so one iteration's
 * matches become the next search's guesses. `aboutCentre` takes the centred answer back to the
 * clouds' frame.
 */
#include "slam/registration/icp_chain.h"

#include <chrono>

#include "slam/registration/icp_errors.h"

namespace slam {
namespace {

// translation(centre) * estimate * translation(-centre), in double
// precision: far from the origin the rotated centre would lose millimetres
// in single precision.
Eigen::Matrix4f aboutCentre(const Eigen::Matrix4f &estimate, const Eigen::Vector3f &centre) {
  // The centred estimate maps x - c to R(x - c) + t, so in the clouds' frame the rotation is
  // unchanged and the translation becomes c + t - R c. Example: a 90 degree turn about z with t =
  // 0 and c = (1, 0, 0) gives R c = (0, 1, 0) and translation (1, -1, 0), which keeps c fixed.
  const Eigen::Matrix3d rotation = estimate.topLeftCorner<3, 3>().cast<double>();
  const Eigen::Vector3d c = centre.cast<double>();
  Eigen::Matrix4f result = estimate;
  result.topRightCorner<3, 1>() =
      (c + estimate.topRightCorner<3, 1>().cast<double>() - rotation * c).cast<float>();
  return result;
}

}  // namespace

IcpChain::IcpChain(std::unique_ptr<IcpMatcher> matcher,
                   std::vector<std::unique_ptr<OutlierFilter>> outlierFilters,
                   std::vector<std::unique_ptr<TransformationChecker>> transformationCheckers,
                   std::unique_ptr<PerformanceInspector> inspector)
    : matcher_(std::move(matcher)),
      outlierFilters(std::move(outlierFilters)),
      transformationCheckers(std::move(transformationCheckers)),
      inspector_(std::move(inspector)) {}

void IcpChain::outlierWeights(const IcpPoints &reading, const IcpPoints &reference,
                              const IcpMatches &matches, Eigen::VectorXf &weights) const {
  // Starts at 1 for matched points and 0 for unmatched ones, so a pair survives only if it is
  // matched and every filter weights it above zero.
  weights = (matches.ids.array() >= 0).cast<float>();
  for (const auto &filter : outlierFilters) {
    filter->compute(reading, reference, matches, filterWeights);
    weights.array() *= filterWeights.array();
  }
}

Eigen::Matrix4f IcpChain::run(const IcpPoints &reading, const IcpPoints &reference) {
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  iterations = 0;
  // Any exception is recorded as a failed run, with the time it took, before it is rethrown
  // unchanged.
  try {
    const Eigen::Matrix4f result = iterate(reading, reference);
    record(static_cast<std::size_t>(reading.size()), static_cast<std::size_t>(reference.size()),
           seconds(), true);
    return result;
  } catch (...) {
    record(static_cast<std::size_t>(reading.size()), static_cast<std::size_t>(reference.size()),
           seconds(), false);
    throw;
  }
}

void IcpChain::record(std::size_t readingPoints, std::size_t referencePoints, double seconds,
                      bool converged) {
  if (inspector_)
    inspector_->addRun(iterations, readingPoints, referencePoints, seconds, converged);
}

Eigen::Matrix4f IcpChain::iterate(const IcpPoints &reading, const IcpPoints &reference) {
  if (errorMinimizer_ == nullptr) throw IcpConvergenceError("no error minimizer");
  if (reading.empty() || reference.empty()) throw IcpConvergenceError("empty point cloud");

  // Iterate about the reference's mean.
  const Eigen::Vector3f centre = reference.positions.cast<double>().rowwise().mean().cast<float>();
  // The mean is summed in double because many coordinates may each be kilometres large. The
  // shifted reference is a member because the matcher keeps using it until its next init.
  centredReference = reference;
  centredReference.positions.colwise() -= centre;
  IcpPoints centredReading = reading;
  centredReading.positions.colwise() -= centre;
  matcher_->init(centredReference);

  Eigen::Matrix4f estimate = Eigen::Matrix4f::Identity();
  bool keepGoing = true;
  for (const auto &checker : transformationCheckers) checker->init(estimate, keepGoing);
  while (keepGoing) {
    // Throws IcpTransformationError for a non-rigid estimate; `matches` keeps the last iteration's
    // ids as search guesses.
    const IcpPoints step = transformation_.compute(centredReading, estimate);
    matcher_->findClosests(step, matches);
    outlierWeights(step, centredReference, matches, weights);

    Eigen::Index count = 0;
    for (Eigen::Index i = 0; i < weights.size(); ++i) count += weights(i) > 0.0f ? 1 : 0;
    matched.reading.resize(3, count);
    matched.reference.resize(3, count);
    matched.referenceNormals.resize(3, centredReference.hasNormals ? count : 0);
    matched.weights.resize(count);
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i < weights.size(); ++i) {
      if (!(weights(i) > 0.0f)) continue;
      const int id = matches.ids(i);
      matched.reading.col(k) = step.positions.col(i);
      matched.reference.col(k) = centredReference.positions.col(id);
      if (centredReference.hasNormals) {
        matched.referenceNormals.col(k) = centredReference.normals.col(id);
      }
      matched.weights(k) = weights(i);
      ++k;
    }

    estimate = errorMinimizer_->compute(matched) * estimate;
    ++iterations;
    for (const auto &checker : transformationCheckers) checker->check(estimate, keepGoing);
  }
  return aboutCentre(estimate, centre);
}

}  // namespace slam
