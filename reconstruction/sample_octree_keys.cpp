/*
 * Converts between level-20 lattice coordinates and Morton codes, and derives keys from a cell
 * key: children, parent, same-level neighbours, corners, and the cells around a corner. Each
 * derivation decodes the code, shifts the coordinates down to the key's own level, does integer
 * arithmetic there, and re-encodes through keyAt, which shifts them back up to level 20. Corner
 * codes use the same encoding, so a corner of a level-L cell has coordinates 0 .. 2^L at that
 * level. A small helper turns 0..1 colour components into bytes.
 */
#include "reconstruction/sample_octree_keys.h"

#include <algorithm>

namespace reconstruction {
namespace {

// Twenty-one bits per axis, so the upper-face coordinate 2^20 still fits; three axes take 63 bits,
// which the static_assert in mortonEncode checks.
constexpr int kCoordinateBits = kDeepestKeyLevel + 1;

// Spreads the low 21 bits of v so that bit j lands at bit 3j.
std::uint64_t spreadBits(std::uint32_t v) {
  // Keeping only the low 21 bits stops higher input bits from landing in another axis's bit
  // positions after spreading.
  std::uint64_t x = v & 0x1fffff;
  x = (x | (x << 32)) & 0x1f00000000ffffULL;
  x = (x | (x << 16)) & 0x1f0000ff0000ffULL;
  x = (x | (x << 8)) & 0x100f00f00f00f00fULL;
  x = (x | (x << 4)) & 0x10c30c30c30c30c3ULL;
  x = (x | (x << 2)) & 0x1249249249249249ULL;
  return x;
}

// The inverse of spreadBits: bits 3j gathered into bit j.
std::uint32_t gatherBits(std::uint64_t x) {
  x &= 0x1249249249249249ULL;
  x = (x | (x >> 2)) & 0x10c30c30c30c30c3ULL;
  x = (x | (x >> 4)) & 0x100f00f00f00f00fULL;
  x = (x | (x >> 8)) & 0x1f0000ff0000ffULL;
  x = (x | (x >> 16)) & 0x1f00000000ffffULL;
  x = (x | (x >> 32)) & 0x1fffff;
  return static_cast<std::uint32_t>(x);
}

// Cell coordinates at the key's own level.
LatticePoint levelCoordinates(const NodeKey &key) {
  LatticePoint p = mortonDecode(key.code);
  // Example: at level 3 each coordinate shifts right by 17, so level-20 coordinate 5 * 2^17
  // becomes cell 5.
  for (std::uint32_t &c : p) c >>= (kDeepestKeyLevel - key.level);
  return p;
}

NodeKey keyAt(const LatticePoint &cell, std::int32_t level) {
  LatticePoint scaled;
  // The inverse shift of levelCoordinates; a corner coordinate 2^L becomes 2^20, which still fits
  // in 21 bits.
  for (int axis = 0; axis < 3; ++axis) scaled[axis] = cell[axis] << (kDeepestKeyLevel - level);
  return {mortonEncode(scaled), level};
}

}  // namespace

std::uint64_t mortonEncode(const LatticePoint &c) {
  static_assert(3 * kCoordinateBits <= 64, "three coordinates fit one code");
  // The y bits sit one place above x and the z bits two places above, which mortonDecode undoes by
  // gathering from code, code >> 1 and code >> 2.
  return spreadBits(c[0]) | (spreadBits(c[1]) << 1) | (spreadBits(c[2]) << 2);
}

LatticePoint mortonDecode(std::uint64_t code) {
  return {gatherBits(code), gatherBits(code >> 1), gatherBits(code >> 2)};
}

std::vector<NodeKey> nodeChildren(const NodeKey &key) {
  std::vector<NodeKey> children;
  if (key.level >= kDeepestKeyLevel) return children;
  const LatticePoint cell = levelCoordinates(key);
  children.reserve(8);
  for (std::uint32_t j = 0; j < 8; ++j) {
    const LatticePoint child = {2 * cell[0] + (j & 1), 2 * cell[1] + ((j >> 1) & 1),
                                2 * cell[2] + ((j >> 2) & 1)};
    children.push_back(keyAt(child, key.level + 1));
  }
  return children;
}

NodeKey nodeParent(const NodeKey &key) {
  // The root is its own parent.
  if (key.level <= 0) return {0, 0};
  const LatticePoint cell = levelCoordinates(key);
  return keyAt({cell[0] >> 1, cell[1] >> 1, cell[2] >> 1}, key.level - 1);
}

std::vector<NodeKey> nodeNeighbours(const NodeKey &key) {
  const LatticePoint cell = levelCoordinates(key);
  const std::int64_t size = std::int64_t{1} << key.level;
  std::vector<NodeKey> neighbours;
  neighbours.reserve(26);
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dz = -1; dz <= 1; ++dz) {
        if (dx == 0 && dy == 0 && dz == 0) continue;
        // Signed 64-bit arithmetic makes a step below coordinate 0 a -1 that the range check
        // rejects, instead of an unsigned wrap.
        const std::int64_t x = std::int64_t{cell[0]} + dx;
        const std::int64_t y = std::int64_t{cell[1]} + dy;
        const std::int64_t z = std::int64_t{cell[2]} + dz;
        if (x < 0 || y < 0 || z < 0 || x >= size || y >= size || z >= size) continue;
        neighbours.push_back(keyAt({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                    static_cast<std::uint32_t>(z)},
                                   key.level));
      }
    }
  }
  return neighbours;
}

std::array<std::uint64_t, 8> cellCorners(const NodeKey &key) {
  const LatticePoint cell = levelCoordinates(key);
  std::array<std::uint64_t, 8> corners;
  for (std::uint32_t j = 0; j < 8; ++j) {
    const LatticePoint corner = {cell[0] + (j & 1), cell[1] + ((j >> 1) & 1),
                                 cell[2] + ((j >> 2) & 1)};
    corners[j] = keyAt(corner, key.level).code;
  }
  return corners;
}

std::vector<NodeKey> cornerCells(std::uint64_t corner, std::int32_t level) {
  LatticePoint point = mortonDecode(corner);
  for (std::uint32_t &c : point) c >>= (kDeepestKeyLevel - level);
  const std::uint32_t size = std::uint32_t{1} << level;
  std::vector<NodeKey> cells;
  cells.reserve(8);
  for (std::uint32_t j = 0; j < 8; ++j) {
    LatticePoint cell;
    bool inside = true;
    for (int axis = 0; axis < 3; ++axis) {
      // A cell that starts at the corner needs the corner below 2^L, and one that ends there needs
      // it above 0; e.g. at level 1 the corner (2, 0, 1) keeps only cells (1, 0, 0) and (1, 0, 1).
      if ((j >> axis) & 1) {
        inside = inside && point[axis] < size;
        cell[axis] = point[axis];
      } else {
        inside = inside && point[axis] > 0;
        cell[axis] = point[axis] - 1;
      }
    }
    if (inside) cells.push_back(keyAt(cell, level));
  }
  return cells;
}

std::array<std::uint8_t, 3> colorToBytes(float r, float g, float b) {
  const auto toByte = [](float v) {
    // NaN compares false everywhere and ends at 0.
    const float scaled = v * 255.0f;
    if (!(scaled > 0.0f)) return std::uint8_t{0};
    if (scaled >= 255.0f) return std::uint8_t{255};
    // Truncates toward zero: 0.5 gives 127.5 and so 127.
    return static_cast<std::uint8_t>(static_cast<int>(scaled));
  };
  return {toByte(r), toByte(g), toByte(b)};
}

}  // namespace reconstruction
