#ifndef ORVANDEL_SLAM_FEATURES_TRIANGULATOR_H_
#define ORVANDEL_SLAM_FEATURES_TRIANGULATOR_H_

// Turns ORB key points of the key frame being built into new map points, two
// ways: monocular, from descriptor matches with the previous key frame's key
// points and the motion between the two key frames; stereo, by following each
// key point of the first camera into the second camera's image with optical
// flow in the same frame set, or, when the frame set has a depth image, by
// reading it there (a key point where it has no reading is followed into the
// second image instead).
//
// Every accepted point becomes a new map point with one observation in the
// key frame and one 32-byte descriptor observation per descriptor of its key
// point. Map-point ids come from a counter shared with key-frame creation.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "slam/features/multi_level_key_point.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class Camera;
struct KeyFrame;
class Map;

class Triangulator {
 public:
  // The frame set decides which frames form the stereo pair and where the
  // second camera's view overlaps the first one's. The counter and the
  // parameters must outlive the triangulator.
  static std::unique_ptr<Triangulator> create(const tracker::FrameSet &frameSet,
                                              std::int32_t *nextMapPointId,
                                              const odometry::Parameters &parameters);

  virtual ~Triangulator() = default;

  // `matches` pair current key points (query) with previous ones (train);
  // `relativePose` maps the previous key frame's frame into the current one's.
  // A match becomes a map point when its rays meet in front of both key
  // frames, the point projects into both and both reprojection errors (on
  // the normalised image plane) are within `triangulationMaxRayError`. Returns
  // the number of map points made. The matches are rewritten to the accepted
  // ones with the larger reprojection error as distance, sorted by it and made
  // one-to-one (map points of the matches dropped by that stay in the map).
  virtual std::size_t triangulateMonocular(Map &map, const Camera &camera, float focalLength,
                                           std::vector<cv::DMatch> &matches,
                                           const std::vector<MultiLevelKeyPoint> &previous,
                                           const std::vector<MultiLevelKeyPoint> &current,
                                           const util::SE3 &relativePose, KeyFrame &keyFrame) = 0;

  // Stereo points from the first camera's key points. Key points outside the
  // second camera's view (with `matchNonStereoOverlap`) go to `setAside`.
  // Returns the number of map points made; `current` is rewritten to the key
  // points that made one and `newMapPointIds` to their map points, index by
  // index.
  virtual std::size_t triangulateStereo(Map &map, const tracker::FrameSet &frameSet,
                                        const Camera &first, const Camera &second,
                                        float focalLength, std::vector<MultiLevelKeyPoint> &current,
                                        std::vector<MultiLevelKeyPoint> &setAside,
                                        std::vector<std::uint32_t> &newMapPointIds,
                                        KeyFrame &keyFrame) = 0;

  // Debug hook: gives the image back unchanged.
  virtual cv::Mat visualize(const cv::Mat &image) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_TRIANGULATOR_H_
