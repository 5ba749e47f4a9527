#ifndef ORVANDEL_SLAM_FEATURES_DESCRIPTORS_H_
#define ORVANDEL_SLAM_FEATURES_DESCRIPTORS_H_

// ORB key points of a key frame's first image and the descriptor matching
// built on them. A component that owns a `Descriptors` can both detect (through
// the detector it makes) and match: key points against key points, a key
// frame's map points against candidate map points, and the Hamming distance
// with the two tolerances of the descriptor geometry.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "slam/features/multi_level_key_point.h"

namespace odometry {
struct SlamParameters;
struct TrackerParameters;
}  // namespace odometry

namespace slam {

class Map;

class Descriptors {
 public:
  // ORB detection on a scale pyramid of one image size.
  class Detector {
   public:
    // Replaces `keyPoints` by the image's multi-level key points and returns
    // the number of pyramid levels processed (0 without levels).
    virtual int detect(const cv::Mat &image, std::vector<MultiLevelKeyPoint> &keyPoints) = 0;
    // The pyramid of the last detection, all levels in one image (debug view).
    virtual cv::Mat visualizePyramid() const = 0;
    virtual ~Detector() = default;
  };

  // Keeps a reference to the parameters, which must outlive it.
  static std::unique_ptr<Descriptors> create(const odometry::SlamParameters &parameters);

  virtual ~Descriptors() = default;

  // A detector for images of the given size. Each pyramid level gets its own
  // copy of the tracker parameters (with its share of `orbFeatureCount` as
  // `maxTracks` and `orbFeatureSpacing` as `featureSpacing`) and its own FAST
  // detector. Throws std::invalid_argument when the pyramid's parameters are
  // out of their bounds (checkOrbPyramidParameters).
  virtual std::unique_ptr<Detector> createDetector(
      int width, int height, const odometry::TrackerParameters &trackerParameters) = 0;

  // For each descriptor of each query key point, the train descriptor of the
  // smallest Hamming distance (the first of equal ones): one match per query
  // descriptor, with query and train indices naming key points. No distance
  // limit, ratio test or uniqueness; empty when either side has no
  // descriptor.
  virtual void matchKeyPoints(const std::vector<MultiLevelKeyPoint> &train,
                              const std::vector<MultiLevelKeyPoint> &query,
                              std::vector<cv::DMatch> &matches) = 0;

  // For each map point the key frame observes (in the key frame's order) that
  // has descriptors: the candidate map point with the smallest Hamming
  // distance over all pairs of their descriptors (the first of equal ones),
  // kept when that distance is at most the map's descriptor bits x
  // `maxDistanceRatio`. Query index = the key frame's map-point id, train
  // index = the candidate's id. No ratio test; one candidate may match
  // several map points. Empty when there are no candidates.
  virtual void matchMapPoints(const Map &map, std::int32_t keyFrameId,
                              const std::vector<std::int32_t> &candidates,
                              std::vector<cv::DMatch> &matches, float maxDistanceRatio) = 0;

  // Debug hooks: both give the image back unchanged.
  virtual cv::Mat visualizeKeyPoints(const cv::Mat &image,
                                     const std::vector<MultiLevelKeyPoint> &keyPoints) = 0;
  virtual cv::Mat visualize(const cv::Mat &image) = 0;

  // Hamming distance of two descriptors of `words` 64-bit words.
  virtual float distance(const std::uint8_t *a, const std::uint8_t *b, int words) const = 0;
  // Largest angle (degrees) between two viewing directions whose descriptors
  // may be compared.
  virtual float maxViewAngleDegrees() const = 0;
  // Largest ratio between the scales of two comparable descriptors.
  virtual float maxScaleRatio() const = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_DESCRIPTORS_H_
