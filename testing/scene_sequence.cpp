#include "testing/scene_sequence.h"

#include <cmath>
#include <stdexcept>

#include "testing/scene_random.h"

namespace testing_support {

namespace {

SequenceOptions withDerivedSeeds(SequenceOptions options) {
  if (!(options.frameRate > 0.0) || !(options.duration >= 0.0)) {
    throw std::invalid_argument("invalid sequence timing");
  }
  SceneRandom seeds(options.seed);
  options.room.seed = seeds.nextSeed();
  options.trajectory.seed = seeds.nextSeed();
  options.imu.seed = seeds.nextSeed();
  return options;
}

CameraRig makeRig(const SequenceOptions &options) {
  if (options.makeRig) return options.makeRig(options.rig);
  return options.stereo ? makeStereoRig(options.rig) : makeMonoRig(options.rig);
}

}  // namespace

SyntheticSequence::SyntheticSequence(const SequenceOptions &options)
    : options_(withDerivedSeeds(options)),
      rig_(makeRig(options_)),
      renderer_(std::make_shared<const Scene>(makeRoomScene(options_.room))) {
  options_.trajectory.startImuToWorld =
      imuToWorldLookingAlong(rig_.cameras.front().imuToCamera, options_.lookDirection);
  trajectory_ = makeHandheldTrajectory(options_.trajectory);
  imu_ = simulateImu(*trajectory_, options_.imu, 0.0, options_.duration);
}

int SyntheticSequence::frameCount() const {
  return static_cast<int>(std::floor(options_.duration * options_.frameRate + 1e-6)) + 1;
}

double SyntheticSequence::frameTime(int index) const { return index / options_.frameRate; }

SyntheticFrameSet SyntheticSequence::frameSet(int index) const {
  if (index < 0 || index >= frameCount()) throw std::out_of_range("frame set index");
  SyntheticFrameSet set;
  set.index = index;
  set.time = frameTime(index);
  set.truth = trajectory_->at(set.time);
  for (const RigCamera &camera : rig_.cameras) {
    SyntheticFrame frame;
    frame.cameraToWorld = set.truth.cameraToWorld(camera.imuToCamera);
    RenderedImage rendered = renderer_.render(*camera.camera, frame.cameraToWorld, options_.render);
    frame.image = rendered.image;
    frame.depth = rendered.depth;
    set.frames.push_back(std::move(frame));
  }
  return set;
}

}  // namespace testing_support
