/*
 * Runs the texture search in two passes over the mesh's faces. First it indexes which key frames
 * contributed samples to each octree node; then, for each face, it walks octree levels from finest
 * to coarsest, scoring the key frames found there and handing every hit to the UV mapper. After
 * the mapper computes weights across the whole mesh, a second pass reads each face's final list
 * back and writes a colour-patch, single-view or normalised blended entry. The members
 * nodeKeyFrames, faceCandidates and keyFrameScratch are scratch state overwritten by every
 * selection, and collectNodeKeyFrames must run before any findCandidates.
 */
#include "reconstruction/face_texture_selection.h"

#include <Eigen/Geometry>
#include <algorithm>

namespace reconstruction {
namespace {

// Maps p through m as a homogeneous point and divides by the resulting w.
Eigen::Vector3f transformPoint(const Eigen::Matrix4f &m, const Eigen::Vector3f &p) {
  const Eigen::Vector4f h = m * p.homogeneous();
  return h.head<3>() / h.w();
}

}  // namespace

// Gives every node an entry, possibly empty, holding the key frames of the samples in its sorted
// range [rangeBegin, rangeEnd); key frame id 0 is never recorded, so it can never become a texture
// source.
void FaceTextureSelector::collectNodeKeyFrames(const SampleOctree &octree) {
  nodeKeyFrames.clear();
  for (const auto &[key, node] : octree.nodes()) {
    absl::flat_hash_set<int> &ids = nodeKeyFrames[key];
    for (std::size_t i = node.rangeBegin; i < node.rangeEnd; ++i) {
      const int id = octree.sortedSample(i).keyFrameId;
      if (id != 0) ids.insert(id);
    }
  }
}

bool FaceTextureSelector::viewOf(const Inputs &inputs, int keyFrameId,
                                 const std::array<Eigen::Vector3f, 3> &corners,
                                 const Eigen::Vector3f &centroid, const Eigen::Vector3f &normal,
                                 TextureCandidate &candidate) const {
  const ColorView &view = inputs.colorViews.at(keyFrameId);
  // World to the colour camera, through the primary camera's current pose.
  const Eigen::Matrix4f m = view.colorFromPrimary * inputs.worldToCamera.at(keyFrameId);
  const Eigen::Vector3f g = transformPoint(m, centroid);
  // A centroid behind the colour camera rejects the key frame before any projection work.
  if (g.z() < 0.0f) return false;
  const float distance = g.norm();
  const Eigen::Vector3f ray = g / distance;
  // cos(normal, towards the camera) times cos(ray, optical axis).
  const float visibility = -(m.topLeftCorner<3, 3>() * normal).dot(ray) * ray.z();
  // Written as a negation so a NaN visibility is rejected too; a centroid at the camera centre
  // gives distance 0, a 0/0 ray and a NaN product.
  if (!(visibility > 0.0f)) return false;

  candidate = TextureCandidate();
  candidate.keyFrameId = keyFrameId;
  // At 2 m with visibility 0.9 the weight is 0.9 / (2 + 1) = 0.3; the +1 keeps it finite as the
  // distance nears zero.
  candidate.weight = static_cast<float>(1.0 / (static_cast<double>(distance) + 1.0)) * visibility;
  for (int j = 0; j < 3; ++j) {
    Eigen::Vector2d pixel;
    // One corner outside the image rejects the whole key frame; `candidate` may then hold partial
    // data, which callers ignore on false.
    if (!view.projectIntoImage(transformPoint(m, corners[j]), pixel)) return false;
    // v is flipped to run bottom to top: pixel (80, 30) in a 160x120 image gives uv (0.5, 0.75).
    candidate.uv[j] =
        Eigen::Vector2f(static_cast<float>(pixel.x() / view.width),
                        static_cast<float>(1.0 - pixel.y() / static_cast<double>(view.height)));
  }
  return true;
}

void FaceTextureSelector::findCandidates(const Inputs &inputs,
                                         const odometry::SlamParameters &parameters,
                                         const std::array<Eigen::Vector3f, 3> &corners,
                                         const Eigen::Vector3f &normal) {
  const SampleOctree &octree = inputs.octree;
  const Eigen::Vector3f centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
  const float searchLimit = parameters.meshTextureMaxCellFactor * parameters.meshResolution;
  for (std::int32_t level = octree.maxDepth(); level >= 0; --level) {
    const std::uint64_t corner = octree.roundedCorner(centroid, level);
    if (octree.cornerLevel(corner) < level) continue;
    // The union over all cells sharing the corner drops duplicates, so each key frame is scored
    // once per level.
    keyFrameScratch.clear();
    for (const NodeKey &cell : cornerCells(corner, level)) {
      const auto found = nodeKeyFrames.find(cell);
      if (found != nodeKeyFrames.end())
        keyFrameScratch.insert(found->second.begin(), found->second.end());
    }
    // Colour patches stand in for views from too coarse a level.
    if (parameters.meshVertexColorFallback && octree.cellEdge(level) > searchLimit) return;
    TextureCandidate candidate;
    for (const int keyFrameId : keyFrameScratch) {
      if (viewOf(inputs, keyFrameId, corners, centroid, normal, candidate)) {
        faceCandidates.push_back(candidate);
      }
    }
    // Stops at the first level yielding any candidate; this relies on faceCandidates being empty
    // on entry.
    if (!faceCandidates.empty()) return;
  }
}

void FaceTextureSelector::selectFaceTextures(const Inputs &inputs,
                                             const odometry::SlamParameters &parameters,
                                             UVMapper &uvMapper,
                                             std::vector<FaceTexture> &faceTextures) {
  // Cleared because the mapper accumulates candidates across calls.
  uvMapper.clear();
  collectNodeKeyFrames(inputs.octree);
  const auto &triangles = inputs.extraction.triangles;
  const auto &vertices = inputs.extraction.vertices;
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const auto &t = triangles[i];
    const std::array<Eigen::Vector3f, 3> corners = {vertices[t[0]], vertices[t[1]], vertices[t[2]]};
    Eigen::Vector3f normal = (corners[1] - corners[0]).cross(corners[2] - corners[0]);
    // A degenerate face keeps a zero normal; it passes the facing test (0 is not below 0), but
    // every visibility is then 0 and rejected, so it gets no candidates.
    if (normal.norm() > 0.0f) normal.normalize();
    // Must be emptied before findCandidates, whose early return tests for any candidate.
    faceCandidates.clear();
    // A face turned away from its surface's outside is seen by no camera.
    if (normal.dot(inputs.attributes[t[0]].normal) < 0.0f) continue;
    findCandidates(inputs, parameters, corners, normal);
    for (const TextureCandidate &c : faceCandidates) uvMapper.addCandidate(static_cast<int>(i), c);
  }

  // Weights are computed over all faces at once, so every face must be added before any list is
  // read back.
  uvMapper.computeWeights(inputs.extraction);

  faceTextures.clear();
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    uvMapper.getCandidates(static_cast<int>(i), faceCandidates);
    if (faceCandidates.empty()) {
      // Without fallback the face gets no entry at all.
      if (!parameters.meshVertexColorFallback) continue;
      FaceTexture entry;
      entry.face = i;
      // keyFrameId and weight keep the TextureCandidate defaults; only the patch flag and the
      // three vertex colours are set.
      entry.candidate.colorPatch = true;
      for (int j = 0; j < 3; ++j)
        entry.candidate.colors[j] = inputs.attributes[triangles[i][j]].color;
      faceTextures.push_back(entry);
      continue;
    }
    // A colour patch at the front of the list is kept alone even with blending on.
    if (!parameters.meshTextureBlending || faceCandidates.front().colorPatch) {
      FaceTexture entry{i, faceCandidates.front()};
      entry.candidate.weight = 1.0f;
      faceTextures.push_back(entry);
      continue;
    }
    float total = 0.0f;
    for (const TextureCandidate &c : faceCandidates) total += c.weight;
    // The floor avoids a division by zero when all weights are 0; weights 0.3 and 0.1 become 0.75
    // and 0.25.
    total = std::max(1e-10f, total);
    for (TextureCandidate c : faceCandidates) {
      c.weight /= total;
      faceTextures.push_back({i, c});
    }
  }
}

}  // namespace reconstruction
