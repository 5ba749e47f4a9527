#ifndef ORVANDEL_RECONSTRUCTION_SAMPLE_FUSION_H_
#define ORVANDEL_RECONSTRUCTION_SAMPLE_FUSION_H_

// Fusion of the samples into a signed-distance field on the sample octree.
//
// Each sample folds distance 0 with weight 1 / d (d its distance from the
// camera) into the deepest node that holds it. Free-space samples then mark
// the way back to the camera: sample j of n lies (1 - meshFreeSpaceFactor) d
// f^2 in front of the point with f = j / n (so 0.02 .. 0.5 d with the
// defaults), carrying that distance as a positive value. Behind-surface
// samples lie b f^2 behind it along its normal, b = meshTruncationFactor
// cells of the point's node, with negative values (0.325 and 1.3 cells with
// the defaults). Each extra sample carries 1 / n of the point's weight. With
// `meshRandomSamples` the fractions f are drawn uniformly from [0, 1) by the
// caller's generator.

#include <Eigen/Core>
#include <cstdint>
#include <random>
#include <vector>

#include "parameters/parameters.h"
#include "reconstruction/sample_octree.h"

namespace reconstruction {

struct FusionPoint {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  float signedDistance = 0.0f;
  float weight = 0.0f;
};

// The free-space samples, then the behind-surface samples, of one sample
// whose own node lies at `level` of a tree of edge `rootSize`. `points` is
// replaced.
void fusionPoints(const Sample &sample, std::int32_t level, float rootSize,
                  const odometry::SlamParameters &parameters, std::mt19937 &random,
                  std::vector<FusionPoint> &points);

// Fuses every sample of the octree, in sample order, with its extra samples.
// A sample whose node is the root adds no extra samples.
void fuseSamples(SampleOctree &octree, const odometry::SlamParameters &parameters,
                 std::mt19937 &random, std::vector<FusionPoint> &scratch);

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_SAMPLE_FUSION_H_
