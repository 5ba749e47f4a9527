/*
 * Relocalises the map's staging key frame through re-recognition: when any match is found, the key
 * frame takes the found pose as both map and odometry pose, is flagged for the VIO prior, and its
 * not-yet-committed map points are re-placed from their depths at that pose.
 */
#include "slam/recognition/localizer.h"

#include <cstdio>

#include "util/logging.h"

namespace slam {
namespace {

class SingleShotLocalizer : public Localizer {
 public:
  explicit SingleShotLocalizer(ReRecognition *reRecognition) : reRecognition(reRecognition) {}

  bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) override {
    KeyFrame *keyFrame = map.stagingKeyFrame();
    ORVANDEL_CHECK(keyFrame != nullptr);
    reRecognition->matchAllMapPoints(map, *keyFrame, camera, result);
    // No matches means no pose, so the key frame and its points stay untouched.
    if (result.matches.empty()) return false;

    keyFrame->mapPose = result.pose;
    keyFrame->odometryPose = result.pose;
    keyFrame->vioPrior = true;
    for (MapPointObservation &observation : map.keyFrameObservations(keyFrame->id)) {
      // The `false` lookup finds only committed points; moving them would shift the old map.
      if (map.hasMapPoint(observation.mapPoint, false)) {
        std::fprintf(stderr, "Orvandel WARN: unexpected existing map point in localization\n");
        continue;
      }
      // A point without a usable depth stays where it was.
      observation.pointFromDepth(keyFrame->mapPose, map,
                                 map.mapPoint(observation.mapPoint, true).position);
    }
    return true;
  }

  cv::Mat visualize(const cv::Mat &image) override { return reRecognition->visualize(image); }

 private:
  ReRecognition *reRecognition;
};

}  // namespace

std::unique_ptr<Localizer> Localizer::create(ReRecognition *reRecognition) {
  return std::make_unique<SingleShotLocalizer>(reRecognition);
}

}  // namespace slam
