#ifndef ORVANDEL_ODOMETRY_PIPELINE_POINT_CLOUD_HANDLER_H_
#define ORVANDEL_ODOMETRY_PIPELINE_POINT_CLOUD_HANDLER_H_

// The odometry's 3-D point data besides the filter state: depths of tracked
// features from a stereo depth map, the world points of stereo tracks,
// coloured depth clouds of key frames, and lidar clouds in a key frame's
// camera frame (lidar_cloud.h). Most results go to the mapping hand-over and
// to the optional debug receiver.
//
// Callers: the filter back end calls addFeatureDepths for every frame set
// right after tracking, and collectTrackPoints after the visual update when
// `outputFeaturePoints` is on; the mapping hand-over calls processLidar,
// prepareDepth and colorKeyFrameCloud for key frames; the key-frame back end
// calls processLidar. Odometry thread only; not thread safe.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "odometry/pipeline/output.h"
#include "util/lidar_sample.h"
#include "util/point_cloud.h"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
struct TrackerOutput;
}  // namespace tracker

namespace odometry {

class DebugAPI;
class EKFVioAdapter;
class TrackWindow;
class VioAdapter;
struct Parameters;

using LidarSampleList = std::vector<std::shared_ptr<util::LidarSample>>;

class PointCloudHandler {
 public:
  // The parameters must outlive the handler. Throws std::invalid_argument for
  // a zero `lidarColumnStride`, which would never leave a scan's first column.
  static std::unique_ptr<PointCloudHandler> create(const Parameters &parameters);

  virtual ~PointCloudHandler() = default;

  // Converts one queued lidar sweep into `out` in the camera frame that
  // `worldToCamera` maps world coordinates into (lidar_cloud.h). Which sweep:
  // with t < 0 the newest (older ones are dropped from the list); otherwise
  // the oldest whose end time is not before t, or the newest when all ended
  // before t (older ones are dropped). The sweep stays queued when it has no
  // points or the adapter has no trail pose yet; otherwise it is removed.
  // A sweep whose model has no `imuToLidar` calibration is removed with the
  // warning "Missing `imuToLidar` matrix (kind %d). Include it in
  // `calibration.json`." (printed once per model) and `out` stays empty: the
  // public interface refuses such sweeps at input (requireLidarCalibration).
  virtual void processLidar(const VioAdapter &adapter, LidarSampleList &samples,
                            util::PointCloud &out, unsigned frameNumber, double t,
                            const Eigen::Matrix4d &worldToCamera) = 0;

  // Computes the stereo depth of the frame set: of its first image against
  // the second when it holds both, else of the first two frames to track.
  // Does nothing unless `useRectification` or `undistortImages` is set, the
  // settings under which a stereo depth map can be made at all.
  virtual void prepareDepth(tracker::FrameSet &frameSet) = 0;

  // With `stereoFeatureDepth`, at least two frames and stereo depth possible
  // (see prepareDepth): each first-camera feature without a depth gets the
  // depth at its pixel (negative where the map has none). Features of other
  // cameras, and all features when no depth map could be made, keep theirs.
  virtual void addFeatureDepths(tracker::FrameSet &frameSet,
                                const std::vector<tracker::Frame *> &frames,
                                tracker::TrackerOutput &trackerOutput) = 0;

  // The world points of the tracks the newest window entry sees in the first
  // camera, from their stereo points only (never triangulated), within the
  // triangulation distance limits: kind 1, with the first-camera pixel.
  // Refreshes the adapter's camera poses first. `frames` must not be empty.
  virtual void collectTrackPoints(EKFVioAdapter &adapter, const TrackWindow &window,
                                  const tracker::Camera &firstCamera,
                                  const std::vector<tracker::Frame *> &frames,
                                  tracker::FrameSet &frameSet, std::vector<PointFeature> &out) = 0;

  // With `depthPointClouds`: colours the depth cloud of the frame set's first
  // image (or of the first frame's stereo depth) from its image, through the
  // first frame's camera, and stores the colours with that cloud so that the
  // key frame keeps them. `frames` must not be empty.
  virtual void colorKeyFrameCloud(tracker::FrameSet &frameSet,
                                  const std::vector<tracker::Frame *> &frames) = 0;

  virtual void connectDebugAPI(DebugAPI *debugApi) = 0;
};

// Throws std::invalid_argument "Missing `imuToLidar` matrix (kind %d).
// Include it in `calibration.json`." when the calibration has no lidar entry
// for the model: the check the public interface makes when a sweep arrives.
void requireLidarCalibration(const Parameters &parameters, int model);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_POINT_CLOUD_HANDLER_H_
