#ifndef ORVANDEL_RECONSTRUCTION_MESH_H_
#define ORVANDEL_RECONSTRUCTION_MESH_H_

// The triangle mesh that the dense reconstruction produces, laid out like an
// OBJ file: positions, normals, texture coordinates and colours are separate
// lists, and every face refers to each of them through its own index triple.
//
// Invariants kept by the producer:
// - the face count F is faceVertices.size(); every other per-face list is
//   either empty (attribute absent) or holds F entries;
// - every index is below the size of the list it refers to;
// - with textures, faceTextureIds holds F entries;
// - the corners of a face run counter-clockwise seen from the side into which
//   (p1 - p0) x (p2 - p0) points.
//
// No lock: any number of threads may read a published mesh; only the sole
// holder writes to it.

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "util/point_colors.h"

namespace reconstruction {

struct Mesh {
  struct Face {
    std::array<Eigen::Vector3f, 3> positions;
    // Zero vectors when the mesh has no normals.
    std::array<Eigen::Vector3f, 3> normals;
    // RGB in [0, 1]; zero vectors when the mesh has no colours.
    std::array<Eigen::Vector3f, 3> colors;
    std::array<Eigen::Vector2f, 3> texCoords;
    // 1 when the mesh has no scores.
    float score = 1.0f;
    // -1 when the mesh has no texture ids.
    int textureId = -1;
  };

  using FaceFilter = std::function<bool(const Mesh &, std::size_t)>;

  // Walks indices from `index` to `end`, skipping those the filter rejects.
  // Valid while the mesh lives and is not modified.
  struct IndexIterator {
    std::size_t index = 0;
    std::size_t end = 0;
    const Mesh *mesh = nullptr;
    FaceFilter filter;

    std::size_t operator*() const { return index; }
    IndexIterator &operator++();
    bool operator==(const IndexIterator &other) const { return index == other.index; }
    bool operator!=(const IndexIterator &other) const { return index != other.index; }
  };

  // An IndexIterator whose value is the map of the current index.
  template <class T>
  struct MappedIterator {
    IndexIterator inner;
    std::function<T(const Mesh &, std::size_t)> map;

    T operator*() const { return map(*inner.mesh, inner.index); }
    MappedIterator &operator++() {
      ++inner;
      return *this;
    }
    bool operator==(const MappedIterator &other) const { return inner == other.inner; }
    bool operator!=(const MappedIterator &other) const { return inner != other.inner; }
  };

  template <class It>
  struct Range {
    It first;
    It last;
    It begin() const { return first; }
    It end() const { return last; }
  };

  using FaceGroup = std::pair<int, Range<IndexIterator>>;
  using FaceGroups = Range<MappedIterator<FaceGroup>>;

  // Positions are relative to `origin`: a vertex lies at origin + position
  // in the map frame. Single precision cannot place vertices far from the
  // map's origin; the producer keeps them near a local origin instead (zero
  // near the map's origin).
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  std::vector<Eigen::Vector3f> positions;
  std::vector<Eigen::Vector3f> normals;
  // (u, v), u to the right, v upwards: v = 1 is the top row of the image.
  std::vector<Eigen::Vector2f> texCoords;
  util::PointColors colors;
  std::vector<std::array<std::uint32_t, 3>> faceVertices;
  std::vector<std::array<std::uint32_t, 3>> faceNormals;
  std::vector<std::array<std::uint32_t, 3>> faceColors;
  std::vector<std::array<std::uint32_t, 3>> faceTexCoords;
  std::vector<float> faceScores;
  std::vector<int> faceTextureIds;
  // 8-bit BGR, BGRA or gray, or 16-bit gray; an empty image is allowed.
  std::vector<cv::Mat> textures;

  // True when there are no positions, whatever the other lists hold.
  bool empty() const { return positions.empty(); }

  // Where a vertex lies in the map frame: origin + position.
  Eigen::Vector3d mapPosition(std::size_t vertex) const {
    return origin + positions.at(vertex).cast<double>();
  }

  // Empties every list but keeps the storage, so that a pooled mesh refills
  // without allocating once it has reached its size; the origin becomes zero.
  void clear();

  // One face by value, its corner positions in the map frame (origin added).
  // With flatNormals, and only when the mesh has normals, all three corner
  // normals become the unit face normal, computed from the positions
  // relative to the origin (zero for a degenerate face). Throws std::out_of_range for a face or an
  // index past the end of its list.
  Face getFace(std::size_t face, bool flatNormals) const;

  // The groups 0 .. G-1, G = textures.size() or 1 without textures. Group g
  // lists, lazily and in ascending order, the faces whose texture id is g;
  // without textures group 0 lists every face. Every group is listed, also
  // one no face uses.
  FaceGroups getFacesGroupedByTextureId() const;

  // Writes the mesh as OBJ at `path`, with an MTL file and one PNG per
  // non-empty texture beside it (see mesh_files.h); positions in the map
  // frame. With `failuresThrow` an OBJ or MTL file that cannot be opened or
  // written throws std::runtime_error ("Could not write mesh file <path>")
  // instead of the warning.
  void saveObj(const std::string &path, bool failuresThrow = false) const;
};

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_MESH_H_
