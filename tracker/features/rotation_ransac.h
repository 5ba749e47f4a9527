#ifndef ORVANDEL_TRACKER_FEATURES_ROTATION_RANSAC_H_
#define ORVANDEL_TRACKER_FEATURES_ROTATION_RANSAC_H_

// Finds the tracks of one camera whose motion between two frames is a pure
// rotation of the camera: a 3x3 rotation R with R a = b for the unit rays a
// in the first frame and b in the second, fitted from pairs of tracks.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tracker/camera/track.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;

class RotRansac {
 public:
  static std::unique_ptr<RotRansac> build(const odometry::Parameters &parameters);
  virtual ~RotRansac() = default;

  // pointsA and pointsB: pixels of the same n tracks in the first and the
  // second frame. statuses (n entries) become 1 for tracks that agree with
  // the rotation and 4 for the others; inlierCount is the number of 1s. The
  // generator is advanced by two outputs per iteration. With n < 2 no
  // rotation can be fitted: every track is 4 and nothing is drawn.
  virtual void estimate(const std::vector<Feature::Point> &pointsA,
                        const std::vector<Feature::Point> &pointsB, const Camera &cameraA,
                        const Camera &cameraB, std::vector<std::int32_t> &statuses,
                        std::uint64_t &inlierCount, std::mt19937 &generator) = 0;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_ROTATION_RANSAC_H_
