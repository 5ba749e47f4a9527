#ifndef ORVANDEL_TESTING_TRAJECTORY_PLOT_H_
#define ORVANDEL_TESTING_TRAJECTORY_PLOT_H_

// Pictures of trajectories seen from above, for people to read: the x-y
// plane of the world frame in metres, one scale for both axes, the whole of
// every track fitted inside the plot, with a grid, tick labels in metres,
// axis titles, a start and an end marker on each track and a legend.
//
//   testing_support::writeTrajectoryPlot("out/trajectory.tum",
//                                        "recording/groundtruth.tum",
//                                        "out/trajectory.png");

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace testing_support {

struct PlotTrack {
  std::string label;                       // its name in the legend
  std::vector<Eigen::Vector3d> positions;  // m; z is not drawn
  cv::Scalar colour;                       // blue, green, red
  int thickness = 2;                       // of its line, in pixels
};

struct TrajectoryPlot {
  cv::Mat image;                                     // 8-bit, three channels (blue, green, red)
  cv::Rect area;                                     // the plot inside the margins of the labels
  double scale = 1;                                  // pixels per metre, the same along x and y
  Eigen::Vector2d centre = Eigen::Vector2d::Zero();  // world x, y at the area's centre

  // The pixel of a world position (x to the right, y up).
  cv::Point2d pixelOf(const Eigen::Vector3d &position) const;
};

// Draws the tracks in order (later ones on top); positions that are not
// finite are left out. `title` heads the picture.
TrajectoryPlot drawTrajectoryPlot(const std::vector<PlotTrack> &tracks, const std::string &title,
                                  cv::Size size = cv::Size(1000, 800));

// The picture of an estimate (a TUM file) written to `pngPath`. When
// `truthPath` is not empty, the ground truth (a TUM file, same time base) is
// drawn beside it over the estimate's time span, and the estimate is aligned
// to it by yaw and translation first, as the trajectory error is computed;
// when no alignment can be made (fewer than two poses paired) the estimate is
// drawn alone, as estimated. Throws std::runtime_error when a file cannot be
// read or written.
void writeTrajectoryPlot(const std::string &estimatePath, const std::string &truthPath,
                         const std::string &pngPath);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_TRAJECTORY_PLOT_H_
