#ifndef ORVANDEL_SLAM_ENGINE_MESH_WRAPPER_H_
#define ORVANDEL_SLAM_ENGINE_MESH_WRAPPER_H_

// The dense reconstruction's mesh as the host sees it, shared rather than
// copied. A published mesh is never written again while it is held, so the
// wrapper reads it without a lock.
//
// The host sees positions in the map frame. The mesh keeps them relative to
// a local origin; when that origin is not zero, the map-frame positions are
// made once, on the first request for the position data.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvandel/mapping.h"
#include "reconstruction/mesh.h"

namespace slam {

class MeshWrapper : public orvandel::mapping::Mesh {
 public:
  explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

  bool empty() const override;
  bool hasNormals() const override;
  std::size_t vertexCount() const override;
  std::size_t normalCount() const override;
  std::size_t faceCount() const override;
  // The face's corners in the map frame with their normals; the unit face
  // normal three times when the mesh has none. Throws std::out_of_range past
  // the last face.
  Face getFace(std::size_t index) const override;
  // Map-frame positions, three floats per vertex.
  const float *getPositionData() const override;
  const float *getNormalData() const override;
  const std::uint32_t *getFaceVertices() const override;
  const std::uint32_t *getFaceNormals() const override;
  // Writes nothing for an empty mesh.
  void saveObj(const std::string &path) const override;

  const std::shared_ptr<const reconstruction::Mesh> &wrapped() const { return mesh; }

 private:
  std::shared_ptr<const reconstruction::Mesh> mesh;
  mutable std::once_flag positionsOnce;
  mutable std::vector<float> mapPositions;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_MESH_WRAPPER_H_
