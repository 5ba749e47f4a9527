#ifndef ORVANDEL_TRACKER_FEATURES_TRACK_STATISTICS_H_
#define ORVANDEL_TRACKER_FEATURES_TRACK_STATISTICS_H_

// Where in the image tracks start and end and how far they get: four coarse
// grids (all time and the last 15 seconds, by start cell and by end cell),
// each track weighted by the square root of the distance it travelled.

#include <Eigen/Core>
#include <memory>

#include "tracker/camera/track.h"

namespace tracker {

class TrackStatistics {
 public:
  using Grid = Eigen::MatrixXd;  // element (row, column) is one image cell
  // A snapshot, owned by whoever receives it.
  using Grids = TrackStatisticsGrids;

  virtual ~TrackStatistics() = default;
  // Called once per accepted new track; an id already open keeps its start.
  virtual void startTrack(double time, const Feature &feature) = 0;
  // Called once per track that was lost; the id must have been started.
  virtual void endTrack(double time, const Feature &feature) = 0;
  virtual std::unique_ptr<Grids> getStatistics(double time) = 0;

  // For images of width x height pixels; the longer side gets 15 cells.
  static std::unique_ptr<TrackStatistics> build(int width, int height);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_TRACK_STATISTICS_H_
