/*
 * Maps a tile index of the key-frame atlas to its grid cell, its pixel rectangle and the corners
 * of its colour-patch slots, in the Z-order block layout the header describes. tileRect and
 * patchPixel both go through tileCell, so all three always agree on where a tile lies.
 */
#include "reconstruction/texture_atlas_layout.h"

namespace reconstruction {
namespace {

// At most 16 levels of block bits: 2^32 blocks, far beyond any atlas.
constexpr int kMaxBlockLevels = 16;

}  // namespace

cv::Point AtlasLayout::tileCell(int tile) const {
  // c is the tiles per block side; when tilesPerSide is 0 or below scale it is 0, and every tile
  // then maps to cell (0, 0).
  const int c = tilesPerSide / scale;
  if (c <= 0) return {0, 0};
  const long long blockTiles = static_cast<long long>(c) * c;
  const long long block = tile / blockTiles;
  const int offset = static_cast<int>(tile % blockTiles);
  int e = 0, f = 0;
  // Splits the block's bits into e (even bits) and f (odd bits). For block 6 (binary 110), bit 1
  // adds 1 to f and bit 2 adds 2 to e, so the block lies 2 blocks right and 1 down.
  for (int level = 0; level < kMaxBlockLevels && (block >> (2 * level)) != 0; ++level) {
    if ((block >> (2 * level)) & 1) e += 1 << level;
    if ((block >> (2 * level + 1)) & 1) f += 1 << level;
  }
  return {offset % c + c * e, offset / c + c * f};
}

cv::Rect AtlasLayout::tileRect(int tile) const {
  const cv::Point cell = tileCell(tile);
  return {cell.x * tileWidth(), cell.y * tileHeight(), tileWidth(), tileHeight()};
}

cv::Point AtlasLayout::patchPixel(int tile, int slot) const {
  const cv::Point cell = tileCell(tile);
  const int slotsPerRow = tileWidth() / 2;
  if (slotsPerRow <= 0) return {0, 0};
  return {cell.x * tileWidth() + 2 * (slot % slotsPerRow),
          cell.y * tileHeight() + 2 * (slot / slotsPerRow)};
}

}  // namespace reconstruction
