#ifndef ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_H_
#define ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_H_

// Finds new point features in a camera image, away from the features that are
// already tracked: FAST corners with their own ordering and thinning, or the
// image library's good-features-to-track.

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/camera/track.h"

namespace odometry {
struct TrackerParameters;
struct FrameVisualization;
}  // namespace odometry
namespace util {
class Bitmap;
}

namespace tracker {

class Image;

class FeatureDetector {
 public:
  virtual ~FeatureDetector() = default;

  // Fills `output` (cleared first) with new feature positions. `existing` are
  // the features tracked in this image: no new feature appears in the
  // 2r x 2r block around each of them, and FAST keeps no two new features
  // closer than r. `visualization` may be null.
  virtual void detect(const util::Bitmap &image, std::vector<Feature::Point> &output,
                      const std::vector<Feature::Point> &existing, int radius,
                      odometry::FrameVisualization *visualization) = 0;
  virtual void detect(const Image &image, std::vector<Feature::Point> &output,
                      const std::vector<Feature::Point> &existing, int radius,
                      odometry::FrameVisualization *visualization) = 0;

  // Whether `visualize` can draw anything; no detector here can.
  virtual bool canVisualize() const { return false; }
  // Stops the process with "not supported".
  virtual void visualize(cv::Mat &output) = 0;

  // "FAST" or "GFTT" by the tracker group's `featureDetector`; any other name
  // stops the process. `mask` (8-bit, width x height) may be null.
  static std::unique_ptr<FeatureDetector> build(int width, int height,
                                                const odometry::TrackerParameters &parameters,
                                                const cv::Mat *mask, std::size_t cameraIndex);
  static std::unique_ptr<FeatureDetector> buildFast(int width, int height,
                                                    const odometry::TrackerParameters &parameters,
                                                    const cv::Mat *mask, std::size_t cameraIndex);
};

class GFTTFeatureDetector {
 public:
  static std::unique_ptr<FeatureDetector> build(int width, int height,
                                                const odometry::TrackerParameters &parameters,
                                                const cv::Mat *mask, std::size_t cameraIndex);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_FEATURE_DETECTOR_H_
