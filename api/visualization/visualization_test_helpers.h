/*
 * Gives tests a VisualizationOwner whose state is public fields that the tests set directly, plus
 * two small pixel helpers. The helper is built on the first getVisualizationHelper call from the
 * parameters and settings as they stand at that moment, so parameters a test needs in the helper
 * must be set before that first call. filterCovariance hands out the preset covariance unless
 * hasFilter is cleared, and enableFrameVisualization only counts its calls.
 */
#ifndef ORVANDEL_API_VISUALIZATION_VISUALIZATION_TEST_HELPERS_H_
#define ORVANDEL_API_VISUALIZATION_VISUALIZATION_TEST_HELPERS_H_

// What the visualisations need of a Vio, without a Vio: the parameters and
// settings, a helper made on first use, a GNSS converter and a fixed filter
// covariance.

#include <Eigen/Core>
#include <memory>
#include <opencv2/core.hpp>

#include "api/visualization/visualization_helper.h"
#include "api/visualization/visualization_settings.h"
#include "api/visualization/visualizations.h"
#include "parameters/parameters.h"
#include "util/gnss_converter.h"

namespace api {

class FakeVisualizationOwner : public VisualizationOwner {
 public:
  api_visualization_helpers::VisualizationHelper &getVisualizationHelper() override {
    if (!helper) {
      helper =
          api_visualization_helpers::VisualizationHelper::create(320, 200, parameters, settings);
    }
    return *helper;
  }
  util::GnssConverter &getGnssConverter() override { return *gnss; }
  const odometry::Parameters &getParameters() const override { return parameters; }
  void enableFrameVisualization() override { ++frameVisualizationRequests; }
  // Leaves both outputs untouched and returns false when hasFilter is cleared, as an owner without
  // a filter would.
  bool filterCovariance(Eigen::MatrixXd &p, int &k) override {
    if (!hasFilter) return false;
    p = covariance;
    k = firstPoint;
    return true;
  }

  odometry::Parameters parameters;
  VisualizationSettings settings;
  std::unique_ptr<api_visualization_helpers::VisualizationHelper> helper;
  std::unique_ptr<util::GnssConverter> gnss = util::GnssConverter::create();
  int frameVisualizationRequests = 0;
  bool hasFilter = true;
  Eigen::MatrixXd covariance;
  int firstPoint = 0;
};

// cv::Mat::at takes the row first, so this reads column x of row y from an 8-bit, 3-channel
// picture.
inline cv::Vec3b pixelAt(const cv::Mat &image, int x, int y) { return image.at<cv::Vec3b>(y, x); }

// Channels come in blue, green, red order, so bgr(0, 0, 255) is pure red in an 8-bit BGR picture.
inline cv::Vec3b bgr(int b, int g, int r) {
  return cv::Vec3b(static_cast<unsigned char>(b), static_cast<unsigned char>(g),
                   static_cast<unsigned char>(r));
}

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_VISUALIZATION_TEST_HELPERS_H_
