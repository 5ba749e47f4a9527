#ifndef ORVANDEL_SLAM_FEATURES_REPROJECTION_SEARCH_H_
#define ORVANDEL_SLAM_FEATURES_REPROJECTION_SEARCH_H_

// Matches key points of one key frame against candidate map points by their
// descriptors, comparing each key point only with the candidates that lie
// within a small angle of its viewing ray (seen from the key frame's camera),
// and descriptors only between views of compatible scale and direction.
//
// Candidate directions are bucketed in a grid over their stereographic
// projection (the unit sphere flattened from its south pole), so each key
// point looks at the candidates of four cells only.

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class Camera;
class DescriptorObservation;
struct KeyFrame;
class Map;
struct MapPoint;

// One descriptor of a key point to search for. Consecutive records with the
// same group are one key point with several descriptors; neighbouring key
// points must differ in group.
struct KeyPointWithDescriptorObservation {
  Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
  std::int32_t group = 0;
  // Not owned. A key point whose first record has none is skipped.
  const DescriptorObservation *observation = nullptr;
};

class ReprojectionSearch {
 public:
  using Filter = std::function<bool(const MapPoint &)>;

  static std::unique_ptr<ReprojectionSearch> create(const odometry::SlamParameters &parameters);

  virtual ~ReprojectionSearch() = default;

  // Matches of key points (seen by `camera` of `keyFrame`, at the key
  // frame's map pose) with candidate map points (staged ones included) that
  // have descriptors and pass `filter`: query index = index of the first
  // record of the key point's group, train index = map-point id, distance =
  // the smallest Hamming distance between a descriptor of the point and one
  // of the key point, at most `maxDescriptorDistance` of the bits. Sorted by
  // distance (stable); with `unique`, greedily one-to-one. The reference
  // stays valid until the next call.
  virtual const std::vector<cv::DMatch> &searchByReprojection(
      const Map &map, const KeyFrame &keyFrame, const Camera &camera,
      const std::vector<std::int32_t> &candidates,
      const std::vector<KeyPointWithDescriptorObservation> &keyPoints, const Filter &filter,
      bool unique) = 0;

  // Debug flag of a map point in the map publication: always false.
  virtual bool debugMatchFlag(std::int32_t mapPointId) const = 0;
  // Debug hook: gives the image back unchanged.
  virtual cv::Mat visualize(const cv::Mat &image) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_REPROJECTION_SEARCH_H_
