#ifndef ORVANDEL_SLAM_RECOGNITION_RE_RECOGNITION_H_
#define ORVANDEL_SLAM_RECOGNITION_RE_RECOGNITION_H_

// Decides whether the key frame being built sees a place the map already
// holds, apart from its own neighbourhood; if so, which old key frame it
// matches and where the key frame lies in the map.
//
// The search: candidate map points (of old key frames, or of the whole map)
// are matched to the key frame's own map points by descriptor; the
// loop-closure RANSAC estimates the camera pose from those matches; at that
// pose a reprojection search of all candidates adds matches, and a second
// RANSAC over all of them must confirm the pose; finally the old key frames
// observing the matched points vote, and the one with the most votes (the
// smallest id among equals) is the place recognised.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "slam/map/debug_publisher.h"
#include "slam/map/map.h"
#include "slam/recognition/loop_closure_ransac.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class ReRecognition {
 public:
  struct Result {
    // The recognised old key frame (a record of the map); null when nothing
    // was recognised.
    const KeyFrame *matchedKeyFrame = nullptr;
    // On success the verified matches: query = the key frame's map point,
    // train = the old map point, distance = descriptor distance.
    std::vector<cv::DMatch> matches;
    // The descriptor-match RANSAC; on success the verification RANSAC.
    LoopClosureRansac::Result ransacResult;
    // Scratch of the verification RANSAC.
    LoopClosureRansac::Result verificationResult;
    // Recognised at the key frame's own map pose, without RANSAC.
    bool recognizedAtMapPose = false;
    // The key frame's map pose: its own at the start, the verified one on
    // success.
    util::SE3 pose;
    // Counters, written only when a debug publisher is present.
    DebugPublisher::CurrentLoopClosureStats stats;
  };

  // The debug publisher is not owned and may be null; with one, the stages
  // of a failed search and the counters are reported.
  static std::unique_ptr<ReRecognition> create(const odometry::Parameters &parameters,
                                               DebugPublisher *debugPublisher);

  virtual ~ReRecognition() = default;

  // Recognition against the map points of committed key frames at least
  // `loopCandidateMinAge` seconds older than `keyFrame` (or read from a
  // stored map, below) that share fewer than
  // 50 map points with it, and that lie in front of `camera` at the key
  // frame's map pose, seen from within 60 degrees of its view. With
  // `tryMapPose`, first checks whether the key frame's own map pose already
  // explains enough matches; with `tryRansac`, estimates the pose. Only the
  // key frame's observations whose first key point is in `camera` take part.
  // True when an old key frame was recognised.
  virtual bool matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame,
                                             const Camera &camera, bool tryMapPose, bool tryRansac,
                                             Result &result) = 0;

  // Key frames with ids below `id` were read from a stored map: they count
  // as old enough whatever their times, since a session that loads a map
  // starts its clock again (0, the start: none).
  virtual void setFirstSessionKeyFrameId(std::int32_t id) = 0;

  // Recognition against every committed map point that has descriptors, by
  // RANSAC only (relocalisation).
  virtual bool matchAllMapPoints(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                 Result &result) = 0;

  // Debug flag of a map point in the map publication: always false.
  virtual bool debugMatchFlag(std::int32_t mapPointId) const = 0;
  // Debug hook: gives the image back unchanged.
  virtual cv::Mat visualize(const cv::Mat &image) = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_RECOGNITION_RE_RECOGNITION_H_
