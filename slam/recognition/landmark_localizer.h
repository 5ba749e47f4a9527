#ifndef ORVANDEL_SLAM_RECOGNITION_LANDMARK_LOCALIZER_H_
#define ORVANDEL_SLAM_RECOGNITION_LANDMARK_LOCALIZER_H_

// Localisation of the map against fixed landmarks (AprilTags placed in the
// world): the first time enough landmark observations exist, the whole map
// is moved so that the key frame being built sits where its first landmark
// observation puts it; from then on every key frame that sees a landmark
// solves the whole map with its landmark observations. When too many such
// solves fail in a row, the map is to be started afresh.

#include <memory>

#include "slam/map/map.h"
#include "slam/optimization/loop_closure_optimizer.h"
#include "slam/recognition/re_recognition.h"

namespace odometry {
struct SlamParameters;
}

namespace slam {

class LandmarkLocalizer {
 public:
  // Keeps references to the parameters and the optimiser (not owned), which
  // must outlive it.
  static std::unique_ptr<LandmarkLocalizer> create(const odometry::SlamParameters &parameters,
                                                   LoopClosureOptimizer *loopClosureOptimizer);

  // True from the first successful localisation on.
  virtual bool isLocalized() const = 0;

  // Localises the map's staging key frame (which must exist) by its
  // landmark observations; sets the result's `matchedKeyFrame` to null and
  // fills its statistics. False, without counting a failure, when the key
  // frame sees no landmark or (before the first success) the map's landmarks
  // have fewer than `landmarkMinObservations` observations in all; a failed
  // solve counts one.
  virtual bool localize(Map &map, ReRecognition::Result &result) = 0;

  // True once `landmarkResetKeyFrames` (not 0) solves failed in a row on a
  // map with key frames; the count then starts again.
  virtual bool shouldResetMap(const Map &map) = 0;

  virtual ~LandmarkLocalizer() = default;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_RECOGNITION_LANDMARK_LOCALIZER_H_
