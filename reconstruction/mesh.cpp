#include "reconstruction/mesh.h"

#include <Eigen/Geometry>
#include <cmath>
#include <stdexcept>

namespace reconstruction {
namespace {

// Entry `index` of an optional per-face list (range-tested), or null when the
// list is empty, meaning the attribute is absent for every face.
template <class T>
const T *optionalEntry(const std::vector<T> &list, std::size_t index) {
  if (list.empty()) return nullptr;
  return &list.at(index);
}

// Stands the iterator on the first index the filter accepts (or at the end).
Mesh::IndexIterator firstAccepted(Mesh::IndexIterator it) {
  while (it.index != it.end && it.filter && !it.filter(*it.mesh, it.index)) ++it.index;
  return it;
}

// Group g of a mesh. Runs each time a group iterator is dereferenced:
// nothing is gathered in advance, the face range filters the texture ids as
// it walks.
Mesh::FaceGroup faceGroup(const Mesh &mesh, std::size_t g) {
  const std::size_t faceCount = mesh.faceVertices.size();
  const int id = static_cast<int>(g);
  Mesh::FaceFilter filter;
  if (!mesh.textures.empty()) {
    filter = [id](const Mesh &m, std::size_t f) { return m.faceTextureIds.at(f) == id; };
  }
  Mesh::IndexIterator begin = firstAccepted(Mesh::IndexIterator{0, faceCount, &mesh, filter});
  Mesh::IndexIterator end{faceCount, faceCount, &mesh, filter};
  return {id, Mesh::Range<Mesh::IndexIterator>{begin, end}};
}

}  // namespace

Mesh::IndexIterator &Mesh::IndexIterator::operator++() {
  if (index == end) return *this;
  ++index;
  while (index != end && filter && !filter(*mesh, index)) ++index;
  return *this;
}

void Mesh::clear() {
  positions.clear();
  normals.clear();
  texCoords.clear();
  colors.clear();
  faceVertices.clear();
  faceNormals.clear();
  faceColors.clear();
  faceTexCoords.clear();
  faceScores.clear();
  faceTextureIds.clear();
  textures.clear();
  origin.setZero();
}

Mesh::Face Mesh::getFace(std::size_t face, bool flatNormals) const {
  Face result;
  result.textureId = -1;
  if (face >= faceVertices.size()) throw std::out_of_range("face index out of range");

  const auto *normalIndices = optionalEntry(faceNormals, face);
  const auto *colorIndices = optionalEntry(faceColors, face);
  const auto *texCoordIndices = optionalEntry(faceTexCoords, face);
  std::array<Eigen::Vector3f, 3> relative;
  for (int k = 0; k < 3; ++k) {
    relative[k] = positions.at(faceVertices[face][k]);
    result.positions[k] = (origin + relative[k].cast<double>()).cast<float>();
    result.normals[k] =
        normalIndices ? normals.at((*normalIndices)[k]) : Eigen::Vector3f::Zero().eval();
    result.colors[k] =
        colorIndices ? colors.getRgbFloat((*colorIndices)[k]) : Eigen::Vector3f::Zero().eval();
    result.texCoords[k] =
        texCoordIndices ? texCoords.at((*texCoordIndices)[k]) : Eigen::Vector2f::Zero().eval();
  }

  if (normalIndices && flatNormals) {
    const auto &p = relative;
    Eigen::Vector3f n = (p[1] - p[0]).cross(p[2] - p[0]);
    const float squaredLength = n.squaredNorm();
    if (squaredLength > 0.0f) n /= std::sqrt(squaredLength);
    result.normals = {n, n, n};
  }

  result.score = faceScores.empty() ? 1.0f : faceScores.at(face);
  result.textureId = faceTextureIds.empty() ? -1 : faceTextureIds.at(face);
  return result;
}

Mesh::FaceGroups Mesh::getFacesGroupedByTextureId() const {
  const std::size_t groupCount = textures.empty() ? 1 : textures.size();
  const std::function<FaceGroup(const Mesh &, std::size_t)> map = faceGroup;
  MappedIterator<FaceGroup> begin{IndexIterator{0, groupCount, this, nullptr}, map};
  MappedIterator<FaceGroup> end{IndexIterator{groupCount, groupCount, this, nullptr}, map};
  return FaceGroups{begin, end};
}

}  // namespace reconstruction
