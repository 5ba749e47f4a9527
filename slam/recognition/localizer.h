#ifndef ORVANDEL_SLAM_RECOGNITION_LOCALIZER_H_
#define ORVANDEL_SLAM_RECOGNITION_LOCALIZER_H_

// Relocalisation of the key frame being built (the map's staging key frame)
// against the whole map in one shot, through re-recognition: on success the
// key frame takes the recognised pose as both its map and its odometry pose,
// joins the odometry prior, and its new map points are placed again from
// their depths at that pose.

#include <memory>
#include <opencv2/core.hpp>

#include "slam/map/map.h"
#include "slam/recognition/re_recognition.h"

namespace slam {

class Localizer {
 public:
  // Re-recognition is not owned and must outlive the localiser.
  static std::unique_ptr<Localizer> create(ReRecognition *reRecognition);

  virtual ~Localizer() = default;

  // True when the staging key frame was recognised and moved; `result`
  // holds re-recognition's answer either way. `camera` is the camera of the
  // key frame's key points. A map point of the key frame that already
  // belongs to the committed map is left where it is, with a warning.
  // The map must have a staging key frame (consistency check).
  virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) = 0;

  // Debug hook: re-recognition's view of the image.
  virtual cv::Mat visualize(const cv::Mat &image) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_RECOGNITION_LOCALIZER_H_
