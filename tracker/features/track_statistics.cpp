#include "tracker/features/track_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "util/logging.h"

namespace tracker {
namespace {

constexpr int kCellsOnLongerSide = 15;
constexpr double kRecentSeconds = 15.0;

struct Cell {
  std::int32_t column;
  std::int32_t row;
};

struct TrackStart {
  double time;
  double x;
  double y;
};

struct Event {
  double time;
  double weight;
  Cell start;
  Cell end;
};

class TrackStatisticsImplementation : public TrackStatistics {
 public:
  TrackStatisticsImplementation(int width, int height) {
    int rows, columns;
    const double w = width, h = height;
    if (width >= height) {
      cellWidth_ = w / kCellsOnLongerSide;
      rows = static_cast<int>(std::round(h / cellWidth_));
      cellHeight_ = h / rows;
      columns = kCellsOnLongerSide;
    } else {
      cellHeight_ = h / kCellsOnLongerSide;
      columns = static_cast<int>(std::round(w / cellHeight_));
      cellWidth_ = w / columns;
      rows = kCellsOnLongerSide;
    }
    for (Grid *grid : {&allTimeStart_, &allTimeEnd_, &recentStart_, &recentEnd_}) {
      grid->setZero(rows, columns);
    }
  }

  void startTrack(double time, const Feature &feature) final {
    // emplace keeps an existing entry: the first start wins.
    open_.emplace(feature.id, TrackStart{time, static_cast<double>(feature.points[0].x),
                                         static_cast<double>(feature.points[0].y)});
  }

  void endTrack(double time, const Feature &feature) final {
    auto it = open_.find(feature.id);
    ORVANDEL_CHECK(it != open_.end());
    const TrackStart &start = it->second;
    const double x = feature.points[0].x, y = feature.points[0].y;
    const double weight = std::sqrt(std::hypot(x - start.x, y - start.y));
    // A non-finite end position has no distance to weigh; such a track leaves
    // the open tracks without touching the grids.
    if (!std::isfinite(weight)) {
      open_.erase(it);
      return;
    }
    const Event event{time, weight, cellOf(start.x, start.y), cellOf(x, y)};
    add(allTimeStart_, event.start, weight);
    add(allTimeEnd_, event.end, weight);
    events_.push_back(event);
    open_.erase(it);
  }

  std::unique_ptr<Grids> getStatistics(double time) final {
    auto firstRecent = std::find_if(events_.begin(), events_.end(), [&](const Event &event) {
      return event.time > time - kRecentSeconds;
    });
    events_.erase(events_.begin(), firstRecent);
    recentStart_.setZero();
    recentEnd_.setZero();
    for (const Event &event : events_) {
      add(recentStart_, event.start, event.weight);
      add(recentEnd_, event.end, event.weight);
    }
    auto grids = std::make_unique<Grids>();
    grids->cellWidth = cellWidth_;
    grids->cellHeight = cellHeight_;
    grids->allTimeStart = allTimeStart_;
    grids->allTimeEnd = allTimeEnd_;
    grids->recentStart = recentStart_;
    grids->recentEnd = recentEnd_;
    return grids;
  }

 private:
  Cell cellOf(double x, double y) const {
    // Truncation towards zero; saturate first so that far-off or non-finite
    // positions cannot overflow the integer conversion.
    auto toInt = [](double v) {
      if (!(v > -1e9)) return std::int32_t(-1);
      if (v > 1e9) return std::int32_t(1e9);
      return static_cast<std::int32_t>(v);
    };
    return Cell{toInt(x / cellWidth_), toInt(y / cellHeight_)};
  }

  // Tracks that the flow carried out of the image end outside the grid; they
  // are counted in the nearest border cell rather than written out of bounds.
  static void add(Grid &grid, Cell cell, double weight) {
    if (grid.size() == 0) return;  // degenerate image shape: no cells at all
    const auto row = std::clamp<Eigen::Index>(cell.row, 0, grid.rows() - 1);
    const auto column = std::clamp<Eigen::Index>(cell.column, 0, grid.cols() - 1);
    grid(row, column) += weight;
  }

  double cellWidth_ = 0.0;
  double cellHeight_ = 0.0;
  Grid allTimeStart_, allTimeEnd_, recentStart_, recentEnd_;
  std::map<int, TrackStart> open_;
  std::vector<Event> events_;
};

}  // namespace

std::unique_ptr<TrackStatistics> TrackStatistics::build(int width, int height) {
  return std::make_unique<TrackStatisticsImplementation>(width, height);
}

}  // namespace tracker
