#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_VPS_UPDATE_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_VPS_UPDATE_H_

// The visual positioning update. A positioning service gives, for one camera
// image, correspondences between camera rays and known world points. Each
// correspondence is a world point observed once by the VPS camera
// (`vpsCameraIndex`) at the window frame nearest in time to the sample: its
// predicted normalised coordinates in that camera on that frame's filter pose
// are compared with the ray's. The point itself is fixed, so only that trail
// pose is corrected. Each correspondence passes the filter's 95 % chi-square
// gate (`vpsOutlierPixels`, widened by `vpsGateGrowth` after each rejection
// within the sample) and is then applied on its own with the update noise
// `vpsPixelStd`; both pixel values are divided by the mean focal length of
// the frame set's first camera.
//
// The visual update owns one and hands its VPS samples to it. Odometry
// thread only.

#include <memory>
#include <vector>

#include "odometry/visual_update/vps_match.h"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class TrackWindow;
struct FrameVisualization;
struct Parameters;

enum VpsUpdateResult : int {
  // At least one correspondence was applied, or the sample had none.
  kVpsApplied = 0,
  // The sample was usable but every correspondence was rejected or skipped.
  kVpsNothingApplied = 1,
  // The sample is more than 0.2 s from the nearest window frame.
  kVpsTooFarFromFrames = 2,
  // `vpsCameraIndex` names no camera of the frame set (warned once).
  kVpsInvalidCamera = 3,
};

// Outcome of one correspondence, as recorded for drawing.
enum VpsMatchOutcome : int {
  kVpsMatchApplied = 0,
  kVpsMatchNotInFront = 1,  // the world point is not in front of the camera
  kVpsMatchRejected = 2,    // rejected by the gate
};

class VpsUpdate {
 public:
  // The parameters must outlive the update.
  static std::unique_ptr<VpsUpdate> create(const Parameters &parameters);

  virtual ~VpsUpdate() = default;
  // Applies the sample taken at `time` to the filter; `frames` are the frame
  // set's frames to track (index = camera index). `visualization` may be null;
  // when given it receives the camera index, and per correspondence the pixel
  // of the ray, of the world point before and after the update ((-1, -1)
  // where it does not project) and the outcome (rays pointing backwards are
  // skipped without an outcome). Correspondences with a ray that does not
  // point forward are skipped.
  virtual int update(EKF &filter, const TrackWindow &window,
                     const std::vector<tracker::Frame *> &frames, double time,
                     const std::vector<VpsMatch> &matches, FrameVisualization *visualization) = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_VPS_UPDATE_H_
