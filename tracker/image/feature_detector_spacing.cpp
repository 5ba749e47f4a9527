#include "tracker/image/feature_detector_spacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tracker {
namespace {

// Cells wider than r by a margin far above the rounding of the cell index
// computation, so that points two cells apart are surely more than r apart.
constexpr double kCellMargin = 1e-6;
// Sparse points over a wide area get coarser cells rather than a huge grid.
constexpr double kMaxCells = 1 << 16;

bool isFinite(const Feature::Point &p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

void FeatureSpacing::thin(std::vector<Feature::Point> &points, int radius, std::size_t budget) {
  if (radius <= 0) {
    if (points.size() > budget) points.resize(budget);
    return;
  }
  // A point with a non-finite coordinate has a non-finite (or NaN) distance
  // to every other point, which is never below r²: it is kept while the
  // budget lasts and never drops another point, so it is not binned.
  double minX = std::numeric_limits<double>::infinity(), minY = minX;
  double maxX = -minX, maxY = -minX;
  for (const Feature::Point &p : points) {
    if (!isFinite(p)) continue;
    minX = std::min(minX, static_cast<double>(p.x));
    maxX = std::max(maxX, static_cast<double>(p.x));
    minY = std::min(minY, static_cast<double>(p.y));
    maxY = std::max(maxY, static_cast<double>(p.y));
  }
  if (!(minX <= maxX)) minX = maxX = minY = maxY = 0.0;  // no finite point

  double cell = radius * (1.0 + kCellMargin);
  double columns = std::floor((maxX - minX) / cell) + 1;
  double rows = std::floor((maxY - minY) / cell) + 1;
  while (columns * rows > kMaxCells) {
    cell *= 2;
    columns = std::floor((maxX - minX) / cell) + 1;
    rows = std::floor((maxY - minY) / cell) + 1;
  }
  const int gridColumns = static_cast<int>(columns), gridRows = static_cast<int>(rows);
  const std::size_t cells = static_cast<std::size_t>(gridColumns) * gridRows;
  // Every head is -1 between calls; only cells that got a point are reset.
  if (cellHeads_.size() < cells) cellHeads_.resize(cells, -1);
  nextInCell_.resize(points.size());
  keptCells_.clear();

  const float r2 = static_cast<float>(radius) * static_cast<float>(radius);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (kept >= budget) break;
    const Feature::Point candidate = points[i];
    if (!isFinite(candidate)) {
      nextInCell_[kept] = -1;
      points[kept++] = candidate;
      continue;
    }
    const int cx =
        std::min(gridColumns - 1, static_cast<int>(std::floor((candidate.x - minX) / cell)));
    const int cy =
        std::min(gridRows - 1, static_cast<int>(std::floor((candidate.y - minY) / cell)));
    bool keep = true;
    for (int y = std::max(cy - 1, 0); keep && y <= std::min(cy + 1, gridRows - 1); ++y) {
      for (int x = std::max(cx - 1, 0); keep && x <= std::min(cx + 1, gridColumns - 1); ++x) {
        for (int k = cellHeads_[static_cast<std::size_t>(y) * gridColumns + x]; k >= 0;
             k = nextInCell_[k]) {
          // The same single-precision test as a walk over all kept points.
          const float dx = points[k].x - candidate.x, dy = points[k].y - candidate.y;
          if (dx * dx + dy * dy < r2) {
            keep = false;
            break;
          }
        }
      }
    }
    if (!keep) continue;
    const std::size_t c = static_cast<std::size_t>(cy) * gridColumns + cx;
    nextInCell_[kept] = cellHeads_[c];
    cellHeads_[c] = static_cast<int>(kept);
    keptCells_.push_back(static_cast<int>(c));
    points[kept++] = candidate;
  }
  points.resize(kept);
  for (const int c : keptCells_) cellHeads_[c] = -1;
}

}  // namespace tracker
