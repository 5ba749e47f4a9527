/*
 * Finishes an extracted iso-surface mesh against the sample octree. smoothMesh moves vertices in
 * place over several rounds, blending each toward its neighbours' mean and, in the early rounds,
 * back toward its initial position and the octree's fitted plane. vertexAttributes gives one
 * position a normal, a colour and a quality from the octree. assembleFaces then scores each
 * triangle from these per-vertex attributes, drops low-scoring or non-finite faces, and optionally
 * attaches texture coordinates from a face-texture list read in step with the triangles.
 */
#include "reconstruction/surface_finishing.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

namespace reconstruction {
namespace {

// Step sizes are 0.5 / round, so 0.5, 0.25, 0.167, 0.125 and 0.1 over the five rounds.
constexpr int kSmoothingRounds = 5;
// Rounds 1 .. kPulledRounds are pulled back towards the initial positions and
// the fitted surface.
constexpr int kPulledRounds = 4;
constexpr float kInitialPull = 0.05f;
// The correction is already half the plane distance, so a pulled round removes 3/8 of it.
constexpr float kSurfacePull = 0.75f;

// A tent over the square of half width `half` around `centre`: 1 at the
// centre, 0 at the border (Chebyshev distance).
float tent(const Eigen::Vector3f &position, const Eigen::Vector3f &centre, float half) {
  // Negative outside the square, which callers drop; e.g. half 1 and offset (0.5, 0.2, 0) give
  // 0.5.
  return 1.0f - (position - centre).cwiseAbs().maxCoeff() / half;
}

// The pull of a moved vertex towards the fitted surface: half its distance to
// the surface's plane along the plane normal, at most twice the vertex's own
// move of this round.
Eigen::Vector3f surfaceCorrection(const SampleOctree &octree, const Eigen::Vector3f &moved,
                                  const Eigen::Vector3f &current) {
  Eigen::Vector3f normal, point;
  if (!octree.estimateSurface(moved, normal, point)) return Eigen::Vector3f::Zero();
  // The dot product is the signed plane distance, positive on the camera side; the caller
  // subtracts, so the vertex moves toward the plane.
  Eigen::Vector3f d = 0.5f * normal.dot(moved - point) * normal;
  // Squared lengths are compared, so 4 * |move|^2 caps the correction at twice the move; a move of
  // 0.01 allows at most 0.02.
  const float limit = 4.0f * (moved - current).squaredNorm();
  if (d.squaredNorm() > limit) {
    // Scaled first so that normalising a tiny vector stays exact.
    d /= d.cwiseAbs().maxCoeff();
    d = d.normalized() * std::sqrt(limit);
  }
  return d;
}

// The colour of a position from the samples of the fine cells around it,
// each weighted by a tent of half a cell and by 1 / its distance.
void addSampleColors(const SampleOctree &octree, const NodeRecord &node,
                     const Eigen::Vector3f &position, float edge, Eigen::Vector3f &sum,
                     float &weight) {
  for (std::size_t i = node.rangeBegin; i < node.rangeEnd; ++i) {
    const Sample &s = octree.sortedSample(i);
    if (!(s.color.squaredNorm() > 0.0f)) continue;
    float w = tent(position, s.position, 0.5f * edge);
    if (!(w > 0.0f)) continue;
    // Samples nearer to their camera weigh more.
    w /= s.distance;
    sum += w * s.color;
    weight += w;
  }
}

}  // namespace

// Stores every triangle edge in both directions, sorted and deduplicated, so each vertex's
// neighbours form one contiguous run of `neighbours` given by ranges[v]. A vertex without edges
// keeps (0, 0), and indices past the vertex count are skipped.
void MeshSmoother::buildVertexAdjacency(const isoOctree::IsoSurfaceMesh &mesh) {
  pairs.clear();
  for (const auto &t : mesh.triangles) {
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t a = static_cast<std::uint64_t>(t[k]);
      const std::uint64_t b = static_cast<std::uint64_t>(t[(k + 1) % 3]);
      pairs.emplace_back(a, b);
      pairs.emplace_back(b, a);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  // Edges shared by two triangles appear twice; removing duplicates makes each neighbour count
  // once in the mean.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  neighbours.clear();
  ranges.assign(mesh.vertices.size(), {0, 0});
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::uint64_t vertex = pairs[i].first;
    if (vertex >= ranges.size()) continue;
    // Sorted pairs keep a vertex's entries adjacent, so its run starts at the first pair with a
    // new first index.
    if (i == 0 || pairs[i - 1].first != vertex) ranges[vertex].first = neighbours.size();
    neighbours.push_back(pairs[i].second);
    ranges[vertex].second = neighbours.size();
  }
}

void MeshSmoother::smoothMesh(const SampleOctree &octree, isoOctree::IsoSurfaceMesh &mesh) {
  buildVertexAdjacency(mesh);
  std::vector<Eigen::Vector3f> &vertices = mesh.vertices;
  initial = vertices;
  next.resize(vertices.size());
  for (int round = 1; round <= kSmoothingRounds; ++round) {
    const float step = static_cast<float>(0.5 / round);
    // Every vertex reads only the previous round's positions and writes `next`, so the order of
    // vertices within a round does not change the result.
    for (std::size_t v = 0; v < vertices.size(); ++v) {
      const Eigen::Vector3f &current = vertices[v];
      Eigen::Vector3f moved = current;
      const auto [begin, end] = ranges[v];
      // An isolated vertex moves only through the pulls.
      if (end > begin) {
        const float count = static_cast<float>(end - begin);
        Eigen::Vector3f mean = Eigen::Vector3f::Zero();
        for (std::uint64_t i = begin; i < end; ++i) mean += vertices[neighbours[i]] / count;
        moved = current + step * (mean - current);
      }
      // The last round is plain smoothing, without pulls.
      if (round <= kPulledRounds) {
        moved = kInitialPull * initial[v] + (1.0f - kInitialPull) * moved;
        // The plane is sampled at the blended position, while the cap uses the distance from the
        // round's start position.
        moved -= kSurfacePull * surfaceCorrection(octree, moved, current);
      }
      next[v] = moved;
    }
    std::swap(vertices, next);
  }
  // `next` holds the previous round; the result is in the mesh.
}

VertexAttributes vertexAttributes(const SampleOctree &octree, const Eigen::Vector3f &position,
                                  float minimumCellHalfSize) {
  VertexAttributes attributes;
  Eigen::Vector3f normal, point;
  if (octree.estimateSurface(position, normal, point)) attributes.normal = normal;

  // Searches from the finest level down and returns at the first level with coloured weight; the
  // quality is min(1, 2.5 * minimumCellHalfSize / edge), so 0.01 against an edge of 0.05 gives
  // 0.5.
  for (std::int32_t level = octree.maxDepth(); level >= 0; --level) {
    const std::uint64_t corner = octree.roundedCorner(position, level);
    // The nearest corner must belong to a node at least this deep for its cells to exist at this
    // level.
    if (octree.cornerLevel(corner) < level) continue;
    const float edge = octree.cellEdge(level);
    // Fine levels, whose half edge is below the minimum, blend raw sample colours; coarser ones
    // use node mean colours.
    const bool fine = minimumCellHalfSize > 0.5f * edge;
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    float weight = 0.0f;
    for (const NodeKey &cell : cornerCells(corner, level)) {
      const NodeRecord *node = octree.findNode(cell);
      if (node == nullptr) continue;
      if (fine) {
        addSampleColors(octree, *node, position, edge, sum, weight);
        continue;
      }
      // Black marks a node without coloured samples.
      if (node->color == std::array<std::uint8_t, 3>{0, 0, 0}) continue;
      // A tent of a full edge reaches the centres of the neighbouring cells; the node's fused
      // weight scales it.
      float w = tent(position, octree.cellCentre(cell), edge);
      if (!(w > 0.0f)) continue;
      w *= node->weight;
      sum += w * Eigen::Vector3f(node->color[0], node->color[1], node->color[2]) / 255.0f;
      weight += w;
    }
    if (weight > 0.0f) {
      const Eigen::Vector3f mean = sum / weight;
      attributes.color = colorToBytes(mean.x(), mean.y(), mean.z());
      attributes.quality = std::min(1.0f, 2.5f * minimumCellHalfSize / edge);
      return attributes;
    }
  }
  return attributes;
}

void assembleFaces(const isoOctree::IsoSurfaceMesh &extraction,
                   const std::vector<VertexAttributes> &attributes,
                   const std::vector<FaceTexture> *faceTextures, TextureRenderer *renderer,
                   const odometry::SlamParameters &parameters,
                   std::vector<TextureCandidate> &faceCandidates, Mesh &mesh) {
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < extraction.triangles.size(); ++i) {
    const auto &t = extraction.triangles[i];
    const std::array<std::uint32_t, 3> corners = {static_cast<std::uint32_t>(t[0]),
                                                  static_cast<std::uint32_t>(t[1]),
                                                  static_cast<std::uint32_t>(t[2])};
    const Eigen::Vector3f &pa = extraction.vertices[corners[0]];
    const Eigen::Vector3f &pb = extraction.vertices[corners[1]];
    const Eigen::Vector3f &pc = extraction.vertices[corners[2]];
    Eigen::Vector3f normal = (pb - pa).cross(pc - pa);
    // A degenerate triangle keeps a zero normal, so agreement and score are 0.
    if (normal.norm() > 0.0f) normal.normalize();

    float quality = 0.0f, agreement = 0.0f;
    for (const std::uint32_t v : corners) {
      quality += attributes[v].quality / 3.0f;
      // Agreement starts at 0, so facing away gives 0; a dot product of 0.3 gives 0.6, and one of
      // 0.5 or more gives 1.
      agreement = std::max(agreement, std::min(2.0f * normal.dot(attributes[v].normal), 1.0f));
    }
    const float score = agreement * quality;
    // A face through a point that is not finite is never made.
    bool kept =
        score > parameters.meshMinFaceWeight && pa.allFinite() && pb.allFinite() && pc.allFinite();

    TextureCandidate view;  // the key-frame view the face is blended towards
    if (faceTextures != nullptr) {
      const std::vector<FaceTexture> &entries = *faceTextures;
      // The entries must be grouped and ordered by face, since the cursor only moves forward; a
      // face without an entry is dropped.
      if (cursor >= entries.size() || entries[cursor].face != i) kept = false;
      if (kept) {
        const TextureCandidate &first = entries[cursor].candidate;
        std::array<Eigen::Vector2f, 3> coordinates;
        // A colour-patch face takes coordinates from the renderer and leaves `view` at its
        // default; an atlas face maps each uv and becomes the blending view.
        if (first.colorPatch) {
          coordinates = renderer->addColorPatch(first);
        } else {
          for (int j = 0; j < 3; ++j) {
            coordinates[j] = renderer->atlasCoordinate(first.keyFrameId, first.uv[j]);
          }
          view = first;
        }
        std::array<std::uint32_t, 3> indices;
        for (int j = 0; j < 3; ++j) {
          // Each kept face gets three new texture coordinates, which no other face shares.
          indices[j] = static_cast<std::uint32_t>(mesh.texCoords.size());
          mesh.texCoords.push_back(coordinates[j]);
        }
        mesh.faceTexCoords.push_back(indices);
        mesh.faceTextureIds.push_back(1);
      }
      faceCandidates.clear();
      // Skips all entries of this face even when it is dropped, so the cursor lines up with the
      // next face.
      for (; cursor < entries.size() && entries[cursor].face == i; ++cursor) {
        if (kept) faceCandidates.push_back(entries[cursor].candidate);
      }
    }
    if (!kept) continue;

    // Blending needs a view with a non-zero key frame id, which only the atlas branch copies from
    // the first candidate.
    if (renderer != nullptr && parameters.meshTextureBlending && view.keyFrameId != 0) {
      renderer->blendFace(view, faceCandidates);
    }
    // One normal per face serves all three corners, and face colours reuse the vertex indices.
    const std::uint32_t n = static_cast<std::uint32_t>(mesh.normals.size());
    mesh.normals.push_back(normal);
    mesh.faceVertices.push_back(corners);
    mesh.faceNormals.push_back({n, n, n});
    mesh.faceColors.push_back(corners);
    mesh.faceScores.push_back(score);
  }
}

}  // namespace reconstruction
