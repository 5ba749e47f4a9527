#ifndef ORVANDEL_TESTING_SCENE_SEQUENCE_H_
#define ORVANDEL_TESTING_SCENE_SEQUENCE_H_

// A whole synthetic recording: room, camera rig, hand-held trajectory, IMU
// samples and rendered frame sets, all with truth and all from one seed.
// See the example at the top of testing/scene.h.

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "testing/camera_rig.h"
#include "testing/imu_simulator.h"
#include "testing/renderer.h"
#include "testing/scene.h"
#include "testing/trajectory.h"

namespace testing_support {

struct SequenceOptions {
  // Seeds the room, the trajectory and the IMU noise; the seeds inside the
  // option records below are replaced by seeds drawn from this one.
  std::uint64_t seed = 1;
  double duration = 6.0;    // s; frames and IMU samples cover [0, duration]
  double frameRate = 30.0;  // Hz; frame set i is at i / frameRate
  bool stereo = true;
  CameraRigOptions rig;
  // When set, builds the rig from `rig` instead of the mono or stereo rig
  // that `stereo` chooses (for example a fan rig, testing/camera_rig.h).
  std::function<CameraRig(const CameraRigOptions &)> makeRig;
  RoomOptions room;
  // startImuToWorld is replaced so that the first camera looks along
  // `lookDirection` with level image rows; the rest is used as given.
  HandheldTrajectoryOptions trajectory;
  Eigen::Vector3d lookDirection = Eigen::Vector3d(1.0, 0.3, 0.0);
  ImuSimulatorOptions imu;
  RenderOptions render;
};

struct SyntheticFrame {
  cv::Mat image;  // see RenderedImage
  cv::Mat depth;  // empty unless RenderOptions::depth
  Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
};

struct SyntheticFrameSet {
  int index = 0;
  double time = 0.0;
  TrajectoryState truth;               // the IMU's state at `time`
  std::vector<SyntheticFrame> frames;  // one per rig camera, in rig order
};

class SyntheticSequence {
 public:
  explicit SyntheticSequence(const SequenceOptions &options = SequenceOptions());

  const SequenceOptions &options() const { return options_; }
  const Scene &scene() const { return renderer_.scene(); }
  const Renderer &renderer() const { return renderer_; }
  const CameraRig &rig() const { return rig_; }
  const Trajectory &trajectory() const { return *trajectory_; }
  // All IMU samples of [0, duration], with truth, made at construction.
  const std::vector<ImuSample> &imu() const { return imu_; }

  int frameCount() const;
  double frameTime(int index) const;
  // Renders frame set `index` (0 .. frameCount() - 1); nothing is cached.
  SyntheticFrameSet frameSet(int index) const;

 private:
  SequenceOptions options_;
  CameraRig rig_;
  Renderer renderer_;
  std::unique_ptr<Trajectory> trajectory_;
  std::vector<ImuSample> imu_;
};

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_SCENE_SEQUENCE_H_
