/*
 * Builds an adaptive octree over the samples and serves it to the isoOctree extraction as a
 * signed-distance source. sortSamples must run first: it fixes the bounding cube and sorts the
 * Morton codes, so each node's samples form one contiguous range. buildTree then refines from the
 * root, records corner levels and balances neighbours. fuseSample accumulates truncated, weighted
 * distances in nodes, and shouldRefine, cornerValue and estimateSurface answer queries from the
 * node and corner tables.
 */
#include "reconstruction/sample_octree.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

#include "util/logging.h"

namespace reconstruction {
namespace {

// The extraction's corner keys limit its tree to this depth, so the sample
// octree stops splitting there too; with the default cell size that matters
// only for sample cubes wider than 819.2 m.
constexpr std::int32_t kDeepestSplitLevel = isoOctree::Octree<float>::kDeepestDepth;

// Cells per edge at a level: 2^level, so level 6 splits a 6.4 m cube into 0.1 m cells.
double levelScale(std::int32_t level) { return static_cast<double>(std::int64_t{1} << level); }

}  // namespace

// Returns false on no samples and leaves the cube unchanged; the edge is the widest extent plus
// margin, so a single sample yields an edge of just the margin.
bool boundingCube(const std::vector<Sample> &samples, float margin, Cube &cube) {
  if (samples.empty()) return false;
  Eigen::Vector3f low = samples.front().position, high = low;
  for (const Sample &s : samples) {
    low = low.cwiseMin(s.position);
    high = high.cwiseMax(s.position);
  }
  cube.centre = 0.5f * (low + high);
  cube.size = (high - low).maxCoeff() + margin;
  return true;
}

SampleOctree::SampleOctree(const odometry::SlamParameters &parameters) : parameters(parameters) {
  // Before a build, the fusion and surface lookups search only levels 1 and 0.
  traversal.maxDepth = 1;
}

LatticePoint SampleOctree::latticeOf(const Eigen::Vector3f &point, const Cube &cube,
                                     std::int32_t level, bool rounded) const {
  const double cells = levelScale(level);
  LatticePoint result;
  for (int axis = 0; axis < 3; ++axis) {
    // u is the point's fraction across the cube along this axis, 0 at the low face and 1 at the
    // high one.
    float u = (point[axis] - (cube.centre[axis] - 0.5f * cube.size)) / cube.size;
    // Values at or beyond the faces (and NaN) stay on the cube.
    if (!(u > 0.0f)) u = 0.0f;
    if (u >= 1.0f) u = 1.0f;
    std::int64_t t;
    if (rounded) {
      // Rounding picks the nearest corner and may reach cells itself: u = 1 at level 6 gives
      // corner 64.
      t = static_cast<std::int64_t>(cells * u + 0.5);
    } else {
      // Truncation picks the containing cell; the clamp puts a point on the high face into cell 63
      // at level 6 rather than past the cube.
      t = std::min(static_cast<std::int64_t>(cells * u), static_cast<std::int64_t>(cells) - 1);
    }
    // Shifting to the deepest key level puts the keys of every level on one lattice, so a cell's
    // code is the code of its low corner.
    result[axis] = static_cast<std::uint32_t>(t) << (kDeepestKeyLevel - level);
  }
  return result;
}

LatticePoint SampleOctree::gridCoordinates(const Eigen::Vector3f &point, std::int32_t level,
                                           bool rounded) const {
  return latticeOf(point, tree, level, rounded);
}

NodeKey SampleOctree::nodeKeyOf(const Eigen::Vector3f &point, std::int32_t level) const {
  return {mortonEncode(gridCoordinates(point, level, false)), level};
}

std::uint64_t SampleOctree::roundedCorner(const Eigen::Vector3f &point, std::int32_t level) const {
  return mortonEncode(gridCoordinates(point, level, true));
}

Eigen::Vector3f SampleOctree::gridPosition(const LatticePoint &coordinates, std::int32_t level,
                                           float offset) const {
  Eigen::Vector3f p;
  for (int axis = 0; axis < 3; ++axis) {
    const double cell = static_cast<double>(coordinates[axis] >> (kDeepestKeyLevel - level));
    p[axis] = static_cast<float>((tree.centre[axis] - 0.5 * tree.size) +
                                 tree.size * (cell + offset) / levelScale(level));
  }
  return p;
}

Eigen::Vector3f SampleOctree::cellCentre(const NodeKey &key) const {
  return gridPosition(mortonDecode(key.code), key.level, 0.5f);
}

float SampleOctree::cellEdge(std::int32_t level) const {
  return static_cast<float>(tree.size / levelScale(level));
}

std::pair<std::size_t, std::size_t> SampleOctree::sampleRange(const NodeKey &key) const {
  // The cell's codes are exactly those from its own code (low bits clear) up
  // to the next cell's, so masking the sorted codes is not needed.
  const int lowBits = 3 * (kDeepestKeyLevel - key.level);
  const std::uint64_t mask = ~((std::uint64_t{1} << lowBits) - 1);
  const std::uint64_t first = key.code & mask;
  // Example: three levels above the deepest key level, lowBits is 9, the mask clears the bottom
  // nine bits and next lies 512 codes on.
  const std::uint64_t next = first + (std::uint64_t{1} << lowBits);
  const auto begin = std::lower_bound(sortedCodes.begin(), sortedCodes.end(), first);
  const auto end = std::lower_bound(begin, sortedCodes.end(), next);
  return {static_cast<std::size_t>(begin - sortedCodes.begin()),
          static_cast<std::size_t>(end - sortedCodes.begin())};
}

const NodeRecord *SampleOctree::findNode(const NodeKey &key) const {
  const auto found = nodeTable.find(key);
  return found == nodeTable.end() ? nullptr : &found->second;
}

std::int32_t SampleOctree::cornerLevel(std::uint64_t corner) const {
  const auto found = cornerTable.find(corner);
  return found == cornerTable.end() ? -1 : found->second;
}

void SampleOctree::sortSamples() {
  codeScratch.clear();
  permutation.clear();
  sortedCodes.clear();
  // The tiny margin keeps the edge above zero when all samples coincide; codes are taken in this
  // cube, which buildTree then copies into the tree.
  boundingCube(samples_, 1e-6f, sampleCube);
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    permutation.push_back(i);
    codeScratch.push_back(
        mortonEncode(latticeOf(samples_[i].position, sampleCube, kDeepestKeyLevel, false)));
  }
  std::sort(permutation.begin(), permutation.end(),
            [this](std::uint64_t a, std::uint64_t b) { return codeScratch[a] < codeScratch[b]; });
  for (const std::uint64_t i : permutation) sortedCodes.push_back(codeScratch[i]);
}

void SampleOctree::buildTree() {
  nodeTable.clear();
  cornerTable.clear();
  tree = sampleCube;
  traversal.centre = {tree.centre.x(), tree.centre.y(), tree.centre.z()};
  traversal.size = tree.size;
  traversal.maxDepth = 1;

  // Refinement starts at the default key, the root, and recurses while shouldSubdivide allows.
  refineNode(NodeKey{}, true);

  nodeList.clear();
  std::int32_t deepest = 1;
  for (const auto &[key, record] : nodeTable) {
    nodeList.push_back(key);
    deepest = std::max(deepest, key.level);
  }
  traversal.maxDepth = deepest;
  balanceTree();
}

void SampleOctree::refineNode(const NodeKey &key, bool recursive) {
  NodeRecord record = computeNodeRecord(key);
  // Nodes added with recursive false, as in balancing, are never split by their own samples.
  record.split = recursive && shouldSubdivide(key, record);
  // Inserting children may move the table, so the record is stored whole
  // before descending.
  nodeTable[key] = record;
  if (!record.split) return;
  for (const NodeKey &child : nodeChildren(key)) refineNode(child, true);
}

NodeRecord SampleOctree::computeNodeRecord(const NodeKey &key) {
  NodeRecord record;
  std::tie(record.rangeBegin, record.rangeEnd) = sampleRange(key);
  record.position = cellCentre(key);
  for (const std::uint64_t corner : cellCorners(key)) {
    const auto [entry, inserted] = cornerTable.try_emplace(corner, key.level);
    // Each corner keeps the deepest level among the cells sharing it; cornerValue and
    // estimateSurface read that level back.
    if (!inserted) entry->second = std::max(entry->second, key.level);
  }
  if (record.sampleCount() == 0) {
    // An empty cell starts at half its edge, positive like the free-space distances: 0.05 for a
    // 0.1 m cell.
    record.signedDistance = static_cast<float>(0.5 * static_cast<double>(cellEdge(key.level)));
    return record;
  }

  // Sums in double: the shallow nodes hold every sample of the build.
  Eigen::Vector3d positionSum = Eigen::Vector3d::Zero();
  Eigen::Vector3d normalSum = Eigen::Vector3d::Zero();
  Eigen::Vector3d colorSum = Eigen::Vector3d::Zero();
  std::size_t colored = 0;
  for (std::size_t i = record.rangeBegin; i < record.rangeEnd; ++i) {
    const Sample &s = sortedSample(i);
    positionSum += s.position.cast<double>();
    normalSum += s.normal.cast<double>();
    if (s.color.squaredNorm() > 0.0f) {
      ++colored;
      colorSum += s.color.cast<double>();
    }
  }
  const std::size_t count = record.sampleCount();
  // Only nodes with more than meshNodeMinSamples samples get a mean position and normal; the
  // others keep the cell centre and their initial noEstimate.
  if (static_cast<float>(count) > static_cast<float>(parameters.meshNodeMinSamples)) {
    record.position = (positionSum / static_cast<double>(count)).cast<float>();
    const double length = normalSum.norm();
    record.normal = (length > 0.0 ? normalSum / length : normalSum).cast<float>();
    record.noEstimate = false;
  }
  const Eigen::Vector3f meanColor =
      (colorSum / static_cast<double>(colored > 0 ? colored : 1)).cast<float>();
  record.color = colorToBytes(meanColor.x(), meanColor.y(), meanColor.z());
  return record;
}

bool SampleOctree::shouldSubdivide(const NodeKey &key, const NodeRecord &record) const {
  const double half = static_cast<double>(cellEdge(key.level)) * 0.5;
  // Splitting stops once meshResolution exceeds half the edge: with 0.1 m cells and a resolution
  // of 0.06, the node stays a leaf.
  if (static_cast<double>(parameters.meshResolution) > half) return false;
  if (key.level >= std::min(kDeepestKeyLevel, kDeepestSplitLevel)) return false;
  const std::size_t count = record.sampleCount();
  return static_cast<float>(count) > static_cast<float>(parameters.meshNodeMinSamples) &&
         count >= parameters.meshNodeSplitSamples;
}

void SampleOctree::balanceTree() {
  // Two rounds: every node's same-level neighbours are added, each hanging
  // from a chain of split ancestors.
  for (int round = 0; round < 2; ++round) {
    for (const NodeKey &key : nodeList) {
      for (const NodeKey &neighbour : nodeNeighbours(key)) {
        if (nodeTable.contains(neighbour)) continue;
        refineNode(neighbour, false);
        NodeKey current = neighbour;
        // Climbs until an ancestor already in the table is found; that ancestor and every one
        // created on the way are marked split.
        while (current.level > 0) {
          const NodeKey parent = nodeParent(current);
          const auto found = nodeTable.find(parent);
          if (found != nodeTable.end()) {
            found->second.split = true;
            break;
          }
          refineNode(parent, false);
          nodeTable[parent].split = true;
          current = parent;
        }
      }
    }
    // The list is rebuilt so that the second round also balances the nodes the first round added.
    nodeList.clear();
    for (const auto &[key, record] : nodeTable) nodeList.push_back(key);
  }
  // Every split node gets all eight children.
  for (const NodeKey &key : nodeList) {
    if (!nodeTable.at(key).split) continue;
    for (const NodeKey &child : nodeChildren(key)) {
      if (!nodeTable.contains(child)) refineNode(child, false);
    }
  }
}

std::int32_t SampleOctree::fuseSample(const Eigen::Vector3f &point, float signedDistance,
                                      float weight) {
  // Searching from the deepest level up, the point goes into the finest existing node containing
  // it; returns that level, or -1 if none.
  for (std::int32_t level = traversal.maxDepth; level >= 0; --level) {
    const auto found = nodeTable.find(nodeKeyOf(point, level));
    if (found == nodeTable.end()) continue;
    NodeRecord &node = found->second;
    // Distances are truncated to a band of a few cells around the surface.
    const float truncation = cellEdge(level) * parameters.meshTruncationFactor;
    // Example: 0.1 m cells with factor 1.3 clip every distance to ±0.13, so a free-space value of
    // 1.0 adds 0.13.
    float v = std::min(truncation, std::abs(signedDistance));
    if (signedDistance < 0.0f) v = -v;
    // Running weighted mean: a node at 0.1 with weight 1, fused with -0.1 at weight 1, becomes 0
    // with weight 2.
    node.signedDistance = (v * weight + node.signedDistance * node.weight) / (node.weight + weight);
    node.weight += weight;
    return level;
  }
  return -1;
}

float SampleOctree::cornerSignedDistance(std::uint64_t corner, std::int32_t level) const {
  const Eigen::Vector3f p = gridPosition(mortonDecode(corner), kDeepestKeyLevel, 0.0f);
  float edge = 1.0f;
  float distanceSum = 0.0f, weightSum = 0.0f;
  int estimates = 0;
  double countSum = 0.0, planeSum = 0.0;
  for (const NodeKey &cell : cornerCells(corner, level)) {
    const NodeRecord *node = findNode(cell);
    if (node == nullptr) continue;
    distanceSum += node->signedDistance;
    weightSum += node->weight;
    edge = cellEdge(cell.level);
    if (node->noEstimate) continue;
    // The plane's normal points into the surface, so the distance in front
    // of it (towards the cameras) is the negated projection.
    const double k = static_cast<double>(node->sampleCount());
    ++estimates;
    countSum += k;
    planeSum -= k * static_cast<double>(node->normal.dot(p - node->position));
  }
  // Two or more plane estimates give their sample-count-weighted mean; otherwise the fused values
  // are used, and with no cell found the result is 0.5.
  if (estimates >= 2) return static_cast<float>(planeSum / countSum);
  if (weightSum > 0.0f) return distanceSum / weightSum;
  return 0.5f * edge;
}

bool SampleOctree::estimateSurface(const Eigen::Vector3f &position, Eigen::Vector3f &normal,
                                   Eigen::Vector3f &point) const {
  for (std::int32_t level = traversal.maxDepth; level >= 0; --level) {
    const std::uint64_t corner = roundedCorner(position, level);
    // Skips levels deeper than every cell recorded at this corner, and corners not recorded at
    // all.
    if (cornerLevel(corner) < level) continue;
    const float edge = cellEdge(level);
    Eigen::Vector3f u = Eigen::Vector3f::Zero(), q = Eigen::Vector3f::Zero();
    float sum = 0.0f;
    for (const NodeKey &cell : cornerCells(corner, level)) {
      const NodeRecord *node = findNode(cell);
      if (node == nullptr || node->noEstimate) continue;
      // A tent over the cell, one edge wide on each side of its centre.
      float w = 1.0f - (position - cellCentre(cell)).cwiseAbs().maxCoeff() / edge;
      if (!(w > 0.0f)) continue;
      w *= static_cast<float>(node->sampleCount());
      // Stored normals point into the surface, so subtracting them makes the result face the
      // cameras.
      u -= w * node->normal;
      q += w * node->position;
      sum += w;
    }
    if (sum > 0.0f) {
      point = q / sum;
      const float length = u.norm();
      normal = length > 0.0f ? Eigen::Vector3f(u / length) : u;
      return true;
    }
  }
  return false;
}

bool SampleOctree::shouldRefine(const isoOctree::WideCellIndex &cell, const float *) {
  // The extraction's cell index at its depth is shifted onto the key lattice, so its code matches
  // the node key of the same cell.
  const std::int32_t shift = kDeepestKeyLevel - cell.depth;
  const LatticePoint scaled = {static_cast<std::uint32_t>(cell.x << shift),
                               static_cast<std::uint32_t>(cell.y << shift),
                               static_cast<std::uint32_t>(cell.z << shift)};
  const NodeRecord *node = findNode({mortonEncode(scaled), cell.depth});
  if (node == nullptr) {
    util::warn("should not happen\n");
    return false;
  }
  return node->split;
}

float SampleOctree::cornerValue(const float position[3]) {
  const Eigen::Vector3f p(position[0], position[1], position[2]);
  // Rounding to the nearest corner of the finest lattice lets a vertex slightly off the grid still
  // find its key.
  const std::uint64_t corner = mortonEncode(gridCoordinates(p, kDeepestKeyLevel, true));
  const std::int32_t level = cornerLevel(corner);
  if (level < 0) {
    util::warn("should not happen (vertex not found)\n");
    return 1.0f;
  }
  return cornerSignedDistance(corner, level);
}

}  // namespace reconstruction
