#ifndef ORVANDEL_RECONSTRUCTION_SYNC_RECONSTRUCTION_H_
#define ORVANDEL_RECONSTRUCTION_SYNC_RECONSTRUCTION_H_

// Key frames to one triangle mesh, on the calling thread.
//
// Every call rebuilds the whole mesh: the points of every key frame's point
// cloud become samples of a signed-distance field (key_frame_samples.h),
// fused into the adaptive sample octree (sample_octree.h, sample_fusion.h);
// the iso-octree extracts the zero level crack-free, shaped by the sample
// octree; the surface is smoothed, its vertices get colours and qualities,
// its faces normals and scores (surface_finishing.h); with `meshTexturing`
// every face is textured from the key-frame colour images through a tiled
// atlas (face_texture_selection.h, uv_mapper.h, texture_renderer.h), and the
// mesh holds two textures: an empty one (id 0) and the atlas (id 1).
//
// Between calls the object keeps the key-frame images its renderer holds
// (a key frame stays until it leaves the map or is pruned as a texture
// source), the sample cube and its random generator (seeded 0). Every other
// table is rebuilt.
//
// Key frames without a frame set or a primary frame are skipped, and so are
// the points of a key frame without a point cloud. With texturing on and no
// colour image ever seen the mesh stays empty, with the warning
// "no color data for texturization".
//
// Not thread-safe: one thread at a time.

#include <memory>
#include <vector>

#include "orvandel/mapping.h"
#include "parameters/parameters.h"
#include "reconstruction/mesh.h"

namespace reconstruction {

class SyncReconstruction {
 public:
  virtual ~SyncReconstruction() = default;

  // Rebuilds `mesh` from the key frames of the current map, in ascending id
  // order. An empty list leaves the mesh empty and every cache as it was.
  virtual void buildMesh(const std::vector<orvandel::mapping::KeyFrame> &keyFrames, Mesh &mesh) = 0;

  // The parameters must outlive the object.
  static std::unique_ptr<SyncReconstruction> create(const odometry::SlamParameters &parameters);
};

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_SYNC_RECONSTRUCTION_H_
