#include "tracker/features/ransac_pipeline.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <list>
#include <random>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_set_config.h"

namespace tracker {
namespace {

using ModelKind = RansacPipeline::ModelKind;
constexpr double kFocal = 400.0;
constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;

// Camera-to-world rotation of a level camera looking along world x (world z up).
Eigen::Matrix3d levelCamera() {
  Eigen::Matrix3d r;
  r << 0, 0, 1, -1, 0, 0, 0, -1, 0;
  return r;
}

// Two frame sets of a stereo pair (second camera 0.1 m to the right of the
// first) seen from two camera poses, with tracks of known truth.
class TwoViewScene {
 public:
  TwoViewScene(const Eigen::Matrix4d &previousPose, const Eigen::Matrix4d &currentPose)
      : poses{{previousPose, currentPose}} {
    CameraModelDefinition d;
    d.focalLengthX = d.focalLengthY = kFocal;
    d.principalPointX = kImageWidth / 2.0;
    d.principalPointY = kImageHeight / 2.0;
    camera = Camera::build(d, kImageWidth, kImageHeight);
    imuToCamera[0] = Eigen::Matrix4d::Identity();
    imuToCamera[1] = Eigen::Matrix4d::Identity();
    imuToCamera[1](0, 3) = -0.1;
    setUp(previousSet, previousFrames);
    setUp(currentSet, currentFrames);
  }

  // Pixel of world point x in camera `c` at time `t` (0 previous, 1 current).
  bool project(const Eigen::Vector3d &world, int t, int c, Feature::Point &out) const {
    const Eigen::Matrix4d worldToCamera = imuToCamera[c] * poses[t].inverse();
    const Eigen::Vector3d p = (worldToCamera * world.homogeneous()).head<3>();
    Eigen::Vector2d pixel;
    if (p.z() < 0.5 || !camera->rayToPixel(p, pixel)) return false;
    if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > kImageWidth - 1 ||
        pixel.y() > kImageHeight - 1) {
      return false;
    }
    out = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    return true;
  }

  // Adds n tracks seen by both cameras (stereo) or the first camera only.
  void addTracks(int n, bool stereo, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const Eigen::Matrix3d r0 = poses[0].topLeftCorner<3, 3>();
    const Eigen::Vector3d c0 = poses[0].block<3, 1>(0, 3);
    while (n > 0) {
      // One draw a statement, last coordinate first: the order in which a
      // call's arguments are evaluated is unspecified (GCC and Clang differ),
      // and each compiler would otherwise build another scene.
      const double z = 5.5 + 2.5 * u(rng);
      const double y = 1.5 * u(rng);
      const double x = 2.0 * u(rng);
      const Eigen::Vector3d inCamera(x, y, z);
      const Eigen::Vector3d world = r0 * inCamera + c0;
      Feature before, after;
      bool visible = true;
      for (int c = 0; c < (stereo ? 2 : 1); ++c) {
        visible = visible && project(world, 0, c, before.points[c]) &&
                  project(world, 1, c, after.points[c]);
        before.cameras[c] = after.cameras[c] = c;
        before.status[c] = after.status[c] = TrackStatus::TRACKED;
      }
      if (!visible) continue;
      before.id = after.id = static_cast<int>(previous.size()) + 1;
      previous.push_back(before);
      current.push_back(after);
      outlier.push_back(false);
      --n;
    }
  }

  // Moves the current first-camera point of every track whose index modulo
  // `period` is below `count` by 12 pixels, across the epipolar line of its
  // motion.
  void makeOutliers(int count, int period = 10) {
    const Eigen::Matrix3d r = (poses[1].inverse() * poses[0]).topLeftCorner<3, 3>();
    const Eigen::Vector3d t = (poses[1].inverse() * poses[0]).block<3, 1>(0, 3);
    Eigen::Matrix3d tx;
    tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
    const Eigen::Matrix3d essential = tx * r;
    for (std::size_t k = 0; k < current.size(); ++k) {
      if (static_cast<int>(k % period) >= count) continue;
      const Feature::Point &p = previous[k].points[0];
      const Eigen::Vector3d n((p.x - kImageWidth / 2.0) / kFocal,
                              (p.y - kImageHeight / 2.0) / kFocal, 1.0);
      Eigen::Vector2d direction = (essential * n).head<2>();
      direction = direction.norm() > 1e-9 ? direction.normalized() : Eigen::Vector2d(0.6, 0.8);
      current[k].points[0].x += static_cast<float>(12.0 * direction.x());
      current[k].points[0].y += static_cast<float>(12.0 * direction.y());
      outlier[k] = true;
    }
  }

  std::array<Eigen::Matrix4d, 2> poses;
  std::shared_ptr<const Camera> camera;
  std::array<Eigen::Matrix4d, 2> imuToCamera;
  std::vector<Feature> previous, current;
  std::vector<bool> outlier;
  FrameSet previousSet, currentSet;
  std::vector<Frame *> previousFrames, currentFrames;
  std::vector<OverlapRect> overlaps = {OverlapRect{0, 1}, OverlapRect{1, 0}};

 private:
  void setUp(FrameSet &set, std::vector<Frame *> &frames) {
    std::vector<orvandel::InputFrame> inputs(2);
    for (auto &input : inputs) {
      buffers_.emplace_back(static_cast<std::size_t>(kImageWidth) * kImageHeight, 0);
      input.data = buffers_.back().data();
      input.width = kImageWidth;
      input.height = kImageHeight;
      input.colorFormat = orvandel::ColorFormat::GRAY;
    }
    orvandel::InputFrameSet inputSet;
    inputSet.frames = inputs.data();
    inputSet.frameCount = inputs.size();
    set.setFromInputFrames(inputSet, nullptr, -1);
    for (auto &frame : set.frames) frame->camera = camera;
    auto config = FrameSetConfig::create();
    config->build(set, {imuToCamera[0], imuToCamera[1]}, {}, parameters_);
    set.config = std::move(config);
    frames = {set.frames[0].get(), set.frames[1].get()};
  }

  odometry::Parameters parameters_;
  std::list<std::vector<std::uint8_t>> buffers_;
};

Eigen::Matrix4d pose(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &position) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = rotation;
  m.block<3, 1>(0, 3) = position;
  return m;
}

Eigen::Matrix3d rotationAbout(double angle, const Eigen::Vector3d &axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// Translating and turning motion between the two frame sets.
TwoViewScene generalMotion() {
  return TwoViewScene(pose(levelCamera(), Eigen::Vector3d::Zero()),
                      pose(rotationAbout(0.05, {0.3, 0.2, 1}) * levelCamera(), {0.3, 0.25, 0.05}));
}

void runPipeline(const odometry::Parameters &parameters, TwoViewScene &scene,
                 const std::array<Eigen::Matrix4d, 2> *poses, ModelKind expectedKind,
                 const char *label) {
  auto pipeline = RansacPipeline::build(parameters);
  pipeline->process(scene.previous, scene.current, scene.previousFrames, scene.currentFrames,
                    &scene.overlaps, poses);
  EXPECT_EQ(pipeline->lastResult().kind, expectedKind) << label;
  for (std::size_t k = 0; k < scene.current.size(); ++k) {
    const TrackStatus expected = scene.outlier[k] ? TrackStatus::RANSAC : TrackStatus::TRACKED;
    EXPECT_EQ(scene.current[k].status[0], expected) << label << ", track " << k;
    if (scene.current[k].cameras[1] >= 0) {
      EXPECT_EQ(scene.current[k].status[1], expected) << label << ", track " << k;
    }
  }
}

TEST(RansacPipelineTest, SingleCameraRelativePoseMarksThirtyPercentOutliers) {
  for (const bool fivePoint : {true, false}) {
    odometry::Parameters parameters;
    parameters.tracker.useFivePointRansac = fivePoint;
    std::mt19937 rng(21);
    TwoViewScene scene = generalMotion();
    scene.addTracks(100, false, rng);
    scene.makeOutliers(3);
    runPipeline(parameters, scene, nullptr, ModelKind::RELATIVE_POSE,
                fivePoint ? "five-point" : "essential matrix");
    EXPECT_EQ(RansacPipeline::build(parameters)->lastResult().inlierCount, 0u);
  }
}

TEST(RansacPipelineTest, PureRotationIsRecognised) {
  odometry::Parameters parameters;
  std::mt19937 rng(22);
  TwoViewScene scene(pose(levelCamera(), Eigen::Vector3d::Zero()),
                     pose(rotationAbout(0.04, {0.1, 0.5, 1}) * levelCamera(), {0, 0, 0}));
  scene.addTracks(60, false, rng);
  // Three outliers in sixty: rotation explains more than 90 % of the tracks,
  // so no relative pose is tried.
  scene.makeOutliers(1, 20);
  runPipeline(parameters, scene, nullptr, ModelKind::ROTATION, "rotation");
}

TEST(RansacPipelineTest, StereoGroupUsesTheAbsolutePose) {
  odometry::Parameters parameters;
  std::mt19937 rng(23);
  TwoViewScene scene = generalMotion();
  scene.addTracks(80, true, rng);
  scene.makeOutliers(3);
  runPipeline(parameters, scene, nullptr, ModelKind::STEREO_POSE, "stereo pose");
}

TEST(RansacPipelineTest, UprightStereoWithCameraPoses) {
  odometry::Parameters parameters;
  parameters.tracker.stereoRansac = false;
  parameters.tracker.uprightStereoRansac = true;
  std::mt19937 rng(24);
  // Tilted camera, so that the known orientations matter; the motion between
  // the frame sets is a yaw about world z and a translation.
  const Eigen::Matrix3d tilted = rotationAbout(0.2, {1, 0.3, 0}) * levelCamera();
  TwoViewScene scene(pose(tilted, {1, 2, 0.5}),
                     pose(rotationAbout(0.1, {0, 0, 1}) * tilted, {1.3, 2.1, 0.45}));
  scene.addTracks(80, true, rng);
  scene.makeOutliers(3);
  runPipeline(parameters, scene, &scene.poses, ModelKind::UPRIGHT_STEREO, "upright");
  // Without poses the stereo group falls to the single-camera estimation of
  // its first camera, and an outlier there loses both observations.
  TwoViewScene again(scene.poses[0], scene.poses[1]);
  std::mt19937 rng2(24);
  again.addTracks(80, true, rng2);
  again.makeOutliers(3);
  runPipeline(parameters, again, nullptr, ModelKind::RELATIVE_POSE, "upright without poses");
}

// Group rules that decide which tracks are tested at all.
TEST(RansacPipelineTest, GroupRules) {
  struct Case {
    const char *name;
    bool mono, stereo, upright;
    std::vector<OverlapRect> overlaps;
    bool stereoTracks;
    bool previousSecondLost;
    // Expected: whether outliers are rejected, and whether status[1] changes.
    bool rejected;
    bool secondTouched;
  };
  const Case cases[] = {
      {"all switches off", false, false, false, {{0, 1}}, true, false, false, false},
      {"reversed overlap only: single-camera pass",
       true,
       true,
       false,
       {{1, 0}},
       true,
       false,
       true,
       false},
      {"previous second observation lost: single-camera pass",
       true,
       true,
       false,
       {{0, 1}},
       true,
       true,
       true,
       false},
      {"stereo pose", true, true, false, {{0, 1}}, true, false, true, true},
      {"single-camera tracks with the two-view test off keep their statuses",
       false,
       true,
       false,
       {{0, 1}},
       false,
       false,
       false,
       false},
      {"stereo tracks, no stereo estimator applies, two-view test off",
       false,
       false,
       true,
       {{0, 1}},
       true,
       false,
       false,
       false},
  };
  for (const Case &c : cases) {
    odometry::Parameters parameters;
    parameters.tracker.monoRansac = c.mono;
    parameters.tracker.stereoRansac = c.stereo;
    parameters.tracker.uprightStereoRansac = c.upright;
    std::mt19937 rng(25);
    TwoViewScene scene = generalMotion();
    scene.addTracks(50, c.stereoTracks, rng);
    scene.makeOutliers(3);
    scene.overlaps = c.overlaps;
    if (c.previousSecondLost) {
      for (Feature &f : scene.previous) f.status[1] = TrackStatus::FLOW;
    }
    const std::vector<Feature> before = scene.current;
    auto pipeline = RansacPipeline::build(parameters);
    pipeline->process(scene.previous, scene.current, scene.previousFrames, scene.currentFrames,
                      &scene.overlaps, nullptr);
    for (std::size_t k = 0; k < scene.current.size(); ++k) {
      const TrackStatus first =
          c.rejected && scene.outlier[k] ? TrackStatus::RANSAC : before[k].status[0];
      EXPECT_EQ(scene.current[k].status[0], first) << c.name << ", track " << k;
      const TrackStatus second =
          c.secondTouched && scene.outlier[k] ? TrackStatus::RANSAC : before[k].status[1];
      EXPECT_EQ(scene.current[k].status[1], second) << c.name << ", track " << k;
    }
  }
}

TEST(RansacPipelineTest, SmallGroups) {
  odometry::Parameters parameters;
  std::mt19937 rng(26);
  {
    // One track: no model can be fitted, so it is rejected.
    TwoViewScene scene = generalMotion();
    scene.addTracks(1, false, rng);
    auto pipeline = RansacPipeline::build(parameters);
    pipeline->process(scene.previous, scene.current, scene.previousFrames, scene.currentFrames,
                      nullptr, nullptr);
    EXPECT_EQ(scene.current[0].status[0], TrackStatus::RANSAC);
    EXPECT_EQ(pipeline->lastResult().kind, ModelKind::NO_MODEL);
  }
  // Three tracks of a turning camera are kept by the rotation model.
  TwoViewScene turning(pose(levelCamera(), Eigen::Vector3d::Zero()),
                       pose(rotationAbout(0.03, {1, 0, 0.2}) * levelCamera(), {0, 0, 0}));
  turning.addTracks(3, false, rng);
  auto pipeline = RansacPipeline::build(parameters);
  pipeline->process(turning.previous, turning.current, turning.previousFrames,
                    turning.currentFrames, nullptr, nullptr);
  for (const Feature &f : turning.current) EXPECT_EQ(f.status[0], TrackStatus::TRACKED);
  EXPECT_EQ(pipeline->lastResult().kind, ModelKind::ROTATION);
  EXPECT_EQ(pipeline->lastResult().inlierCount, 3u);
}

// The acceptance thresholds of the single-camera estimation (defaults:
// dominance 0.9, preference 0.9, minimum inlier ratio 0.1).
TEST(RansacPipelineTest, AcceptanceThresholds) {
  EXPECT_TRUE(RansacPipeline::relativePoseNeeded(90, 100, 0.9));  // strict test
  EXPECT_FALSE(RansacPipeline::relativePoseNeeded(91, 100, 0.9));
  EXPECT_TRUE(RansacPipeline::relativePoseNeeded(0, 1, 0.9));
  struct Case {
    bool rotationEstimated;
    std::uint64_t rotationCount;
    bool relativeSucceeded;
    std::uint64_t relativeCount;
    ModelKind expected;
  };
  const Case cases[] = {
      {true, 46, true, 50, ModelKind::ROTATION},       // 46 > 0.9 x 50
      {true, 45, true, 50, ModelKind::RELATIVE_POSE},  // equal to 0.9 x 50: relative pose
      {true, 10, true, 9, ModelKind::ROTATION},        // relative below the minimum ratio
      {true, 9, true, 10, ModelKind::RELATIVE_POSE},   // rotation below the minimum ratio
      {true, 10, true, 10, ModelKind::ROTATION},       // exactly at the minimum: acceptable
      {true, 9, true, 9, ModelKind::NO_MODEL},
      {false, 0, true, 80, ModelKind::RELATIVE_POSE},
      {true, 80, false, 0, ModelKind::ROTATION},
      {true, 30, true, 0, ModelKind::ROTATION},  // the relative pose found no inliers
      {false, 0, false, 0, ModelKind::NO_MODEL},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(RansacPipeline::chooseSingleCameraModel(c.rotationEstimated, c.rotationCount,
                                                      c.relativeSucceeded, c.relativeCount, 100,
                                                      0.1, 0.9),
              c.expected)
        << c.rotationCount << " / " << c.relativeCount;
  }
}

TEST(RansacPipelineTest, SameSeedSameStatuses) {
  odometry::Parameters parameters;
  std::vector<TrackStatus> first;
  for (int run = 0; run < 2; ++run) {
    std::mt19937 rng(27);
    TwoViewScene scene = generalMotion();
    scene.addTracks(60, false, rng);
    // Outliers moved in random directions, some of them nearly along their
    // epipolar lines: the verdict on those depends on the samples drawn.
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    for (std::size_t k = 0; k < scene.current.size(); k += 3) {
      scene.current[k].points[0].x += u(rng);
      scene.current[k].points[0].y += u(rng);
    }
    auto pipeline = RansacPipeline::build(parameters);
    pipeline->process(scene.previous, scene.current, scene.previousFrames, scene.currentFrames,
                      nullptr, nullptr);
    std::vector<TrackStatus> statuses;
    for (const Feature &f : scene.current) statuses.push_back(f.status[0]);
    if (run == 0) first = statuses;
    if (run == 1) {
      EXPECT_EQ(statuses, first);
    }
  }
}

}  // namespace
}  // namespace tracker
