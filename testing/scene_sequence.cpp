/*
 * Assembles a deterministic synthetic recording from SequenceOptions. The constructor derives
 * sub-seeds, builds the rig, follows either a EuRoC segment or a hand-held trajectory, optionally
 * composes extra motion onto it, builds the room, and simulates all IMU samples up front. Frame
 * sets are rendered on demand by frameSet, which goes through renderView. renderView keeps each
 * camera's latest pose and image under a mutex, so a rig at rest is rendered once. Image noise is
 * then seeded per frame and camera, so frames can be made in any order or on several threads.
 */
#include "testing/scene_sequence.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "testing/image_noise.h"
#include "testing/scene_random.h"

namespace testing_support {

namespace {

// The four seeds are drawn in a fixed order, and the constructor skips exactly these four to reach
// the image-noise seed. Adding a draw here shifts that seed.
SequenceOptions withDerivedSeeds(SequenceOptions options) {
  if (!(options.frameRate > 0.0) || !(options.duration >= 0.0) || !(options.imageNoise >= 0.0)) {
    throw std::invalid_argument("invalid sequence options");
  }
  SceneRandom seeds(options.seed);
  options.room.seed = seeds.nextSeed();
  options.trajectory.seed = seeds.nextSeed();
  options.imu.seed = seeds.nextSeed();
  options.pathRoom.seed = seeds.nextSeed();
  return options;
}

CameraRig makeRig(const SequenceOptions &options) {
  // A custom factory takes precedence over the stereo flag.
  if (options.makeRig) return options.makeRig(options.rig);
  return options.stereo ? makeStereoRig(options.rig) : makeMonoRig(options.rig);
}

}  // namespace

SequenceOptions eurocSequenceOptions(const std::string &sequence, double startTime, double duration,
                                     bool stereo) {
  SequenceOptions options;
  options.frameRate = 20.0;
  options.stereo = stereo;
  tracker::CameraModelDefinition camera = pinholeDefinition(752, 480);
  camera.focalLengthX = camera.focalLengthY = 458.0;
  options.rig.definition = camera;
  options.rig.width = 752;
  options.rig.height = 480;
  options.rig.imuToFirstCamera = eurocImuToCamera();
  options.rig.baseline = kEurocStereoBaseline;
  options.rig.secondCameraRotation = eurocStereoRotation();
  EurocTrajectoryOptions euroc;
  euroc.sequence = sequence;
  euroc.fit.startTime = startTime;
  euroc.fit.duration = duration;
  euroc.fit.restDuration = 2.0;
  euroc.fit.rampDuration = 1.0;
  options.euroc = euroc;
  options.imu = eurocLevelImuOptions(200.0);
  options.imageNoise = 2.0;
  return options;
}

// Per camera the pose and rendering of its latest view. Frames may be made
// on several threads at once.
struct SyntheticSequence::LastView {
  std::mutex mutex;
  // Holds one slot per rig camera, indexed like rig_.cameras and empty until that camera's first
  // render. The mutex guards every access.
  std::vector<std::optional<std::pair<Eigen::Matrix4d, RenderedImage>>> views;
};

// rig_ is built from options_, which relies on options_ being declared before rig_ in the class.
SyntheticSequence::SyntheticSequence(const SequenceOptions &options)
    : options_(withDerivedSeeds(options)), rig_(makeRig(options_)) {
  std::shared_ptr<const Scene> scene;
  if (options_.euroc) {
    // The transform must be replaced before makeEurocTrajectory, so that the first camera sees the
    // recorded poses.
    options_.euroc->imuToCamera = rig_.cameras.front().imuToCamera;
    auto trajectory = makeEurocTrajectory(*options_.euroc);
    options_.duration = trajectory->endTime();
    trajectory_ = std::move(trajectory);
    std::vector<Eigen::Vector3d> path;
    if (options_.roomSegment) {
      EurocTrajectoryOptions room = *options_.euroc;
      room.fit = *options_.roomSegment;
      const auto around = makeEurocTrajectory(room);
      // With a roomSegment, sequences over different stretches of one flight sample the same path,
      // and so get the same room from the same pathRoom seed.
      path = samplePath(*around, around->endTime());
    } else {
      path = samplePath(*trajectory_, options_.duration);
    }
    scene = std::make_shared<const Scene>(makeRoomAroundPath(path, options_.pathRoom));
  } else {
    options_.trajectory.startImuToWorld =
        imuToWorldLookingAlong(rig_.cameras.front().imuToCamera, options_.lookDirection);
    trajectory_ = makeHandheldTrajectory(options_.trajectory);
    scene = std::make_shared<const Scene>(makeRoomScene(options_.room));
  }
  // The room has already been built around the uncomposed path. Only the IMU and the images follow
  // the composed trajectory.
  if (options_.composeMotion) {
    std::shared_ptr<const Trajectory> base = std::move(trajectory_);
    trajectory_ = options_.composeMotion(std::move(base));
  }
  renderer_ = std::make_unique<Renderer>(scene);
  // The IMU is simulated after composition, so its samples match the motion that the frames show.
  imu_ = simulateImu(*trajectory_, options_.imu, 0.0, options_.duration);
  // The fifth seed drawn from the sequence's seed (withDerivedSeeds draws four).
  SceneRandom seeds(options_.seed);
  for (int i = 0; i < 4; ++i) seeds.nextSeed();
  imageNoiseSeed_ = seeds.nextSeed();
  lastView_ = std::make_shared<LastView>();
  lastView_->views.resize(rig_.cameras.size());
}

int SyntheticSequence::frameCount() const {
  // Example: 4 s at 30 Hz gives floor(120) + 1 = 121 frames, covering both t = 0 and t = 4. The
  // 1e-6 keeps a product such as 119.9999999 from losing the last frame.
  return static_cast<int>(std::floor(options_.duration * options_.frameRate + 1e-6)) + 1;
}

double SyntheticSequence::frameTime(int index) const { return index / options_.frameRate; }

std::vector<TrajectoryState> SyntheticSequence::frameTruth() const {
  std::vector<TrajectoryState> truth;
  for (int i = 0; i < frameCount(); ++i) truth.push_back(trajectory_->at(frameTime(i)));
  return truth;
}

RenderedImage SyntheticSequence::renderView(std::size_t camera,
                                            const Eigen::Matrix4d &cameraToWorld) const {
  // Deep copies keep the cached buffers separate from the returned ones. Otherwise the noise that
  // frameSet adds in place would leak into the cache.
  auto copy = [](const RenderedImage &image) {
    return RenderedImage{image.image.clone(), image.depth.clone()};
  };
  {
    std::lock_guard<std::mutex> lock(lastView_->mutex);
    const auto &view = lastView_->views.at(camera);
    // Bit for bit: the renderer gives a pose the same image every time.
    if (view && std::memcmp(view->first.data(), cameraToWorld.data(), sizeof(double) * 16) == 0) {
      return copy(view->second);
    }
  }
  // Rendering runs outside the lock, so cameras or threads render in parallel. Two threads with
  // the same pose may both render it, and the later store wins.
  RenderedImage rendered =
      renderer_->render(*rig_.cameras[camera].camera, cameraToWorld, options_.render);
  std::lock_guard<std::mutex> lock(lastView_->mutex);
  // emplace replaces any earlier view, so only the camera's latest pose is kept.
  lastView_->views.at(camera).emplace(cameraToWorld, copy(rendered));
  return rendered;
}

SyntheticFrameSet SyntheticSequence::frameSet(int index) const {
  if (index < 0 || index >= frameCount()) throw std::out_of_range("frame set index");
  SyntheticFrameSet set;
  set.index = index;
  set.time = frameTime(index);
  set.truth = trajectory_->at(set.time);
  for (size_t k = 0; k < rig_.cameras.size(); ++k) {
    const RigCamera &camera = rig_.cameras[k];
    SyntheticFrame frame;
    frame.cameraToWorld = set.truth.cameraToWorld(camera.imuToCamera);
    RenderedImage rendered = renderView(k, frame.cameraToWorld);
    frame.image = rendered.image;
    frame.depth = rendered.depth;
    if (options_.imageNoise > 0.0) {
      // A seed per frame and camera: any frame can be made alone, in any order.
      const std::uint64_t stream = static_cast<std::uint64_t>(index) * rig_.cameras.size() + k + 1;
      SceneRandom seeds(imageNoiseSeed_ + 0x9e3779b97f4a7c15ull * stream);
      addImageNoise(frame.image, options_.imageNoise, seeds.nextSeed());
    }
    set.frames.push_back(std::move(frame));
  }
  return set;
}

}  // namespace testing_support
