#include "util/point_grid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace util {
namespace {

constexpr float kMaxCellsAcross = 20.0f;

// min(20, trunc(extent / cellSize) + 1), capped before the conversion so a
// tiny cell size cannot overflow the integer.
int cellsAcross(int extent, float cellSize) {
  return static_cast<int>(std::min(kMaxCellsAcross, std::trunc(extent / cellSize) + 1.0f));
}

}  // namespace

void PointGrid::reset(int newWidth, int newHeight, float relativeCellSize) {
  if (newWidth <= 0 || newHeight <= 0 || !(relativeCellSize > 0.0f)) {
    throw std::invalid_argument("point grid needs a positive extent and cell size");
  }
  const float cellSize = static_cast<float>(std::min(newWidth, newHeight)) * relativeCellSize;
  const int newColumns = cellsAcross(newWidth, cellSize);
  const int newRows = cellsAcross(newHeight, cellSize);
  const std::size_t count =
      static_cast<std::size_t>(newColumns) * static_cast<std::size_t>(newRows);

  cells.resize(count);
  for (std::vector<std::size_t> &cell : cells) cell.clear();
  cellStart.resize(count, 0);

  if (newWidth == width && newHeight == height && newColumns == columns && newRows == rows) return;
  width = newWidth;
  height = newHeight;
  columns = newColumns;
  rows = newRows;

  const auto cellNumber = [this](int row, int column) {
    if (row < 0 || row >= rows || column < 0 || column >= columns) return -1;
    return row * columns + column;
  };
  cornerCells.clear();
  for (int i = 0; i <= rows; ++i) {
    for (int j = 0; j <= columns; ++j) {
      cornerCells.push_back(
          {cellNumber(i - 1, j - 1), cellNumber(i, j - 1), cellNumber(i - 1, j), cellNumber(i, j)});
    }
  }
}

std::size_t PointGrid::add(float x, float y, std::size_t index) {
  // Checked on the coordinates themselves: a point just beyond the right edge
  // would otherwise land in the first cell of the next row, and a negative or
  // NaN one has no cell at all.
  if (!(x >= 0.0f && x < static_cast<float>(width) && y >= 0.0f &&
        y < static_cast<float>(height))) {
    throw std::out_of_range("point outside the grid area");
  }
  // Cells are width/columns by height/rows. The quotient can round up to 1
  // for a coordinate just below the edge; such a point belongs to the last
  // cell.
  const int row = std::min(
      rows - 1, static_cast<int>(y / static_cast<float>(height) * static_cast<float>(rows)));
  const int column = std::min(
      columns - 1, static_cast<int>(x / static_cast<float>(width) * static_cast<float>(columns)));
  const std::size_t cell = static_cast<std::size_t>(row * columns + column);
  cells[cell].push_back(index);
  return cell;
}

void PointGrid::build() {
  sortedIndices.clear();
  for (std::size_t cell = 0; cell < cells.size(); ++cell) {
    cellStart[cell] = sortedIndices.size();
    sortedIndices.insert(sortedIndices.end(), cells[cell].begin(), cells[cell].end());
  }
}

void PointGrid::query(float x, float y, std::vector<std::size_t> &out) const {
  if (!(x >= 0.0f && y >= 0.0f)) throw std::out_of_range("query position negative or not a number");
  // The nearest corner: scaled coordinate rounded half up.
  const double cornerRow = std::trunc(
      static_cast<double>(y / static_cast<float>(height) * static_cast<float>(rows)) + 0.5);
  const double cornerColumn = std::trunc(
      static_cast<double>(x / static_cast<float>(width) * static_cast<float>(columns)) + 0.5);
  // Each coordinate on its own, so a column beyond the grid cannot wrap into
  // the next corner row (and huge values never reach an integer conversion).
  if (!(cornerRow <= rows && cornerColumn <= columns) || cornerCells.empty()) {
    throw std::out_of_range("query position beyond the grid");
  }
  const std::size_t corner =
      static_cast<std::size_t>(cornerRow) * static_cast<std::size_t>(columns + 1) +
      static_cast<std::size_t>(cornerColumn);

  out.clear();
  for (int cell : cornerCells[corner]) {
    if (cell < 0) continue;
    const std::size_t c = static_cast<std::size_t>(cell);
    // Between a reset and the next build the starts may belong to an older
    // layout; clamp so a stale table can only give stale indices, never a
    // read outside sortedIndices.
    const std::size_t end = std::min(
        c + 1 < cellStart.size() ? cellStart[c + 1] : sortedIndices.size(), sortedIndices.size());
    const std::size_t begin = std::min(cellStart[c], end);
    out.insert(out.end(), sortedIndices.begin() + static_cast<std::ptrdiff_t>(begin),
               sortedIndices.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

}  // namespace util
