#ifndef ORVANDEL_ODOMETRY_PIPELINE_KEY_FRAME_ENGINE_H_
#define ORVANDEL_ODOMETRY_PIPELINE_KEY_FRAME_ENGINE_H_

// What the key-frame back end (key_frame_session.h) hands to a key-frame
// estimation engine and what it expects back. The engine itself is not part
// of this system: whoever has one hands its factory to the back end. Per
// step the back end first gives the engine the inertial sample (addImu),
// then, when the engine accepted it, the step's tracks, pose prior and lidar
// cloud (process), and the engine writes the odometry output.

#include <Eigen/Core>
#include <functional>
#include <memory>

#include "odometry/pipeline/output.h"
#include "odometry/pipeline/pose_prior.h"
#include "tracker/features/tracker_output.h"
#include "util/point_cloud.h"

namespace api {
class OutputProcessor;
}
namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugAPI;
struct Parameters;

// One step's visual input, rewritten in place every step. The tracker fields
// (features, descriptors and which descriptor belongs to which feature) are
// those of the tracker control's output; empty without a frame set.
struct KeyFrameInput : tracker::TrackerOutput {
  std::shared_ptr<tracker::FrameSet> frameSet;  // null when the step has none
  int frameNumber = -1;
  bool visualStationary = false;
  // A lidar cloud in the first camera's frame at the frame set's time.
  bool hasPointCloud = false;
  util::PointCloud pointCloud;
  // The nearest external pose (else GNSS fix) as a prior on a key frame.
  PosePrior posePrior;
};

// One inertial step as the engine sees it.
struct KeyFrameImuSample {
  double time = 0.0;
  bool hasFrameSet = false;
  Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();      // rad/s
  Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero();  // m/s^2
  // The back end's stored pose: the initial pose it was given, later the
  // pose of the last frame with good tracking. The orientation is the
  // inverse of the stored one (IMU into world), stored x, y, z, w; the
  // identity while none is stored.
  Eigen::Vector3d storedPosition = Eigen::Vector3d::Zero();
  Eigen::Vector4f storedOrientation = Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f);
};

class KeyFrameEngine {
 public:
  virtual ~KeyFrameEngine() = default;
  // True when `out` holds a new output.
  virtual bool process(const KeyFrameInput &input, Output &out) = 0;
  // The predicted pose at the sample (orientation w, x, y, z, world into
  // IMU). False ends the step: the back end does nothing more with it.
  virtual bool addImu(const KeyFrameImuSample &sample, Eigen::Vector3d &predictedPosition,
                      Eigen::Vector4d &predictedOrientation) = 0;
};

// Makes the engine at the back end's first step. The debug receiver is the
// one connected then, or null.
using KeyFrameEngineFactory = std::function<std::unique_ptr<KeyFrameEngine>(
    const Parameters &, api::OutputProcessor *, DebugAPI *)>;

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_KEY_FRAME_ENGINE_H_
