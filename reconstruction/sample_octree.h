#ifndef ORVANDEL_RECONSTRUCTION_SAMPLE_OCTREE_H_
#define ORVANDEL_RECONSTRUCTION_SAMPLE_OCTREE_H_

// The sample octree: an adaptive octree over the samples of one mesh build.
//
// Two hash tables keyed by Morton codes (sample_octree_keys.h) hold it: the
// node table (cell -> NodeRecord) and the corner table (corner -> deepest
// level of any node with that corner). Samples are sorted by the Morton code
// of their level-20 cell, so the samples of any node form one contiguous run
// of the sorted permutation, found by two binary searches; no node stores
// sample lists.
//
// Nodes split where samples are dense, down to the configured cell size
// (`meshResolution` is the least half edge of a cell that still splits).
// Every node carries a running mean of fused signed distances with its
// weight and, where it holds enough samples (`meshNodeMinSamples`), a local
// plane: the mean sample position and the normalised sum of sample normals.
//
// The octree also answers the iso-octree's traversal: the extraction's tree
// takes this tree's shape, and corner values are the distances of corners to
// the fitted planes (or the fused distances where planes are missing).
// Signed distances are positive in front of the surface (towards the
// cameras) and negative behind it.
//
// Used on one thread, the build thread.

#include <absl/container/flat_hash_map.h>

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "parameters/parameters.h"
#include "reconstruction/iso_octree/octree.h"
#include "reconstruction/sample_octree_keys.h"

namespace reconstruction {

// One point of a key frame's point cloud in world coordinates.
struct Sample {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  // Unit vector away from the camera, into the surface.
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  // Unit vector from the camera centre to the point.
  Eigen::Vector3f viewDirection = Eigen::Vector3f::Zero();
  // Red, green, blue in 0..1; black when the point has no colour.
  Eigen::Vector3f color = Eigen::Vector3f::Zero();
  // Key frame whose colour image sees the point; 0 for none.
  std::int32_t keyFrameId = 0;
  // From the camera centre to the point.
  float distance = 0.0f;
};

struct NodeRecord {
  // The node's samples: positions rangeBegin .. rangeEnd - 1 of the sorted
  // permutation.
  std::size_t rangeBegin = 0;
  std::size_t rangeEnd = 0;
  bool split = false;
  // True until the node holds more samples than `meshNodeMinSamples`.
  bool noEstimate = true;
  // Running mean of fused signed distances; half the cell edge when the node
  // has no samples.
  float signedDistance = 1.0f;
  float weight = 1e-6f;
  // Normalised sum of the sample normals (with an estimate).
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  // Cell centre, or the mean sample position with an estimate.
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  // Mean colour of the coloured samples; black when none.
  std::array<std::uint8_t, 3> color{0, 0, 0};

  std::size_t sampleCount() const { return rangeEnd - rangeBegin; }
};

// An axis-aligned cube: centre and edge length.
struct Cube {
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();
  float size = 1.0f;
};

// The cube around the samples: centred between the per-axis extremes, edge
// the largest extent plus `margin`. False (cube untouched) without samples.
bool boundingCube(const std::vector<Sample> &samples, float margin, Cube &cube);

class SampleOctree final : public isoOctree::Octree<float>::Traverser {
 public:
  // The parameters must outlive the octree.
  explicit SampleOctree(const odometry::SlamParameters &parameters);

  // The samples of the build; filled by the caller before sortSamples.
  std::vector<Sample> &samples() { return samples_; }
  const std::vector<Sample> &samples() const { return samples_; }

  // Fits the sample cube around the samples (a build without samples keeps
  // the previous cube) and sorts the samples by Morton code.
  void sortSamples();
  // Builds the node and corner tables over the sorted samples: refines from
  // the root, then balances so that same-level neighbours of every node
  // exist and every split node has all eight children.
  void buildTree();
  // Folds a signed distance with a weight into the deepest node that holds
  // the point; returns that node's level.
  std::int32_t fuseSample(const Eigen::Vector3f &point, float signedDistance, float weight);

  // The value at a corner of the given level (its deepest level): the
  // sample-count weighted distance to the fitted planes of the cells around
  // it when at least two of them have one, otherwise their summed signed
  // distances over their summed weights, otherwise half a cell edge.
  float cornerSignedDistance(std::uint64_t corner, std::int32_t level) const;
  // The local surface at a position: the finest level whose cells around the
  // position's nearest corner have planes gives a normal (towards the
  // cameras) and a point, blended with tent weights times sample counts.
  bool estimateSurface(const Eigen::Vector3f &position, Eigen::Vector3f &normal,
                       Eigen::Vector3f &point) const;

  // Level-20 lattice coordinates of a point at level L: the cell holding it
  // (truncated, at most 2^L - 1), or with `rounded` its nearest corner (may
  // reach 2^L).
  LatticePoint gridCoordinates(const Eigen::Vector3f &point, std::int32_t level,
                               bool rounded) const;
  NodeKey nodeKeyOf(const Eigen::Vector3f &point, std::int32_t level) const;
  std::uint64_t roundedCorner(const Eigen::Vector3f &point, std::int32_t level) const;
  // (c - size / 2) + size ((coordinate >> (20 - L)) + offset) / 2^L per axis.
  Eigen::Vector3f gridPosition(const LatticePoint &coordinates, std::int32_t level,
                               float offset) const;
  Eigen::Vector3f cellCentre(const NodeKey &key) const;
  float cellEdge(std::int32_t level) const;
  // The sorted-permutation positions of the samples inside a cell.
  std::pair<std::size_t, std::size_t> sampleRange(const NodeKey &key) const;
  // The sample at a position of the sorted permutation.
  const Sample &sortedSample(std::size_t position) const { return samples_[permutation[position]]; }

  const NodeRecord *findNode(const NodeKey &key) const;
  // The deepest level of the nodes with this corner, or -1 when none has it.
  std::int32_t cornerLevel(std::uint64_t corner) const;
  const absl::flat_hash_map<NodeKey, NodeRecord> &nodes() const { return nodeTable; }
  const Cube &treeCube() const { return tree; }
  std::int32_t maxDepth() const { return traversal.maxDepth; }

  // The iso-octree's traversal.
  const isoOctree::OctreeBounds &bounds() override { return traversal; }
  bool shouldRefine(const isoOctree::WideCellIndex &cell, const float cornerValues[8]) override;
  float cornerValue(const float position[3]) override;

 private:
  LatticePoint latticeOf(const Eigen::Vector3f &point, const Cube &cube, std::int32_t level,
                         bool rounded) const;
  void refineNode(const NodeKey &key, bool recursive);
  NodeRecord computeNodeRecord(const NodeKey &key);
  bool shouldSubdivide(const NodeKey &key, const NodeRecord &record) const;
  void balanceTree();

  const odometry::SlamParameters &parameters;
  std::vector<Sample> samples_;
  // Sample index.
  Cube sampleCube;
  std::vector<std::uint64_t> permutation;
  std::vector<std::uint64_t> sortedCodes;
  std::vector<std::uint64_t> codeScratch;
  // Tree.
  Cube tree;
  isoOctree::OctreeBounds traversal;
  absl::flat_hash_map<NodeKey, NodeRecord> nodeTable;
  absl::flat_hash_map<std::uint64_t, std::int32_t> cornerTable;
  std::vector<NodeKey> nodeList;
};

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_SAMPLE_OCTREE_H_
