#ifndef ORVANDEL_ODOMETRY_PIPELINE_EKF_INIT_H_
#define ORVANDEL_ODOMETRY_PIPELINE_EKF_INIT_H_

// Stereo start-up of the filter. On a stereo rig the back end does not start
// with the regular visual update: for its first frames it fixes a reference
// set of 3-D points from the stereo depths of one frame (at least 20 in the
// first camera), then, frame by frame, solves the first camera's pose from
// that frame's observations of those points (pose finding with at least
// `ekfInitMinInliers` matches and inliers). The camera's motion since the
// reference frame enters the filter as a tight constraint between the
// reference frame's trail pose and the current pose (`initialPoseVariance`,
// relative_pose_update.h); the absolute tilt and heading stay the filter's
// own. Once it has done so for half a camera trail (`cameraTrailLength` / 2
// frames), or at once when the rig has no overlapping camera pair, it reports
// itself initialised and the back end switches to the visual update.
//
// The reference is dropped when fewer than 3 of its points are seen in a frame
// (which also restarts the count of poses) and when its frame has left the
// observation window; a pose that cannot be solved keeps everything.
// Odometry thread only.

#include <memory>
#include <vector>

#include "util/find_pose.h"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
struct TrackerOutput;
}  // namespace tracker

namespace odometry {

class DebugAPI;
class EKF;
class TrackWindow;
struct Parameters;

class EkfInit {
 public:
  // Null unless `useStereoTriangulation` is set (the stereo points come from
  // it). The back end calls it only with `stereoInitialization` and
  // `useStereo` set; with `useStereo` clear it is the fatal error "EkfInit
  // requires -useStereo.". The parameters must outlive the component.
  static std::unique_ptr<EkfInit> create(const Parameters &parameters);

  virtual ~EkfInit() = default;
  virtual void connectDebugAPI(DebugAPI *debugApi) = 0;
  virtual bool isInitialized() const = 0;
  // True unless the start-up has given up (no overlapping camera pair): the
  // filter's start motion is then measured by it, or after it by the visual
  // update, rather than assumed.
  virtual bool measuresStartMotion() const = 0;
  // One frame, after the observation intake filled window entry 0: true when
  // the filter received a pose update, or when start-up gave up because the
  // frames have no overlapping pair. `camera` is the first frame's camera
  // model; `frames` the frame set's frames to track (not empty).
  virtual bool initialize(EKF &filter, const TrackWindow &window, const tracker::Camera &camera,
                          const tracker::TrackerOutput &trackerOutput,
                          const std::vector<tracker::Frame *> &frames,
                          const tracker::FrameSet &frameSet) = 0;
};

// The pose finding settings from the parameter record: the tracker group's
// absolute-pose sample-consensus block and the odometry group's two stage
// switches.
util::FindPoseParameters findPoseParameters(const Parameters &parameters);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_EKF_INIT_H_
