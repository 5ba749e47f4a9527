/*
 * Three TransformationChecker implementations, handed out as owned pointers by the factories at
 * the end. Each keeps its own state, which init resets from the starting estimate, so init must
 * run before the first check of every run. The counter only counts checks, the differential
 * checker compares the latest estimates with one another, and the bound checker compares each
 * estimate with the one given to init.
 */
#include <Eigen/Geometry>
#include <cmath>
#include <vector>

#include "slam/registration/icp_errors.h"
#include "slam/registration/transformation_checker.h"

namespace slam {
namespace {

Eigen::Quaternionf rotationOf(const Eigen::Matrix4f &m) {
  // Unit quaternion of the top-left block, so angularDistance between two results is an angle in
  // radians.
  return Eigen::Quaternionf(Eigen::Matrix3f(m.topLeftCorner<3, 3>())).normalized();
}

class CounterTransformationChecker : public TransformationChecker {
 public:
  explicit CounterTransformationChecker(int maxIterationCount)
      : maxIterationCount(maxIterationCount) {}

  void init(const Eigen::Matrix4f &, bool &) override { iterations = 0; }

  void check(const Eigen::Matrix4f &, bool &iterate) override {
    // Counts checks since init: with maxIterationCount 3 the third check stops the run, and 0 or
    // below stops it at the first.
    if (++iterations >= maxIterationCount) iterate = false;
  }

 private:
  int maxIterationCount;
  int iterations = 0;
};

class DifferentialTransformationChecker : public TransformationChecker {
 public:
  DifferentialTransformationChecker(float minDiffRotErr, float minDiffTransErr, int smoothLength)
      : minDiffRotErr(minDiffRotErr),
        minDiffTransErr(minDiffTransErr),
        smoothLength(smoothLength > 0 ? static_cast<std::size_t>(smoothLength) : 1) {}

  void init(const Eigen::Matrix4f &estimate, bool &) override {
    // The history starts with the initial estimate, so the first measured change is that of the
    // first iteration.
    rotations.assign(1, rotationOf(estimate));
    translations.assign(1, estimate.topRightCorner<3, 1>());
  }

  void check(const Eigen::Matrix4f &estimate, bool &iterate) override {
    rotations.push_back(rotationOf(estimate));
    translations.push_back(estimate.topRightCorner<3, 1>());
    // smoothLength changes need smoothLength + 1 estimates: with smoothLength 3 the first two
    // checks return at once and the third, holding four estimates, is the first that can stop.
    if (rotations.size() <= smoothLength) return;
    float rotationChange = 0.0f, translationChange = 0.0f;
    // Walks back over the last smoothLength steps; i - 1 stays in range because the size exceeds
    // smoothLength here.
    for (std::size_t i = rotations.size() - 1; i >= rotations.size() - smoothLength; --i) {
      rotationChange += std::abs(rotations[i].angularDistance(rotations[i - 1]));
      translationChange += (translations[i] - translations[i - 1]).norm();
    }
    rotationChange /= static_cast<float>(smoothLength);
    translationChange /= static_cast<float>(smoothLength);
    if (!std::isfinite(rotationChange) || !std::isfinite(translationChange)) {
      throw IcpConvergenceError("abs rotation norm not a number");
    }
    // Both averages must be under their thresholds; a still-turning estimate keeps the run going
    // however small its translation change.
    if (rotationChange < minDiffRotErr && translationChange < minDiffTransErr) iterate = false;
  }

 private:
  float minDiffRotErr;
  float minDiffTransErr;
  std::size_t smoothLength;
  std::vector<Eigen::Quaternionf> rotations;
  std::vector<Eigen::Vector3f> translations;
};

class BoundTransformationChecker : public TransformationChecker {
 public:
  BoundTransformationChecker(float maxRotationNorm, float maxTranslationNorm)
      : maxRotationNorm(maxRotationNorm), maxTranslationNorm(maxTranslationNorm) {}

  void init(const Eigen::Matrix4f &estimate, bool &) override {
    initialRotation = rotationOf(estimate);
    initialTranslation = estimate.topRightCorner<3, 1>();
  }

  void check(const Eigen::Matrix4f &estimate, bool &) override {
    // Measured against init's estimate rather than the previous one, so a slow drift accumulates
    // and is caught.
    const float rotation = std::abs(rotationOf(estimate).angularDistance(initialRotation));
    const float translation = (estimate.topRightCorner<3, 1>() - initialTranslation).norm();
    // Written as !(x <= max) so that a NaN rotation or translation also rejects the run.
    if (!(rotation <= maxRotationNorm) || !(translation <= maxTranslationNorm)) {
      throw IcpConvergenceError("limit out of bounds");
    }
  }

 private:
  float maxRotationNorm;
  float maxTranslationNorm;
  Eigen::Quaternionf initialRotation = Eigen::Quaternionf::Identity();
  Eigen::Vector3f initialTranslation = Eigen::Vector3f::Zero();
};

}  // namespace

std::unique_ptr<TransformationChecker> createCounterTransformationChecker(int maxIterationCount) {
  return std::make_unique<CounterTransformationChecker>(maxIterationCount);
}

std::unique_ptr<TransformationChecker> createDifferentialTransformationChecker(
    float minDiffRotErr, float minDiffTransErr, int smoothLength) {
  return std::make_unique<DifferentialTransformationChecker>(minDiffRotErr, minDiffTransErr,
                                                             smoothLength);
}

std::unique_ptr<TransformationChecker> createBoundTransformationChecker(float maxRotationNorm,
                                                                        float maxTranslationNorm) {
  return std::make_unique<BoundTransformationChecker>(maxRotationNorm, maxTranslationNorm);
}

}  // namespace slam
