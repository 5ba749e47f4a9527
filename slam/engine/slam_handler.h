#ifndef ORVANDEL_SLAM_ENGINE_SLAM_HANDLER_H_
#define ORVANDEL_SLAM_ENGINE_SLAM_HANDLER_H_

// The odometry's mapping hand-over (odometry::SlamHandler), made by the
// filter back end when `useSlam` is set; whoever builds the engine hands
// `createSlamHandler` down as the back end's factory.
//
// Per processed frame the hand-over:
// - picks key-frame candidates: tracked frames whose pose stays in the trail,
//   every `keyframeCandidateInterval`-th frame (every frame with 0, and from
//   the first frame set without images or descriptors on), while no more
//   than `maxPendingSlamResults` results are pending;
// - holds each candidate back `delayFrames` frames, so that the filter has
//   refined the trail poses around it, then packs the settled pose trail
//   (world-to-camera matrices of the first camera with the conditional
//   uncertainty of each pose given the next older one), the tracker output
//   with the odometry's depth of each track, the lidar cloud and the
//   absolute pose prior into a mapping input and submits it to the driver;
// - takes each result `waitForResultsFrames` frames later (waiting for the
//   driver if it is not done), or as soon as it is ready with
//   `applySlamResultsWhenReady`, and applies it: results whose key frames
//   are no longer in the track window change nothing; otherwise the
//   odometry's output frame is aligned to the map (when that moves the
//   camera by more than `mapTransformMinChange`), the result may correct the
//   filter (`vioFeedbackMethod`, with `fixedMap` or
//   `vioFeedbackWithoutFixedMap`), and its map points (in odometry
//   coordinates) and mesh are kept for the outputs.
//
// The uncertainties handed over are in true units: the filter's covariance
// divided by its noise scale.
//
// Destruction waits for every pending result, then destroys the driver,
// which runs the mapping's shutdown.

#include <array>
#include <memory>

#include "odometry/pipeline/slam.h"
#include "odometry/pipeline/slam_handler.h"

namespace odometry {
class EKF;
struct CoordinateTransformer;
class PointCloudHandler;
struct Parameters;
struct SessionResources;
}  // namespace odometry

namespace slam {

// The factory the back end calls (an odometry::SlamHandlerFactory). Throws
// std::invalid_argument, naming the keys, for settings mapping cannot run
// with: "Invalid SLAM config: odometry.cameraTrailLength (%d) <=
// slam.delayFrames (%d) + slam.waitForResultsFrames (%d) + 1" (the trail
// would lose a candidate's frame before its result is applied),
// the refusals of `checkMapLoading` and those of ORB pyramid parameters out
// of their bounds (checkOrbPyramidParameters).
std::unique_ptr<odometry::SlamHandler> createSlamHandler(
    odometry::SessionResources &resources, odometry::CoordinateTransformer &coordinateTransformer,
    odometry::PointCloudHandler &pointCloudHandler);

// The same with a given driver (tests).
std::unique_ptr<odometry::SlamHandler> createSlamHandler(
    odometry::SessionResources &resources, odometry::CoordinateTransformer &coordinateTransformer,
    odometry::PointCloudHandler &pointCloudHandler, std::unique_ptr<Slam> driver);

// Throws as createSlamHandler does. Without `useSlam` it refuses instead the
// map settings that only mapping reads (`mapLoadPath`, `fixedMap: true`,
// `mapSavePath`, `keyFrameJsonPath`, `meshSavePath`), naming them and
// `useSlam: true`: std::invalid_argument "mapLoadPath is set but mapping is
// off, so nothing would use it: set useSlam: true (or give a mapper callback)
// to turn mapping on, or leave it out". With `useSlam`, a `meshSavePath`
// without `useReconstruction` is refused too. The Vio's builder calls it once the
// mapper callback has had its say on `useSlam`.
void checkSlamParameters(const odometry::Parameters &parameters);

// What the filter's covariance is divided by before it goes into a pose
// trail: the filter's noise scale squared (its covariance carries it) over
// the map's own noise scale squared (ProblemAdapter::NoiseParameters::
// mapNoiseScale). The odometry's motion between key frames then enters the
// map at the same inflation of the filter's nominal noise as the map's
// reprojection residuals and inertial terms, so the two keep the balance the
// filter has. Divided by nothing (the filter's 500 against the map's 110
// by default) the odometry's variances were some 20 times too large for
// the map, and bundle adjustment let the key frames and the map's scale
// drift with its pixels; divided by the filter's noise scale squared alone
// they are some 12000 times too small, and loop closures cannot bend a chain
// of key frames. 1 when either scale is not positive or the quotient is not a
// finite positive number.
double trailUncertaintyScale(const odometry::Parameters &parameters);

// The uncertainty of the motion from trail pose b = a + 1 to trail pose a:
// the covariance of pose a conditioned on pose b (the Schur complement of
// their joint 14 x 14 block, poses as position and quaternion), as 18
// values: s I with s the Frobenius norm of the quaternion block, then the
// position block, both 3 x 3 column-major. Divided by `scale`.
std::array<double, 18> relativePoseUncertainty(const odometry::EKF &filter, int a, double scale);

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_SLAM_HANDLER_H_
