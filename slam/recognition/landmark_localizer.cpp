#include "slam/recognition/landmark_localizer.h"

#include <cstdint>

#include "parameters/parameters.h"
#include "util/logging.h"

namespace slam {
namespace {

class LandmarkLocalizerImpl : public LandmarkLocalizer {
 public:
  LandmarkLocalizerImpl(const odometry::SlamParameters &parameters,
                        LoopClosureOptimizer *loopClosureOptimizer)
      : parameters(parameters), loopClosureOptimizer(loopClosureOptimizer) {}

  bool isLocalized() const override { return localized; }

  bool localize(Map &map, ReRecognition::Result &result) override {
    result.matchedKeyFrame = nullptr;
    KeyFrame *keyFrame = map.stagingKeyFrame();
    ORVANDEL_CHECK(keyFrame != nullptr);
    if (map.keyFrameLandmarks(keyFrame->id).empty()) return false;
    if (!localized) {
      if (totalLandmarkObservations(map) < parameters.landmarkMinObservations) return false;
      moveMapOntoFirstLandmark(map, *keyFrame);
    }
    if (loopClosureOptimizer->optimizeWithLandmarks(map, *keyFrame, result.stats)) {
      failures = 0;
      localized = true;
      return true;
    }
    ++failures;
    return false;
  }

  bool shouldResetMap(const Map &map) override {
    if (map.keyFrameCount() == 0 || parameters.landmarkResetKeyFrames == 0 ||
        failures < parameters.landmarkResetKeyFrames) {
      return false;
    }
    failures = 0;
    return true;
  }

 private:
  static std::uint64_t totalLandmarkObservations(const Map &map) {
    std::uint64_t sum = 0;
    for (const Landmark &landmark : map.landmarks()) sum += map.landmarkObserverCount(landmark.id);
    return sum;
  }

  // Places the key frame where its first landmark observation says it is
  // and carries every committed key frame along by the same motion; map
  // points stay for the landmark solve to move.
  static void moveMapOntoFirstLandmark(Map &map, KeyFrame &keyFrame) {
    const LandmarkObservation &observation = *map.keyFrameLandmarkObservations(keyFrame.id).begin();
    const Landmark &landmark = map.landmark(observation.landmark);
    // The observation maps the observing camera into the landmark's frame,
    // the camera's pose the key frame into the camera.
    util::SE3 cameraPose;
    if (map.hasCamera(observation.camera)) cameraPose = map.camera(observation.camera).pose;
    const util::SE3 pose = landmark.pose * observation.pose * cameraPose;
    const util::SE3 motion = pose * keyFrame.mapPose.inverse();
    keyFrame.mapPose = pose.normalized();
    for (KeyFrame &other : map.keyFrames()) other.mapPose = motion * other.mapPose;
  }

  const odometry::SlamParameters &parameters;
  LoopClosureOptimizer *loopClosureOptimizer;
  std::uint64_t failures = 0;
  bool localized = false;
};

}  // namespace

std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::create(
    const odometry::SlamParameters &parameters, LoopClosureOptimizer *loopClosureOptimizer) {
  return std::make_unique<LandmarkLocalizerImpl>(parameters, loopClosureOptimizer);
}

}  // namespace slam
