// Triangulation of the extracted polygons, each by least area, without
// letting two polygons take the same chord.

#include <algorithm>

#include "reconstruction/iso_octree/octree.h"
#include "reconstruction/iso_octree/polygon_triangulator.h"

namespace reconstruction {
namespace isoOctree {

namespace {

// For every vertex, the polygons that run through it.
class PolygonsOfVertex {
 public:
  PolygonsOfVertex(std::size_t vertexCount, const PolygonList &polygons)
      : starts(vertexCount + 1, 0) {
    forEachCorner(polygons, vertexCount, [&](std::size_t, std::size_t v) { ++starts[v + 1]; });
    for (std::size_t v = 0; v < vertexCount; ++v) starts[v + 1] += starts[v];
    entries.resize(starts.back());
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    forEachCorner(polygons, vertexCount,
                  [&](std::size_t p, std::size_t v) { entries[next[v]++] = p; });
  }

  // Whether a polygon other than `polygon` runs through both vertices.
  bool sharedElsewhere(std::int32_t a, std::int32_t b, std::size_t polygon,
                       const PolygonList &polygons) const {
    for (std::size_t e = starts[a]; e < starts[a + 1]; ++e) {
      const std::size_t other = entries[e];
      if (other == polygon) continue;
      const std::int32_t *begin = polygons.begin(other);
      if (std::find(begin, begin + polygons.length(other), b) != begin + polygons.length(other)) {
        return true;
      }
    }
    return false;
  }

 private:
  template <class Visit>
  static void forEachCorner(const PolygonList &polygons, std::size_t vertexCount, Visit visit) {
    for (std::size_t p = 0; p < polygons.size(); ++p) {
      for (std::size_t i = 0; i < polygons.length(p); ++i) {
        const auto v = static_cast<std::size_t>(polygons.begin(p)[i]);
        if (v < vertexCount) visit(p, v);
      }
    }
  }

  std::vector<std::size_t> starts;
  std::vector<std::size_t> entries;
};

// A polygon that no chord-free triangulation covers: a fan of triangles
// around a new vertex at the mean of its corners. Its edges are the
// polygon's own and spokes to the new vertex, which no other triangle uses.
void fanAroundCentre(std::vector<Eigen::Vector3f> &vertices, const std::int32_t *polygon,
                     const std::vector<Eigen::Vector3f> &points,
                     std::vector<std::array<std::int64_t, 3>> &triangles) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f &p : points) sum += p.cast<double>();
  const auto centre = static_cast<std::int64_t>(vertices.size());
  vertices.push_back((sum / static_cast<double>(points.size())).cast<float>());
  const std::size_t n = points.size();
  for (std::size_t i = 0; i < n; ++i)
    triangles.push_back({polygon[i], polygon[(i + 1) % n], centre});
}

bool allFinite(const std::vector<Eigen::Vector3f> &points) {
  for (const Eigen::Vector3f &p : points) {
    if (!p.allFinite()) return false;
  }
  return true;
}

}  // namespace

// Two polygons may run through the same two vertices without joining them by
// an edge: where the surface passes twice through a face, the polygons on
// either side each hold both of its iso-lines. Triangulated independently,
// both would pick the chord across the face, leaving an edge in four
// triangles. A chord is therefore refused when another polygon runs through
// both its ends; the least-area triangulation is taken among the rest, and a
// polygon whose every triangulation needs a refused chord is fanned around a
// new vertex at its centre instead, so that the mesh stays manifold.
void triangulatePolygons(std::vector<Eigen::Vector3f> &vertices, const PolygonList &polygons,
                         std::vector<std::array<std::int64_t, 3>> &triangles) {
  triangles.clear();
  const PolygonsOfVertex around(vertices.size(), polygons);
  PolygonTriangulator triangulator;
  std::vector<Eigen::Vector3f> points;
  std::vector<LocalTriangle> local;
  // One filter for all polygons; it reads the polygon at hand through these.
  const std::int32_t *polygon = nullptr;
  std::size_t p = 0;
  struct Current {
    const PolygonsOfVertex &around;
    const PolygonList &polygons;
    const std::int32_t *&polygon;
    std::size_t &p;
  } current{around, polygons, polygon, p};
  const PolygonTriangulator::ChordFilter allowed = [&current](int a, int b) {
    return !current.around.sharedElsewhere(current.polygon[a], current.polygon[b], current.p,
                                           current.polygons);
  };
  // Centre vertices are appended past the polygons' own.
  const std::size_t polygonVertices = vertices.size();
  for (p = 0; p < polygons.size(); ++p) {
    polygon = polygons.begin(p);
    const std::size_t length = polygons.length(p);
    points.clear();
    for (std::size_t i = 0; i < length; ++i) {
      // Indices come from the vertex map; a failed lookup was reported as 0,
      // which must still name a vertex.
      if (static_cast<std::size_t>(polygon[i]) >= polygonVertices) break;
      points.push_back(vertices[polygon[i]]);
    }
    if (points.size() != length) continue;
    // No face is made with a vertex that is not a finite point.
    if (!allFinite(points)) continue;
    if (!triangulator.triangulate(points, local, length > 3 ? allowed : nullptr)) {
      fanAroundCentre(vertices, polygon, points, triangles);
      continue;
    }
    for (const LocalTriangle &t : local) {
      triangles.push_back({polygon[t[0]], polygon[t[1]], polygon[t[2]]});
    }
  }
}

}  // namespace isoOctree
}  // namespace reconstruction
