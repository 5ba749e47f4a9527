#ifndef ORVANDEL_RECONSTRUCTION_TEXTURE_ATLAS_LAYOUT_H_
#define ORVANDEL_RECONSTRUCTION_TEXTURE_ATLAS_LAYOUT_H_

// Where the tiles of the key-frame atlas lie.
//
// The atlas of W x H pixels is a square grid of n x n equal tiles (tile width
// W / n, height H / n). It starts with c tiles per side; each growth doubles
// n and halves every tile, so c = n / scale stays fixed. Tile i lies in block
// b = i / c^2 at offset r = i mod c^2; blocks of c x c tiles are laid out in Z
// order (bit 2L of b adds 2^L blocks to the right, bit 2L + 1 adds 2^L blocks
// down), and inside a block the tiles run row by row. A growth thus keeps
// every tile at its index and its relative place, at half its size.
//
// A tile holds (tw / 2) x (th / 2) slots of 2 x 2 pixels for colour patches,
// row by row.

#include <opencv2/core.hpp>

namespace reconstruction {

struct AtlasLayout {
  int width = 0;         // W, atlas columns
  int height = 0;        // H, atlas rows
  int tilesPerSide = 0;  // n; 0 before the first image
  int scale = 1;         // doubled by each growth

  int tileWidth() const { return tilesPerSide > 0 ? width / tilesPerSide : 0; }
  int tileHeight() const { return tilesPerSide > 0 ? height / tilesPerSide : 0; }
  int tileCapacity() const { return tilesPerSide * tilesPerSide; }
  // The column and row of a tile in the grid.
  cv::Point tileCell(int tile) const;
  // The pixel rectangle of a tile.
  cv::Rect tileRect(int tile) const;
  // Colour-patch slots per tile.
  int patchSlotsPerTile() const { return (tileWidth() / 2) * (tileHeight() / 2); }
  // The top-left pixel of a patch slot of a tile.
  cv::Point patchPixel(int tile, int slot) const;
};

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_TEXTURE_ATLAS_LAYOUT_H_
