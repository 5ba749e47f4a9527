#ifndef ORVANDEL_API_VISUALIZATION_VISUALIZATIONS_H_
#define ORVANDEL_API_VISUALIZATION_VISUALIZATIONS_H_

// The engine's implementations of the public visualisations, and what they
// need of the Vio that makes them.

#include <Eigen/Core>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "api/visualization/comparison_track_types.h"
#include "orvandel/visualization.h"

namespace odometry {
struct Parameters;
}
namespace util {
class GnssConverter;
}
namespace api_visualization_helpers {
class VisualizationHelper;
}

namespace api {

// Implemented by the Vio. The visualisations call it on the host's threads.
class VisualizationOwner {
 public:
  // The Vio's helper, made with a 320 x 200 cell and the Vio's parameters
  // and settings when the frame inputs have not made it yet.
  virtual api_visualization_helpers::VisualizationHelper &getVisualizationHelper() = 0;
  // The Vio's converter, whose origin is the first fix given to it.
  virtual util::GnssConverter &getGnssConverter() = 0;
  virtual const odometry::Parameters &getParameters() const = 0;
  // Switches the frame inputs' visualisation records on for the rest of the
  // Vio's life, and keeps the colour frames they are drawn from.
  virtual void enableFrameVisualization() = 0;
  // A copy of the filter's whole state covariance and the state index of its
  // first point block (the state size without points), taken on the
  // odometry's thread; blocks until it has them. False when there is no
  // filter to ask (a Vio that only records).
  virtual bool filterCovariance(Eigen::MatrixXd &covariance, int &firstPoint) = 0;

 protected:
  ~VisualizationOwner() = default;
};

// "POSE": the trajectory view. Comparison tracks come from a recording.
class VisualizationPose : public orvandel::Visualization {
 public:
  // Hands the tracks to the pose history in ascending kind order. With
  // `externalPoseFlag`, an external-pose track (kind 11) locks the view's
  // alignment first, so that no track is moved.
  virtual void addComparisonTracks(const PoseTracks &poseTracks, const GnssTracks &gnssTracks,
                                   bool externalPoseFlag) = 0;
};

// The type names, compared byte for byte: "VIDEO" (also switches the Vio's
// frame visualisation on), "POSE", "COVARIANCE_MAGNITUDES", "CORRELATION",
// "TRACK_STATISTICS". Any other name throws std::invalid_argument
// "Unsupported visualization type: <name>.".
std::shared_ptr<orvandel::Visualization> createVisualization(const std::string &type,
                                                             VisualizationOwner &owner);

// The filter's covariance as a picture into the target (see
// covariance_image.h). Without a filter the target is left as it is.
void visualizeCovariance(cv::Mat &target, bool correlation, VisualizationOwner &owner);

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_VISUALIZATIONS_H_
