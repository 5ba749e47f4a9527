#ifndef ORVANDEL_SLAM_REGISTRATION_TRANSFORMATION_CHECKER_H_
#define ORVANDEL_SLAM_REGISTRATION_TRANSFORMATION_CHECKER_H_

// Decide after each ICP iteration whether to go on: a checker clears
// `iterate` to stop with the current estimate, or throws
// IcpConvergenceError to reject the run. The estimate is the accumulated
// transformation of the reading since the start of the run.

#include <Eigen/Core>
#include <memory>

namespace slam {

class TransformationChecker {
 public:
  virtual ~TransformationChecker() = default;
  // Called once before the first iteration with the initial estimate.
  virtual void init(const Eigen::Matrix4f &estimate, bool &iterate) = 0;
  virtual void check(const Eigen::Matrix4f &estimate, bool &iterate) = 0;
};

// Stops after `maxIterationCount` iterations.
std::unique_ptr<TransformationChecker> createCounterTransformationChecker(int maxIterationCount);

// Stops once the estimate settles: the rotation (angle, radians) and the
// translation (metres) changed on average over the last `smoothLength`
// iterations by less than `minDiffRotErr` and `minDiffTransErr`. A
// non-finite change rejects the run.
std::unique_ptr<TransformationChecker> createDifferentialTransformationChecker(
    float minDiffRotErr, float minDiffTransErr, int smoothLength = 3);

// Rejects the run when the estimate has moved away from the initial one by
// more than `maxRotationNorm` (angle, radians) or `maxTranslationNorm`
// (metres).
std::unique_ptr<TransformationChecker> createBoundTransformationChecker(float maxRotationNorm,
                                                                        float maxTranslationNorm);

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_TRANSFORMATION_CHECKER_H_
