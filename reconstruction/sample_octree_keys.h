#ifndef ORVANDEL_RECONSTRUCTION_SAMPLE_OCTREE_KEYS_H_
#define ORVANDEL_RECONSTRUCTION_SAMPLE_OCTREE_KEYS_H_

// Keys of the sample octree: cells and corners named by Morton codes of
// level-20 lattice coordinates, so that one 64-bit integer plus a level names
// a cell wherever it lies in the tree.
//
// A cell of level L has integer coordinates 0 .. 2^L - 1 per axis; shifted
// left by 20 - L bits they become level-20 coordinates. Corner points of
// level-L cells have coordinates 0 .. 2^L, so a corner coordinate may reach
// 2^20 (21 bits). The Morton code puts bit j of x, y and z at bits 3j, 3j + 1
// and 3j + 2.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace reconstruction {

// The deepest level any key can express.
constexpr std::int32_t kDeepestKeyLevel = 20;

using LatticePoint = std::array<std::uint32_t, 3>;

std::uint64_t mortonEncode(const LatticePoint &coordinates);
LatticePoint mortonDecode(std::uint64_t code);

// A cell: the Morton code of its level-20 coordinates and its level. The root
// is (0, 0).
struct NodeKey {
  std::uint64_t code = 0;
  std::int32_t level = 0;

  bool operator==(const NodeKey &other) const { return code == other.code && level == other.level; }
  template <typename H>
  friend H AbslHashValue(H state, const NodeKey &key) {
    return H::combine(std::move(state), key.code, key.level);
  }
};

// Level-20 coordinate step of one cell of level L.
inline std::uint32_t cellStep(std::int32_t level) {
  return std::uint32_t{1} << (kDeepestKeyLevel - level);
}

// Eight children at level L + 1, child j taking j & 1, (j >> 1) & 1 and
// (j >> 2) & 1 as its new x, y and z bit. None at level 20.
std::vector<NodeKey> nodeChildren(const NodeKey &key);
// The cell one level up that holds this one.
NodeKey nodeParent(const NodeKey &key);
// The up to 26 same-level cells around a cell, offsets in {-1, 0, 1}^3 without
// (0, 0, 0), dx outermost and dz innermost; cells outside the cube are left
// out.
std::vector<NodeKey> nodeNeighbours(const NodeKey &key);
// The eight corner codes of a cell, corner j adding j & 1, (j >> 1) & 1 and
// (j >> 2) & 1 to the cell's coordinates at its level.
std::array<std::uint64_t, 8> cellCorners(const NodeKey &key);
// The up to eight cells of level L that share a corner, in corner order j:
// along an axis whose bit of j is set the cell starts at the corner, otherwise
// it ends there. Cells outside the cube are left out.
std::vector<NodeKey> cornerCells(std::uint64_t corner, std::int32_t level);

// Each colour component times 255, truncated and clamped to 0 .. 255.
std::array<std::uint8_t, 3> colorToBytes(float r, float g, float b);

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_SAMPLE_OCTREE_KEYS_H_
