/*
 * Presents a shared reconstruction mesh through the host's mesh interface. Counts and raw pointers
 * read the mesh's own arrays, and each pointer accessor returns null when its list is empty.
 * Positions are the exception: a nonzero origin makes getPositionData build a map-frame float copy
 * once into mapPositions. getFace converts one face and derives a flat normal when per-corner
 * normals are missing.
 */
#include "slam/engine/mesh_wrapper.h"

#include <Eigen/Geometry>

namespace slam {
namespace {

orvandel::Vector3f toPublic(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

}  // namespace

MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh)
    : mesh(std::move(mesh)) {}

bool MeshWrapper::empty() const { return mesh->empty(); }

bool MeshWrapper::hasNormals() const { return !mesh->normals.empty(); }

std::size_t MeshWrapper::vertexCount() const { return mesh->positions.size(); }

std::size_t MeshWrapper::normalCount() const { return mesh->normals.size(); }

std::size_t MeshWrapper::faceCount() const { return mesh->faceVertices.size(); }

orvandel::mapping::Mesh::Face MeshWrapper::getFace(std::size_t index) const {
  const reconstruction::Mesh::Face face = mesh->getFace(index, false);
  Face result;
  for (int k = 0; k < 3; ++k) result.positions[k] = toPublic(face.positions[k]);
  // Per-corner normals need both the normal list and its per-face indices; getFaceNormals uses the
  // same test.
  if (!mesh->normals.empty() && !mesh->faceNormals.empty()) {
    for (int k = 0; k < 3; ++k) result.normals[k] = toPublic(face.normals[k]);
  } else {
    // From the positions relative to the mesh's origin, which keep their
    // precision far from the map's origin.
    const auto &corners = mesh->faceVertices[index];
    const auto &p = mesh->positions;
    // Cross product of the edges from corner 0; for the face (0,0,0),(1,0,0),(1,1,0) it is
    // (0,0,1).
    Eigen::Vector3f n =
        (p.at(corners[1]) - p.at(corners[0])).cross(p.at(corners[2]) - p.at(corners[0]));
    const float length = n.norm();
    // A degenerate face keeps its zero vector instead of dividing by zero.
    if (length > 0.0f) n /= length;
    result.normals = {toPublic(n), toPublic(n), toPublic(n)};
  }
  return result;
}

const float *MeshWrapper::getPositionData() const {
  if (mesh->positions.empty()) return nullptr;
  // An exactly zero origin means the local positions are already map-frame, so the shared array is
  // returned uncopied.
  if (mesh->origin.isZero(0.0)) return mesh->positions.front().data();
  // call_once builds the buffer once even under concurrent first calls, so every caller gets the
  // same pointer.
  std::call_once(positionsOnce, [this] {
    mapPositions.reserve(3 * mesh->positions.size());
    for (std::size_t i = 0; i < mesh->positions.size(); ++i) {
      // Narrowed to float only after the map-frame position is formed: vertex (1,1,0) with origin
      // (5e6,-2e6,10) gives 5000001, -1999999, 10.
      const Eigen::Vector3f p = mesh->mapPosition(i).cast<float>();
      mapPositions.insert(mapPositions.end(), {p.x(), p.y(), p.z()});
    }
  });
  return mapPositions.data();
}

const float *MeshWrapper::getNormalData() const {
  return mesh->normals.empty() ? nullptr : mesh->normals.front().data();
}

const std::uint32_t *MeshWrapper::getFaceVertices() const {
  return mesh->faceVertices.empty() ? nullptr : mesh->faceVertices.front().data();
}

const std::uint32_t *MeshWrapper::getFaceNormals() const {
  return mesh->normals.empty() || mesh->faceNormals.empty() ? nullptr
                                                            : mesh->faceNormals.front().data();
}

void MeshWrapper::saveObj(const std::string &path) const {
  // An empty mesh creates no file.
  if (!mesh->empty()) mesh->saveObj(path);
}

}  // namespace slam
