/*
 * Turns every octree sample into signed-distance updates: fuseSamples first folds the sample
 * itself, at distance 0, into the deepest node that holds it. The level reached sizes the extra
 * points that fusionPoints writes into the shared scratch vector, and those points are then fused
 * in order. One generator serves all samples, so random placements depend on sample order.
 */
#include "reconstruction/sample_fusion.h"

namespace reconstruction {
namespace {

// The fraction of extra sample j of n, squared: placements crowd towards the
// surface.
double squaredFraction(std::uint32_t j, std::uint32_t n, bool randomPlacement,
                       std::mt19937 &random) {
  // j runs from 1 to n, so the fractions are 1/n .. 1 and the last point reaches the full span.
  double fraction = static_cast<double>(j) / static_cast<double>(n);
  if (randomPlacement) fraction = std::uniform_real_distribution<double>(0.0, 1.0)(random);
  const double f = static_cast<float>(fraction);
  return f * f;
}

}  // namespace

void fusionPoints(const Sample &sample, std::int32_t level, float rootSize,
                  const odometry::SlamParameters &parameters, std::mt19937 &random,
                  std::vector<FusionPoint> &points) {
  points.clear();
  const float weight = static_cast<float>(1.0 / static_cast<double>(sample.distance));
  const bool randomPlacement = parameters.meshRandomSamples;

  const std::uint32_t freeCount = parameters.meshFreeSpaceSamples;
  const double margin = parameters.meshFreeSpaceFactor;
  for (std::uint32_t j = 1; j <= freeCount; ++j) {
    const double f2 = squaredFraction(j, freeCount, randomPlacement, random);
    // Example: d = 2, margin 0.5, j = 5 of 5 gives a = 1, halfway back to the camera, fused as +1.
    const float a = static_cast<float>((1.0 - margin) * sample.distance * f2);
    points.push_back(
        {sample.position - a * sample.viewDirection, a, weight / static_cast<float>(freeCount)});
  }

  const std::uint32_t behindCount = parameters.meshBehindSamples;
  // A 6.4 m root at level 6 gives 0.1 m cells; with factor 1.3 the farthest behind point sits 0.13
  // behind.
  const float cell = rootSize / static_cast<float>(std::int64_t{1} << level);
  const float behind = cell * parameters.meshTruncationFactor;
  for (std::uint32_t j = 1; j <= behindCount; ++j) {
    const double f2 = squaredFraction(j, behindCount, randomPlacement, random);
    const float a = static_cast<float>(behind * f2);
    points.push_back(
        {sample.position + a * sample.normal, -a, weight / static_cast<float>(behindCount)});
  }
}

void fuseSamples(SampleOctree &octree, const odometry::SlamParameters &parameters,
                 std::mt19937 &random, std::vector<FusionPoint> &scratch) {
  const float rootSize = octree.treeCube().size;
  for (const Sample &sample : octree.samples()) {
    const float weight = static_cast<float>(1.0 / static_cast<double>(sample.distance));
    const std::int32_t level = octree.fuseSample(sample.position, 0.0f, weight);
    // -1 means no node held the sample, and 0 is the root; neither adds extra points.
    if (level <= 0) continue;
    fusionPoints(sample, level, rootSize, parameters, random, scratch);
    for (const FusionPoint &p : scratch) octree.fuseSample(p.position, p.signedDistance, p.weight);
  }
}

}  // namespace reconstruction
