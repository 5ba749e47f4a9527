/*
 * Registers key frame point clouds with one configured ICP chain for four uses: comparing two key
 * frames, refining an odometry link, refining a loop closure, and searching for a nearby earlier
 * key frame. Each entry point builds a reference cloud A and a reading cloud B in map coordinates.
 * It then calls `registration`, which runs the chain and then checks overlap and translation
 * degeneracy. Finally `finish` turns the map-frame motion into the transform from A's pose to B's.
 * The chain, minimisers and scratch buffers are members shared by all calls, and `registration`
 * sets the chain's minimiser again each time.
 */
#include "slam/registration/icp.h"

#include <Eigen/Eigenvalues>
#include <cmath>
#include <set>
#include <vector>

#include "parameters/parameters.h"
#include "slam/map/map_search.h"
#include "slam/registration/icp_chain.h"
#include "slam/registration/icp_errors.h"
#include "slam/registration/key_frame_clouds.h"
#include "util/logging.h"

namespace slam {
namespace {

std::unique_ptr<IcpChain> makeChain(const odometry::SlamParameters &parameters) {
  std::vector<std::unique_ptr<OutlierFilter>> outlierFilters;
  // The trimmed-distance filter always applies; the normal-angle filter is added only for a
  // positive angle, so 0 turns it off.
  outlierFilters.push_back(createTrimmedDistOutlierFilter(parameters.icpTrimRatio));
  if (parameters.icpMaxCorrespondenceAngle > 0.0f) {
    outlierFilters.push_back(
        createSurfaceNormalOutlierFilter(parameters.icpMaxCorrespondenceAngle));
  }
  std::vector<std::unique_ptr<TransformationChecker>> checkers;
  checkers.push_back(createCounterTransformationChecker(parameters.icpMaxIterations));
  checkers.push_back(createDifferentialTransformationChecker(parameters.icpMinRotationChange,
                                                             parameters.icpMinTranslationChange));
  checkers.push_back(
      createBoundTransformationChecker(parameters.icpMaxRotation, parameters.icpMaxTranslation));
  std::unique_ptr<PerformanceInspector> inspector;
  if (parameters.icpPerformanceStats)
    inspector = std::make_unique<PerformanceInspector>(true, true);
  return std::make_unique<IcpChain>(createKdTreeMatcher(parameters.icpMaxCorrespondenceDistance),
                                    std::move(outlierFilters), std::move(checkers),
                                    std::move(inspector));
}

bool isFinite(const util::SE3 &pose) {
  return pose.position.allFinite() && pose.orientation.coeffs().allFinite();
}

class ICPImpl : public ICP {
 public:
  ICPImpl(const odometry::Parameters &parameters, MapSearch &mapSearch)
      : parameters(parameters.slam),
        mapSearch(mapSearch),
        chain(makeChain(parameters.slam)),
        clouds(parameters.slam, mapSearch) {
    // Point-to-point has no 4-DoF variant, so fourDofMinimizer stays null and chooseMinimizer
    // falls back to 6 DoF with a warning.
    if (parameters.slam.icpPointToPlane) {
      fourDofMinimizer = createPointToPlaneMinimizer(true);
      otherMinimizer = createPointToPlaneMinimizer(false);
    } else {
      otherMinimizer = createPointToPointMinimizer();
    }
  }

  Result compute(const KeyFrame &a, const KeyFrame &b, const Uncertainty &prior, float minOverlap,
                 float minEigenvalueRatio, bool fourDof) override {
    Result result;
    const IcpPoints cloudA = clouds.chainCloud(nullptr, a, a.mapPose, 0);
    const IcpPoints cloudB = clouds.chainCloud(nullptr, b, b.mapPose, 0);
    // This is the relative pose given by the current map poses; it is set whether or not
    // registration succeeds.
    result.odometryTransform = a.mapPose.inverse() * b.mapPose;
    result.prior = prior;
    util::SE3 registered;
    result.success = registration(cloudA, cloudB, registered, minOverlap, minEigenvalueRatio,
                                  fourDof, "compute");
    finish(result, a.mapPose, registered, b.mapPose);
    return result;
  }

  Result refineVioTransform(const Map &map, const KeyFrame &a, const KeyFrame &b) override {
    Result result;
    const IcpPoints cloudA = clouds.chainCloud(&map, a, a.mapPose, parameters.icpVioKeyFrames);
    const IcpPoints cloudB = clouds.keyFrameCloud(b, b.mapPose);
    result.odometryTransform = a.mapPose.inverse() * b.mapPose;
    const VioConstraint *constraint = map.findVioConstraint(a.id, b.id);
    // Without a stored constraint between the two key frames the result is returned unsuccessful;
    // the clouds have already been built, but no registration runs.
    if (constraint == nullptr) return result;
    result.prior = constraint->uncertainty();
    util::SE3 registered;
    result.success = registration(cloudA, cloudB, registered, parameters.icpVioMinOverlap,
                                  parameters.icpVioMinEigenRatio, parameters.icpVioFourDof,
                                  "refineVioTransform");
    finish(result, a.mapPose, registered, b.mapPose);
    return result;
  }

  Result refineLoopClosureTransform(const Map &map, const KeyFrame &a, const KeyFrame &b,
                                    const util::SE3 &poseB) override {
    Result result;
    const IcpPoints cloudA = clouds.localMapCloud(map, a, a.mapPose, parameters.icpLoopKeyFrames);
    // B is placed at the given poseB rather than its map pose, so registration corrects that
    // guess; odometryTransform still uses b's map pose.
    const IcpPoints cloudB = clouds.chainCloud(&map, b, poseB, parameters.icpLoopKeyFrames);
    result.odometryTransform = a.mapPose.inverse() * b.mapPose;
    util::SE3 registered;
    result.success =
        registration(cloudA, cloudB, registered, parameters.icpLoopMinOverlap,
                     parameters.icpLoopMinEigenRatio, false, "refineLoopClosureTransform");
    finish(result, a.mapPose, registered, poseB);
    return result;
  }

  Result proximityDetection(Map &map, KeyFrame *&found, const KeyFrame &current) override {
    Result result;
    // Rate limit based on the time of the last successful proximity registration. For example,
    // with a minimum age of 5, a last success at 100 and a current time of 103, the call returns
    // at once and `found` is left untouched.
    if (static_cast<double>(parameters.loopCandidateMinAge) > current.time - lastProximityTime) {
      return result;
    }
    found = nullptr;
    // The map search needs the current key frame's cloud.
    if (!current.pointCloud) return result;
    collectCandidates(map, current);
    const KeyFrame *nearest = mapSearch.findNearestKeyFrameWithPointCloud(
        map, candidates, current, parameters.icpProximityRadius);
    if (nearest == nullptr) return result;
    // Looks up the mutable map entry by id so that the caller receives a non-const pointer.
    found = map.findKeyFrame(nearest->id, true);
    if (found == nullptr) return result;

    const IcpPoints cloudA =
        clouds.localMapCloud(map, *found, found->mapPose, parameters.icpProximityKeyFrames);
    const IcpPoints cloudB =
        clouds.chainCloud(&map, current, current.mapPose, parameters.icpProximityKeyFrames);
    result.odometryTransform = found->mapPose.inverse() * current.mapPose;
    util::SE3 registered;
    result.success =
        registration(cloudA, cloudB, registered, parameters.icpProximityMinOverlap,
                     parameters.icpProximityMinEigenRatio, false, "proximityDetection");
    finish(result, found->mapPose, registered, current.mapPose);
    // Only a success restarts the rate-limit clock.
    if (result.success) lastProximityTime = current.time;
    return result;
  }

 private:
  // transform = inverse(pose A) * registered * pose B. A non-finite answer
  // (from a non-finite pose) is not a success.
  static void finish(Result &result, const util::SE3 &poseA, const util::SE3 &registered,
                     const util::SE3 &poseB) {
    // With registered equal to the identity, the result equals poseA^-1 * poseB, which is the
    // odometry transform.
    if (!result.success) return;
    result.transform = (poseA.inverse() * registered * poseB).normalized();
    if (!isFinite(result.transform)) result.success = false;
  }

  // Every key frame of the map but the recent predecessors of the current
  // one, ascending.
  void collectCandidates(const Map &map, const KeyFrame &current) {
    excluded.clear();
    const KeyFrame *previous = current.previous;
    // Walks back through `previous` at most icpProximityExcludedKeyFrames steps. For example, with
    // 3 and the chain K5 <- K4 <- K3 <- K2, current K5 excludes K4, K3 and K2 but not itself.
    for (std::int32_t i = 0; i < parameters.icpProximityExcludedKeyFrames && previous != nullptr;
         ++i) {
      excluded.insert(previous->id);
      previous = previous->previous;
    }
    candidates.clear();
    for (const KeyFrame &keyFrame : map.keyFrames()) {
      if (excluded.count(keyFrame.id) == 0) {
        candidates.push_back(static_cast<std::uint32_t>(keyFrame.id));
      }
    }
  }

  ErrorMinimizer &chooseMinimizer(bool fourDof) {
    if (fourDof) {
      if (fourDofMinimizer) return *fourDofMinimizer;
      util::warn("4 DoF is not available for point to point point ICP, using 6DoF.\n");
    }
    return *otherMinimizer;
  }

  // Registers B (reading) onto A (reference), both in map coordinates; T
  // maps B onto A and is written even when the result is refused.
  bool registration(const IcpPoints &a, const IcpPoints &b, util::SE3 &T, float minOverlap,
                    float minEigenvalueRatio, bool fourDof, const char *label) {
    ErrorMinimizer &minimizer = chooseMinimizer(fourDof);
    // The chain holds a pointer to the minimiser, so it must be set before every run because
    // callers may ask for different DoF.
    chain->setErrorMinimizer(&minimizer);
    const auto minPoints = static_cast<Eigen::Index>(parameters.icpMinPoints);
    // On this path T is not written.
    if (a.size() < minPoints || b.size() < minPoints) return false;
    try {
      // B is the reading and A the reference, so the result moves B's points onto A.
      const Eigen::Matrix4f matrix = chain->run(b, a);
      T = util::SE3::fromMatrix(Eigen::Matrix4d(matrix.cast<double>()));
      if (minOverlap > overlapRatio(a, b, T)) return false;
      // The degeneracy test covers translation only: the ratio of the smallest to the largest
      // eigenvalue of its covariance. For example, eigenvalues 1e-6, 2e-6 and 1e-3 give 1e-3,
      // which is refused when minEigenvalueRatio is 0.01.
      const Eigen::Matrix3d translation = minimizer.covariance().bottomRightCorner<3, 3>();
      const Eigen::Vector3d values =
          Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(translation, Eigen::EigenvaluesOnly)
              .eigenvalues();
      const double ratio = values.minCoeff() / values.maxCoeff();
      // A NaN ratio passes.
      return !(static_cast<double>(minEigenvalueRatio) > ratio);
    } catch (const IcpConvergenceError &) {
      // Convergence errors fail quietly; transformation errors are logged with the caller's label.
      return false;
    } catch (const IcpTransformationError &error) {
      util::warn("ICP %s failed. PM::ICP invalid transformation: %s\n", label, error.what());
      return false;
    }
  }

  // The fraction of the smaller cloud's points that find a partner in the
  // other cloud and pass the outlier filters, with B moved by T.
  float overlapRatio(const IcpPoints &a, const IcpPoints &b, const util::SE3 &T) {
    if (a.empty() || b.empty()) return 0.0f;
    // Moves a copy of B by T, leaving both inputs unchanged.
    overlapReading = b;
    if (!clouds.applyTransformation(overlapReading, T)) return 0.0f;
    // With equal sizes A counts as the smaller cloud, so A is matched into the moved B.
    const bool readingIsSmaller = b.size() < a.size();
    const IcpPoints &smaller = readingIsSmaller ? overlapReading : a;
    const IcpPoints &larger = readingIsSmaller ? a : overlapReading;
    // The run's last matches are good starting guesses for the matcher, in
    // either direction.
    const IcpMatches &last = chain->lastMatches();
    // The last ids are indexed by B point and hold A indices, and they seed the search only when
    // their count equals B's size. When B is smaller they are used as they are. Otherwise they are
    // inverted to be indexed by A point, each A point keeping the last B point that matched it, or
    // -1 where none did.
    if (last.ids.size() == b.size()) {
      if (readingIsSmaller) {
        overlapMatches.ids = last.ids;
      } else {
        overlapMatches.ids.setConstant(a.size(), -1);
        for (Eigen::Index i = 0; i < last.ids.size(); ++i) {
          const int j = last.ids(i);
          if (j >= 0 && j < a.size()) overlapMatches.ids(j) = static_cast<int>(i);
        }
      }
    }
    // The larger cloud is indexed and the smaller one queried, so the denominator is the smaller
    // size. For example, 800 of 1000 points keeping a non-zero weight gives 0.8.
    chain->matcher().init(larger);
    chain->matcher().findClosests(smaller, overlapMatches);
    chain->outlierWeights(smaller, larger, overlapMatches, overlapWeights);
    const Eigen::Index kept = (overlapWeights.array() != 0.0f).count();
    return static_cast<float>(kept) / static_cast<float>(smaller.size());
  }

  const odometry::SlamParameters &parameters;
  MapSearch &mapSearch;
  std::unique_ptr<IcpChain> chain;
  KeyFrameClouds clouds;
  std::unique_ptr<ErrorMinimizer> fourDofMinimizer;  // point-to-plane only
  std::unique_ptr<ErrorMinimizer> otherMinimizer;
  // Time of the last successful proximity registration; 0 before any.
  double lastProximityTime = 0.0;
  // Scratch buffers reused across calls to avoid reallocating.
  std::vector<std::uint32_t> candidates;
  std::set<std::int32_t> excluded;
  IcpPoints overlapReading;
  IcpMatches overlapMatches;
  Eigen::VectorXf overlapWeights;
};

}  // namespace

std::unique_ptr<ICP> ICP::create(const odometry::Parameters &parameters, MapSearch &mapSearch) {
  return std::make_unique<ICPImpl>(parameters, mapSearch);
}

}  // namespace slam
