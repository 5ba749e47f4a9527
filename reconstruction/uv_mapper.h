#ifndef ORVANDEL_RECONSTRUCTION_UV_MAPPER_H_
#define ORVANDEL_RECONSTRUCTION_UV_MAPPER_H_

// Per face of the mesh being built, the key-frame views that can texture it.
//
// The face-texture selection fills the lists; computeWeights then feathers
// each key frame's weights towards the border of the surface region that key
// frame covers (0 on the border, rising by 0.2 per ring of vertices over five
// rings) and towards the border of the region where it is the best view
// (half weight on the first ring outside it, none beyond), sorts every list
// best first and drops views whose weight fell to 0. Feathered weights let
// the renderer blend neighbouring key frames without visible seams.
// pruneKeyFrames finally removes the key frames that are best for the fewest
// faces, so that their images can be released; the first and the last key
// frame are never pruned.
//
// Calling order within one build: clear; addCandidate for every candidate;
// computeWeights; getCandidates per face; pruneKeyFrames.
//
// Used only on the build thread.

#include <memory>
#include <vector>

#include "reconstruction/iso_octree/octree.h"
#include "reconstruction/texture_candidate.h"

namespace reconstruction {

class UVMapper {
 public:
  virtual ~UVMapper() = default;

  virtual void clear() = 0;
  virtual void addCandidate(int face, const TextureCandidate &candidate) = 0;
  // The face's list in order (cleared first; empty for a face without one).
  virtual void getCandidates(int face, std::vector<TextureCandidate> &candidates) const = 0;
  // Feathers, sorts and trims the lists over the mesh's triangles (vertex
  // indices are taken as their low 32 bits).
  virtual void computeWeights(const isoOctree::IsoSurfaceMesh &mesh) = 0;
  // Removes key frames, least used first, until at most `keyFrameCount`
  // remain or the next choice would be the first or the last key frame.
  virtual void pruneKeyFrames(int keyFrameCount, std::vector<int> &removedIds) = 0;

  static std::unique_ptr<UVMapper> create();
};

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_UV_MAPPER_H_
