// The odometry's visual road on features that the camera tracked itself:
// pre-tracked stereo images carry the true projections of scene points plus
// a chosen pixel noise through the real tracker (tracker control), the
// observation intake and the visual update, which pulls an offset filter
// back to the truth. With the tracker's own errors out of the way, what is
// left is the estimator's.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/tracker_control.h"
#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/observation_intake.h"
#include "odometry/visual_update/visual_update.h"
#include "odometry/visual_update/visual_update_test_helpers.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/pre_tracked_image.h"

namespace odometry {
namespace {

using tracker::Feature;

// Runs the tracker and observation intake on pre-tracked stereo images. Each image carries the
// true projections of fixed scene points plus Gaussian pixel noise. Each step also writes the true
// trail poses into the filter, so the tracker's camera poses are exact.
class PreTrackedOdometry {
 public:
  explicit PreTrackedOdometry(double pixelNoise)
      : trail(3, false, 1.6, 0),
        factory(tracker::Image::PreTrackedFactory::build(trail.parameters)),
        window(trail.parameters),
        adapter(EKFVioAdapter::create(*trail.filter, window, trail.parameters)),
        control(TrackerControl::create(trail.parameters)),
        noise(pixelNoise) {
    // The scene points are drawn once and reused for every frame, so a feature id always refers to
    // the same point.
    points = trail.scenePoints(80, 17);
    for (const auto &camera : trail.rig().cameras) imuToCameras.push_back(camera.imuToCamera);
    // Window entry 0 is created once; step overwrites its frame id and time for each frame.
    window.addFrame(0, 0.0);
  }

  // Frame k of the 21 frames of the trail (frame 20 is the newest entry).
  double time(int k) const { return -(trail.entries() - 1 - k) / 30.0; }
  // Frame k uses trail entry entries - 1 - k, so the last frame is entry 0, the newest. With 21
  // entries, time(0) is -20/30 s.
  int entryOf(int k) const { return trail.entries() - 1 - k; }

  std::shared_ptr<tracker::FrameSet> frameSet(int k) {
    std::normal_distribution<double> normal(0.0, noise);
    std::vector<Feature> features;
    for (std::size_t id = 0; id < points.size(); ++id) {
      Feature f;
      // Ids are stable across frames, so the tracker sees each point as one continuing track.
      f.id = static_cast<int>(id) + 1000;
      for (int c = 0; c < 2; ++c) {
        const Eigen::Vector3d y =
            (trail.worldToCamera(entryOf(k), c) * points[id].homogeneous()).head<3>();
        Eigen::Vector2d pixel;
        // A failed projection fails the test, but the pixel is still used for this frame.
        if (!trail.camera(c).rayToPixel(y, pixel)) ADD_FAILURE();
        f.points[c] = {static_cast<float>(pixel.x() + normal(random)),
                       static_cast<float>(pixel.y() + normal(random))};
      }
      features.push_back(f);
      // Keeps the noisy camera-0 positions so the test can check that the tracker passed them
      // through unchanged.
      given.insert(std::make_pair(f.points[0].x, f.points[0].y));
    }
    auto set = std::make_shared<tracker::FrameSet>();
    set->resizeFrames(2);
    set->time = time(k);
    set->index = set->frameNumber = k;
    for (int c = 0; c < 2; ++c) {
      int width = 0, height = 0;
      trail.camera(c).getImageSize(width, height);
      set->frames[c]->camera = trail.rig().cameras[c].camera;
      set->frames[c]->setWidth(width);
      set->frames[c]->setHeight(height);
    }
    int width = 0, height = 0;
    trail.camera(0).getImageSize(width, height);
    auto images =
        factory->makeStereo(width, height, features, trail.rig().cameras[0].camera,
                            trail.rig().cameras[1].camera, nullptr, nullptr, imuToCameras);
    set->images[0] = std::move(images.first);
    set->images[1] = std::move(images.second);
    // The frame-set config is built from the previous one on each frame.
    config = tracker::FrameSetConfig::update(config, *set, imuToCameras, {}, trail.parameters);
    return set;
  }

  // Tracking and intake of frame k with the true poses in the filter.
  void step(int k) {
    std::shared_ptr<tracker::FrameSet> set = frameSet(k);
    window.frame(0).frameId = k;
    window.frame(0).time = time(k);
    Eigen::VectorXd mean = trail.filter->mean();
    const EkfStateLayout &layout = trail.filter->stateLayout();
    // j runs from -1 (current pose) over the trail poses. The entry is clamped to the oldest
    // entry, so early frames reuse it. At the last frame, entryOf is 0, so j = -1 takes entry 0
    // and j = 0 takes entry 1.
    for (int j = -1; j < trail.filter->poseCount(); ++j) {
      const int entry = std::min(entryOf(k) + 1 + j, trail.entries() - 1);
      mean.segment<3>(layout.posePositionIndex(j)) = trail.truth[entry].position;
      mean.segment<4>(layout.poseOrientationIndex(j)) = trail.truth[entry].filterQuaternion();
    }
    trail.filter->setMean(mean);
    // The frames to track are collected and the adapter's camera poses are refreshed from the new
    // mean before the tracker control runs.
    set->getFramesToTrack(frames);
    adapter->updateCameraPoses(frames);
    control->apply(*adapter, set, output);
    float focalLength = 0.0f;
    // Ids of accepted observations build up in `accepted` over all steps; the focal length it
    // writes is not read.
    addObservations(window, output.features, focalLength, accepted, frames, trail.parameters,
                    nullptr);
  }

  test::TrueTrail trail;
  std::unique_ptr<tracker::Image::PreTrackedFactory> factory;
  TrackWindow window;
  std::unique_ptr<EKFVioAdapter> adapter;
  std::unique_ptr<TrackerControl> control;
  double noise;
  std::mt19937 random{9};
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Matrix4d> imuToCameras;
  std::shared_ptr<const tracker::FrameSetConfig> config;
  std::vector<tracker::Frame *> frames;
  TrackerControl::Output output;
  std::vector<uint64_t> accepted;
  // Exact float pairs are used, so the later check only passes if positions reach the output bit
  // for bit.
  std::set<std::pair<float, float>> given;
};

TEST(PreTrackedOdometry, TrueFeaturesWithNoisePullTheFilterBack) {
  PreTrackedOdometry odometry(0.3);
  ASSERT_GE(odometry.points.size(), 60u);
  const int frames = odometry.trail.entries();
  for (int k = 0; k < frames; ++k) {
    odometry.step(k);
    // The next frame's window entry is added before that frame is stepped.
    if (k + 1 < frames) odometry.window.addFrame(k + 1, odometry.time(k + 1));
  }
  // The tracker passed the given positions through untouched, in both
  // cameras, for (nearly) every feature.
  ASSERT_GT(odometry.output.features.size(), odometry.points.size() * 9 / 10);
  for (const Feature &f : odometry.output.features) {
    EXPECT_EQ(odometry.given.count(std::make_pair(f.points[0].x, f.points[0].y)), 1u);
    EXPECT_TRUE(tracker::isTracked(f.status[1]));
  }
  // Every output feature must have been accepted by the intake.
  EXPECT_EQ(odometry.accepted.size(), odometry.output.features.size());

  // The newest pose offset by 6 cm, with a 5 cm prior; the trail known.
  EKF &filter = *odometry.trail.filter;
  const EkfStateLayout &layout = filter.stateLayout();
  // The diagonal starts near zero, so states other than position, velocity and trail positions are
  // held almost fixed during the update.
  Eigen::VectorXd d = Eigen::VectorXd::Constant(filter.stateSize(), 1e-10);
  d.segment<3>(layout.pos).setConstant(0.05 * 0.05);
  d.segment<3>(layout.vel).setConstant(0.01);
  for (int i = 0; i < filter.poseCount(); ++i) {
    d.segment<3>(layout.posePositionIndex(i)).setConstant(1e-6);
  }
  filter.setCovariance(250000.0 * d.asDiagonal().toDenseMatrix());
  Eigen::VectorXd mean = filter.mean();
  // The offset norm is sqrt(0.0025 + 0.0009 + 0.0004) ≈ 0.062 m.
  mean.segment<3>(layout.pos) += Eigen::Vector3d(0.05, -0.03, 0.02);
  filter.setMean(mean);
  // Entry 0 is the newest trail entry, where the current pose sits after the last step.
  const Eigen::Vector3d truth = odometry.trail.truth[0].position;
  const double before = (filter.position() - truth).norm();

  std::unique_ptr<VisualUpdate> update = VisualUpdate::create(odometry.trail.parameters);
  std::vector<PointFeature> featurePoints;
  VisualUpdateSummary summary;
  update->update(filter, odometry.window, *odometry.adapter, odometry.frames,
                 odometry.output.features, {}, {}, featurePoints, true, false, odometry.accepted,
                 summary, nullptr);
  EXPECT_EQ(summary.used, 5);
  // The error must drop below 15% of its starting value, about 9 mm from 6.2 cm.
  EXPECT_LT((filter.position() - truth).norm(), 0.15 * before);
}

}  // namespace
}  // namespace odometry
