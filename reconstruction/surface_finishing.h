#ifndef ORVANDEL_RECONSTRUCTION_SURFACE_FINISHING_H_
#define ORVANDEL_RECONSTRUCTION_SURFACE_FINISHING_H_

// What happens to the extracted surface before it becomes the output mesh:
// the vertices are smoothed towards the sample octree's fitted surface, every
// vertex gets a normal, a colour and a quality, and the faces are assembled
// with their normals, scores and, when texturing, their texture coordinates
// and blended texture.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <vector>

#include "parameters/parameters.h"
#include "reconstruction/iso_octree/octree.h"
#include "reconstruction/mesh.h"
#include "reconstruction/sample_octree.h"
#include "reconstruction/texture_candidate.h"
#include "reconstruction/texture_renderer.h"

namespace reconstruction {

struct VertexAttributes {
  // Outward (towards the cameras); zero where the octree has no local plane.
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  // 0 .. 1: how fine the cells that coloured the vertex are.
  float quality = 0.0f;
  // Red, green, blue.
  std::array<std::uint8_t, 3> color{0, 0, 0};
};

// One key-frame view (or colour patch) chosen for a face.
struct FaceTexture {
  std::uint64_t face = 0;
  TextureCandidate candidate;
};

// Laplacian smoothing in five rounds of shrinking steps (0.5 / k in round
// k), each of the first four pulled back a little towards the initial
// positions and towards the octree's fitted surface, never by more than twice
// the round's own move. Triangles are unchanged.
class MeshSmoother {
 public:
  void smoothMesh(const SampleOctree &octree, isoOctree::IsoSurfaceMesh &mesh);

 private:
  // Sorted, unique neighbour lists of every vertex.
  void buildVertexAdjacency(const isoOctree::IsoSurfaceMesh &mesh);

  std::vector<std::uint64_t> neighbours;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::vector<Eigen::Vector3f> initial;
  std::vector<Eigen::Vector3f> next;
};

// The attributes of a vertex: the octree's surface normal, and a colour from
// the finest level around the vertex that has coloured data (tent-weighted
// samples by 1 / distance on levels finer than twice `meshResolution`,
// node colours by node weight on coarser ones), with quality
// min(1, 2.5 meshResolution / cell edge) of that level.
VertexAttributes vertexAttributes(const SampleOctree &octree, const Eigen::Vector3f &position,
                                  float minimumCellHalfSize);

// Appends the faces of the extracted triangles to `mesh` (whose positions and
// colours are the extracted vertices). Each face gets its unit normal and a
// score: the mean vertex quality times the best agreement min(1, 2 n . n_v)
// of its normal with its vertex normals (at least 0); a face is kept when its
// score exceeds `meshMinFaceWeight` and its corners are finite. With texturing (`faceTextures`
// given) a face without an entry is dropped, and a kept face gets texture coordinates in texture 1:
// from its first entry's key frame through the renderer's atlas, blended from all its entries when
// `meshTextureBlending` is on, or a colour patch.
void assembleFaces(const isoOctree::IsoSurfaceMesh &extraction,
                   const std::vector<VertexAttributes> &attributes,
                   const std::vector<FaceTexture> *faceTextures, TextureRenderer *renderer,
                   const odometry::SlamParameters &parameters,
                   std::vector<TextureCandidate> &faceCandidates, Mesh &mesh);

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_SURFACE_FINISHING_H_
