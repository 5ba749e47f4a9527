#ifndef ORVANDEL_TESTING_SCENE_SEQUENCE_H_
#define ORVANDEL_TESTING_SCENE_SEQUENCE_H_

// A whole synthetic recording: room, camera rig, trajectory, IMU samples and
// rendered frame sets, all with truth and all from one seed. The motion is
// either hand-held (see the example at the top of testing/scene.h) or a
// segment of a real EuRoC flight in a room built around it:
//
//   // 25 s of MH_01_easy from 50 s on, after 2 s at rest: 752x480 stereo at
//   // 20 Hz, 200 Hz IMU with EuRoC-level noise, 2 grey levels image noise.
//   testing_support::SequenceOptions options =
//       testing_support::eurocSequenceOptions("MH_01_easy", 50.0, 25.0);
//   options.render.threads = 4;     // optional: faster frames
//   testing_support::SyntheticSequence sequence(options);
//   sequence.imu();                  // samples with truth, over [0, duration]
//   sequence.frameSet(i);            // i < sequence.frameCount()
//   sequence.rig().cameras[k];       // camera model and imuToCamera

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/camera_rig.h"
#include "testing/euroc_groundtruth.h"
#include "testing/imu_simulator.h"
#include "testing/path_room.h"
#include "testing/renderer.h"
#include "testing/scene.h"
#include "testing/trajectory.h"

namespace testing_support {

struct SequenceOptions {
  // Seeds the room, the trajectory and the IMU noise; the seeds inside the
  // option records below are replaced by seeds drawn from this one.
  std::uint64_t seed = 1;
  // s; frames and IMU samples cover [0, duration]. Replaced by the
  // trajectory's endTime() for EuRoC motion.
  double duration = 6.0;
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
  // Real motion instead of the hand-held one: the IMU follows this EuRoC
  // segment (its imuToCamera is replaced by rig.imuToFirstCamera, so that
  // the first camera with the EuRoC transform sees the recorded camera
  // poses), inside a room made around its path from `pathRoom` (whose seed is
  // replaced); `room`, `trajectory` and `lookDirection` are then unused.
  std::optional<EurocTrajectoryOptions> euroc;
  PathRoomOptions pathRoom;
  // EuRoC motion only: when set, the room is made around this segment of the
  // same flight instead of the followed one, so that sequences over
  // different stretches of one flight (with the same seed) share one room.
  std::optional<FittedTrajectoryOptions> roomSegment;
  // When set, makes the followed trajectory from the EuRoC or hand-held one,
  // for instance with violent motion composed onto it
  // (testing/composed_motion.h): the IMU and the images follow what it
  // returns, while the room is still made around the path it was given.
  std::function<std::unique_ptr<Trajectory>(std::shared_ptr<const Trajectory>)> composeMotion;
  ImuSimulatorOptions imu;
  RenderOptions render;
  // Standard deviation (grey levels) of the sensor noise added to every
  // rendered image; 0 leaves the images clean. The noise of a frame depends
  // only on the seed, the frame index and the camera.
  double imageNoise = 0.0;
};

// 752x480 pinhole cameras (focal length 458 px, about 79 degrees across) on
// the EuRoC IMU-to-camera transform, stereo on an 11 cm baseline (or mono),
// 20 Hz frames, 200 Hz IMU with EuRoC-level noise and small start biases,
// 2 grey levels of image noise, following `duration` s (0: to the end) of the
// named EuRoC sequence from `startTime` s after its first pose, after 2 s at
// rest and a 1 s ramp into the motion.
SequenceOptions eurocSequenceOptions(const std::string &sequence, double startTime, double duration,
                                     bool stereo = true);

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
  const Scene &scene() const { return renderer_->scene(); }
  const Renderer &renderer() const { return *renderer_; }
  const CameraRig &rig() const { return rig_; }
  const Trajectory &trajectory() const { return *trajectory_; }
  // All IMU samples of [0, duration], with truth, made at construction.
  const std::vector<ImuSample> &imu() const { return imu_; }
  // Truth of the IMU at the frame times: what a ground-truth file holds.
  std::vector<TrajectoryState> frameTruth() const;

  int frameCount() const;
  double frameTime(int index) const;
  // Renders frame set `index` (0 .. frameCount() - 1). Only a camera's
  // latest view is kept: a frame whose camera pose is bit for bit that view's
  // (a rig at rest) reuses its rendering, before the frame's own noise.
  SyntheticFrameSet frameSet(int index) const;

 private:
  struct LastView;
  RenderedImage renderView(std::size_t camera, const Eigen::Matrix4d &cameraToWorld) const;

  SequenceOptions options_;
  CameraRig rig_;
  std::unique_ptr<Renderer> renderer_;
  std::unique_ptr<Trajectory> trajectory_;
  std::vector<ImuSample> imu_;
  std::uint64_t imageNoiseSeed_ = 0;
  std::shared_ptr<LastView> lastView_;
};

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_SCENE_SEQUENCE_H_
