/*
 * Collects texture candidates (key-frame views) per mesh face and feathers their weights, so that
 * each key frame fades out towards the border of the faces it covers and of the faces where it is
 * the best view. addCandidate fills faceCandidates. computeWeights must then run with the mesh
 * those face indices refer to: it builds vertex adjacency and each key frame's face set, runs two
 * ramp passes through the shared scratch sets region, ring and ramp, sorts each face's list
 * heaviest first and drops trailing candidates without positive weight. pruneKeyFrames relies on
 * the face sets and order that computeWeights leaves, and getCandidates copies out a face's list,
 * which is empty for an unknown face.
 */
#include "reconstruction/uv_mapper.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>

namespace reconstruction {
namespace {

// Rings of vertices over which a key frame's weight rises from its region's
// border to the full weight.
constexpr int kEdgeRings = 5;
// Rings outside the best-view region that keep part of the weight.
constexpr int kBestRings = 2;

// A strict comparison, so stable_sort keeps candidates of equal weight in the order they were
// added.
bool heavierFirst(const TextureCandidate &a, const TextureCandidate &b) {
  return a.weight > b.weight;
}

class UVMapperImpl : public UVMapper {
 public:
  void clear() override {
    faceCandidates.clear();
    keyFrameFaces.clear();
  }

  void addCandidate(int face, const TextureCandidate &candidate) override {
    faceCandidates[face].push_back(candidate);
  }

  void getCandidates(int face, std::vector<TextureCandidate> &candidates) const override {
    candidates.clear();
    const auto found = faceCandidates.find(face);
    if (found != faceCandidates.end()) candidates = found->second;
  }

  void computeWeights(const isoOctree::IsoSurfaceMesh &mesh) override;
  void pruneKeyFrames(int keyFrameCount, std::vector<int> &removedIds) override;

 private:
  using Triangle = std::array<int, 3>;

  // Narrows the mesh's index type to int; the face must lie in [0, triangles.size()).
  Triangle triangleOf(const isoOctree::IsoSurfaceMesh &mesh, int face) const {
    const auto &t = mesh.triangles[static_cast<std::size_t>(face)];
    return {static_cast<int>(t[0]), static_cast<int>(t[1]), static_cast<int>(t[2])};
  }
  // The vertices of the key frame's faces (that exist in the mesh).
  void collectRegion(const isoOctree::IsoSurfaceMesh &mesh, const absl::flat_hash_set<int> &faces,
                     bool bestOnly, int keyFrameId, absl::flat_hash_set<int> &vertices) const;
  // Gives the current ring value(step) and walks inwards through the region,
  // ring by ring, for at most `steps` rings.
  template <class Value>
  void spreadRamp(int steps, Value value);
  // Multiplies the key frame's weights on each of its faces by the mean ramp
  // of the face's corners.
  void applyRamp(const isoOctree::IsoSurfaceMesh &mesh, int keyFrameId,
                 const absl::flat_hash_set<int> &faces);
  void sortCandidates();

  absl::flat_hash_map<int, std::vector<TextureCandidate>> faceCandidates;
  // Ordered by key-frame id, which lets pruneKeyFrames find the smallest and largest id at begin
  // and rbegin; filled only by computeWeights.
  std::map<int, absl::flat_hash_set<int>> keyFrameFaces;
  // Each vertex's set also holds the vertex itself, because the i == j pairs are inserted too.
  absl::flat_hash_map<int, absl::flat_hash_set<int>> vertexNeighbours;
  // Scratch state shared by collectRegion, spreadRamp and applyRamp, refilled for each key frame.
  absl::flat_hash_set<int> region;
  absl::flat_hash_set<int> ring;
  absl::flat_hash_set<int> nextRing;
  absl::flat_hash_map<int, float> ramp;
};

void UVMapperImpl::collectRegion(const isoOctree::IsoSurfaceMesh &mesh,
                                 const absl::flat_hash_set<int> &faces, bool bestOnly,
                                 int keyFrameId, absl::flat_hash_set<int> &vertices) const {
  vertices.clear();
  for (const int face : faces) {
    if (bestOnly) {
      const auto &list = faceCandidates.at(face);
      // Only the front of the list counts as best view, so this test depends on the lists having
      // been sorted first.
      if (list.empty() || list.front().keyFrameId != keyFrameId) continue;
    }
    for (const int v : triangleOf(mesh, face)) vertices.insert(v);
  }
}

template <class Value>
void UVMapperImpl::spreadRamp(int steps, Value value) {
  for (int step = 0; step < steps && !ring.empty(); ++step) {
    for (const int v : ring) ramp[v] = value(step);
    nextRing.clear();
    for (const int v : ring) {
      for (const int u : vertexNeighbours[v]) {
        // A vertex joins the next ring only once, and only inside the region, so each ramp step
        // moves one ring further inwards.
        if (!ramp.contains(u) && !ring.contains(u) && region.contains(u)) nextRing.insert(u);
      }
    }
    std::swap(ring, nextRing);
  }
}

void UVMapperImpl::applyRamp(const isoOctree::IsoSurfaceMesh &mesh, int keyFrameId,
                             const absl::flat_hash_set<int> &faces) {
  for (const int face : faces) {
    double mean = 0.0;
    // Every corner is already in ramp once the remaining region vertices have been filled, so
    // operator[] inserts nothing here; for example, corners at 0, 0.2 and 0.2 give a factor of
    // about 0.133.
    for (const int v : triangleOf(mesh, face)) mean += ramp[v] / 3.0;
    for (TextureCandidate &candidate : faceCandidates[face]) {
      if (candidate.keyFrameId == keyFrameId) candidate.weight *= static_cast<float>(mean);
    }
  }
}

void UVMapperImpl::sortCandidates() {
  for (auto &[face, list] : faceCandidates) {
    std::stable_sort(list.begin(), list.end(), heavierFirst);
  }
}

void UVMapperImpl::computeWeights(const isoOctree::IsoSurfaceMesh &mesh) {
  keyFrameFaces.clear();
  vertexNeighbours.clear();
  for (const auto &t : mesh.triangles) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        vertexNeighbours[static_cast<int>(t[i])].insert(static_cast<int>(t[j]));
      }
    }
  }
  const int faceCount = static_cast<int>(mesh.triangles.size());
  for (const auto &[face, list] : faceCandidates) {
    // Candidates for faces outside this mesh join no key frame's set and are not feathered, though
    // they are still sorted and trimmed below.
    if (face < 0 || face >= faceCount) continue;
    for (const TextureCandidate &candidate : list) keyFrameFaces[candidate.keyFrameId].insert(face);
  }

  // Feathering towards the border of each key frame's region.
  for (const auto &[keyFrameId, faces] : keyFrameFaces) {
    collectRegion(mesh, faces, false, keyFrameId, region);
    ring.clear();
    // Border vertices are those with a neighbour outside the region; a region without a border
    // gets 1 everywhere.
    for (const int v : region) {
      for (const int u : vertexNeighbours[v]) {
        if (!region.contains(u)) {
          ring.insert(v);
          break;
        }
      }
    }
    ramp.clear();
    // The border ring gets 0, then 0.2, 0.4, 0.6 and 0.8 going inwards; deeper vertices get 1 on
    // the next line.
    spreadRamp(kEdgeRings, [](int step) { return static_cast<float>(step) / kEdgeRings; });
    for (const int v : region) ramp.try_emplace(v, 1.0f);
    applyRamp(mesh, keyFrameId, faces);
  }
  sortCandidates();

  // Feathering towards the border of the region where each key frame is the
  // best view.
  for (const auto &[keyFrameId, faces] : keyFrameFaces) {
    // The best views come from the order set by the first sort; weights scaled inside this loop
    // are not re-sorted until it ends, so every key frame is judged against the same order.
    collectRegion(mesh, faces, true, keyFrameId, ring);
    collectRegion(mesh, faces, false, keyFrameId, region);
    ramp.clear();
    // Best-view vertices get 1 and their neighbours in the region get 0.5; the rest of the region
    // gets 0, so faces far from the best-view area drop out.
    spreadRamp(kBestRings, [](int step) { return 1.0f - 0.5f * static_cast<float>(step); });
    for (const int v : region) ramp.try_emplace(v, 0.0f);
    applyRamp(mesh, keyFrameId, faces);
  }
  sortCandidates();
  // The loop below also removes NaN weights, since !(w > 0) holds for them.
  for (auto &[face, list] : faceCandidates) {
    while (!list.empty() && !(list.back().weight > 0.0f)) list.pop_back();
  }
}

void UVMapperImpl::pruneKeyFrames(int keyFrameCount, std::vector<int> &removedIds) {
  removedIds.clear();
  // Each pass removes one key frame; removal changes which view is front on its faces, so the
  // counts are taken again on every pass.
  while (!keyFrameFaces.empty() && static_cast<long>(keyFrameFaces.size()) > keyFrameCount) {
    // The key frame that is the best view of the fewest faces; the smaller
    // id on equal counts.
    int chosen = 0;
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    for (const auto &[keyFrameId, faces] : keyFrameFaces) {
      std::size_t count = 0;
      for (const int face : faces) {
        const auto &list = faceCandidates[face];
        if (!list.empty() && list.front().keyFrameId == keyFrameId) ++count;
      }
      // Strict < keeps the first minimum in map order, which is the smaller id.
      if (count < fewest) {
        fewest = count;
        chosen = keyFrameId;
      }
    }
    // The key frames with the smallest and largest id are never removed; choosing either ends
    // pruning, even if too many remain.
    if (chosen == keyFrameFaces.begin()->first || chosen == keyFrameFaces.rbegin()->first) break;
    for (const int face : keyFrameFaces[chosen]) {
      auto &list = faceCandidates[face];
      // Erasing keeps the remaining order, so each list stays sorted heaviest first.
      list.erase(
          std::remove_if(list.begin(), list.end(),
                         [chosen](const TextureCandidate &c) { return c.keyFrameId == chosen; }),
          list.end());
    }
    keyFrameFaces.erase(chosen);
    removedIds.push_back(chosen);
  }
}

}  // namespace

std::unique_ptr<UVMapper> UVMapper::create() { return std::make_unique<UVMapperImpl>(); }

}  // namespace reconstruction
