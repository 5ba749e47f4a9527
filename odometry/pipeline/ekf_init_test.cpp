/*
 * Tests for the stereo start-up, in two settings. The first is a still synthetic rig
 * (StartUpSequence) that hand-fills window entry 0 and the tracker features each frame. The second
 * is a rendered moving sequence run through the real tracker. The still-rig cases check the point
 * and match thresholds, the first-camera rule, giving up on a rig without overlapping cameras, the
 * creation rules and the copying of the pose-finding settings. The rendered case checks that every
 * pose pushed into the filter reproduces the true camera motion since the reference frame. Each
 * frame follows one order: predict the filter, fill entry 0, call `initialize`, then add a window
 * frame and shift the trail to match.
 */
#include "odometry/pipeline/ekf_init.h"

#include <gtest/gtest.h>

#include <random>

#include "odometry/pipeline/side_input_test_helpers.h"
#include "odometry/visual_update/debug_api.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/stereo_triangulation.h"
#include "tracker/features/rig_sequence_test_helpers.h"
#include "tracker/features/tracker.h"
#include "tracker/features/tracker_output.h"

namespace odometry {
namespace {

// Fixed points 2 to 10 m in front of the first camera, in its frame.
std::vector<Eigen::Vector3d> pointsAhead(int count) {
  // A fixed seed gives every case and every run the same 60 points.
  std::mt19937 random(11);
  std::uniform_real_distribution<double> lateral(-0.6, 0.6), depth(2.0, 10.0);
  std::vector<Eigen::Vector3d> points;
  for (int k = 0; k < count; ++k) {
    const double z = depth(random);
    // Scaling the lateral offsets by the depth keeps each point within a fixed angle of the
    // optical axis. For example, z = 5 gives x within ±3 m and y within ±2.1 m.
    points.emplace_back(lateral(random) * z, 0.7 * lateral(random) * z, z);
  }
  return points;
}

// A rig that stands still: every frame, window entry 0 sees the first `count`
// of the points, with their stereo points, in camera `camera`.
class StartUpSequence {
 public:
  explicit StartUpSequence(const Parameters &parameters, bool stereo = true)
      : parameters(parameters),
        rig(stereo ? testing_support::makeStereoRig() : testing_support::makeMonoRig()),
        frames(rig, parameters),
        filter(EKF::create(parameters)),
        window(parameters),
        points(pointsAhead(60)),
        init(EkfInit::create(parameters)) {
    // Window entry 0 has to exist before the first `frame` call fills it.
    window.addFrame(0, 0.0);
    // The rig stands still, so the filter sees zero rotation rate and one constant accelerometer
    // reading. That reading also sets the initial tilt.
    filter->initializeOrientation(Eigen::Vector3d(0.3, -0.2, 9.8));
    filter->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.3, -0.2, 9.8));
  }

  bool frame(int count, int camera = 0) {
    // Frames are 50 ms apart, so frame 3 is at t = 0.15 s.
    const double t = 0.05 * frameNumber;
    filter->predict(t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.3, -0.2, 9.8));
    window.frame(0).frameId = frameNumber;
    window.frame(0).time = t;
    window.frame(0).observations.clear();
    output.features.clear();
    const tracker::Camera &model = *rig.cameras[0].camera;
    for (int id = 0; id < count; ++id) {
      const Eigen::Vector3d &p = points[static_cast<std::size_t>(id)];
      TrackObservation observation;
      observation.cameraIndex = camera;
      Eigen::Vector2d pixel;
      // The pixel comes from projecting the point exactly, so the pose solver gets noise-free
      // matches.
      model.rayToPixel(p, pixel);
      observation.views[0].pixel = pixel;
      // The depth point uses the (x/z, y/z, 1/z) form. A point at z = 4 stores 0.25 as its last
      // component.
      observation.inverseDepthPoint = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
      window.frame(0).observations[id] = observation;
      tracker::Feature feature;
      feature.id = id;
      // Only the first slot names a camera, so the feature counts as seen by `camera` alone.
      feature.cameras = {{camera, -1}};
      output.features.push_back(feature);
    }
    // `takeReference` records this number as the reference frame, and `solvePose` later looks it
    // up in the window.
    frames.frameSet->frameNumber = frameNumber;
    const bool result =
        init->initialize(*filter, window, model, output, frames.frames, *frames.frameSet);
    // Shifting the trail together with the window keeps entry k tied to trail pose k - 1.
    // `solvePose` relies on that pairing when it constrains the reference pose.
    filter->shiftTrail(window.addFrame(frameNumber, t) - 1);
    ++frameNumber;
    return result;
  }

  const Parameters &parameters;
  testing_support::CameraRig rig;
  test::BlankRigFrames frames;
  std::unique_ptr<EKF> filter;
  TrackWindow window;
  std::vector<Eigen::Vector3d> points;
  std::unique_ptr<EkfInit> init;
  tracker::TrackerOutput output;
  int frameNumber = 0;
};

// Per frame: how many reference points the first camera sees with stereo
// depth, and what `initialize` answers.
TEST(EkfInit, PointAndMatchThresholds) {
  // `visible` is the number of points seen in each frame, and `results` is what `initialize` must
  // return for each frame.
  struct Case {
    const char *name;
    int trailLength;
    std::vector<int> visible;
    std::vector<bool> results;
    bool initialized;
  };
  // The trail length fixes the required successes: length 4 needs 2 poses, and length 20 needs 10.
  // In the last case, 9 matches are below the default `ekfInitMinInliers`, so the solve fails
  // without dropping the reference; the next two frames of 10 matches succeed.
  const Case cases[] = {
      {"19 stereo points take no reference, 20 do", 4, {19, 20, 20}, {false, false, true}, false},
      {"half a trail of poses initialises", 4, {20, 20, 20}, {false, true, true}, true},
      {"2 matches drop the reference and the count",
       4,
       {20, 20, 2, 20, 20, 20},
       {false, true, false, false, true, true},
       true},
      {"3 matches keep the reference", 4, {20, 20, 3}, {false, true, false}, false},
      {"fewer matches than ekfInitMinInliers keep the reference",
       4,
       {20, 9, 10, 10},
       {false, false, true, true},
       true},
      {"default trail: the 10th pose initialises",
       20,
       {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20},
       {false, true, true, true, true, true, true, true, true, true, true},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.odometry.cameraTrailLength = c.trailLength;
    // The number of slots is kept at most the trail length minus 2, giving 2 for a trail of 4 and
    // 3 for a trail of 20.
    parameters.odometry.trailLadderSlots = std::min(3, c.trailLength - 2);
    StartUpSequence sequence(parameters);
    for (std::size_t k = 0; k < c.visible.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(sequence.frame(c.visible[k]), c.results[k]);
      // On the second-to-last frame the start-up must not yet be initialised. So in the cases that
      // end initialised, it is the last frame that completes the count.
      if (k + 2 == c.visible.size()) {
        EXPECT_FALSE(sequence.init->isInitialized());
      }
    }
    EXPECT_EQ(sequence.init->isInitialized(), c.initialized);
    // A stereo rig has an overlapping pair, so no case gives up.
    EXPECT_TRUE(sequence.init->measuresStartMotion());
  }
}

TEST(EkfInit, OnlyFirstCameraStereoPointsTakePart) {
  Parameters parameters;
  StartUpSequence sequence(parameters);
  // Points seen by camera 1 fail the first-camera check in `newestStereoPoint`, so no reference is
  // taken on these frames.
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(sequence.frame(30, 1));
  EXPECT_FALSE(sequence.frame(30, 0));  // takes the reference only now
  EXPECT_TRUE(sequence.frame(30, 0));
}

class PoseRecorder : public DebugAPI {
 public:
  // Only the poses are recorded; `addInitPoints` keeps the base behaviour.
  void addInitPose(const Eigen::Matrix4f &cameraToWorld) override {
    poses.push_back(cameraToWorld);
  }
  std::vector<Eigen::Matrix4f> poses;
};

TEST(EkfInit, GivesUpWithoutOverlappingCameras) {
  Parameters parameters;
  // A mono rig has no overlapping frame pair, so the very first call gives up and returns true
  // without solving a pose.
  StartUpSequence sequence(parameters, false);
  PoseRecorder recorder;
  sequence.init->connectDebugAPI(&recorder);
  EXPECT_TRUE(sequence.init->measuresStartMotion());
  EXPECT_TRUE(sequence.frame(30));
  EXPECT_TRUE(sequence.init->isInitialized());
  EXPECT_TRUE(recorder.poses.empty());
  // Nothing measures the start motion now: the start prior is the back end's again.
  EXPECT_FALSE(sequence.init->measuresStartMotion());
}

TEST(EkfInit, CreatedOnlyWithStereoTriangulationAndStereoInput) {
  Parameters parameters;
  parameters.odometry.useStereoTriangulation = false;
  EXPECT_EQ(EkfInit::create(parameters), nullptr);
  parameters.odometry.useStereoTriangulation = true;
  parameters.tracker.useStereo = false;
  // The expected death text is the fatal logger's prefix followed by the message from the
  // constructor.
  EXPECT_DEATH(EkfInit::create(parameters), "Orvandel ERROR: EkfInit requires -useStereo.");
}

TEST(EkfInit, PoseFindingSettingsComeFromTheParameters) {
  Parameters parameters;
  parameters.tracker.ransacSeed = 17;
  parameters.tracker.ransacErrorThreshold = 2e-4;
  parameters.tracker.ransacFailureProbability = 1e-3;
  parameters.tracker.ransacMinInlierRatio = 0.3;
  parameters.tracker.ransacMinIterations = 7;
  parameters.tracker.ransacMaxIterations = 70;
  parameters.tracker.ransacUseMle = false;
  parameters.odometry.findPoseUsePnp = false;
  parameters.odometry.findPoseUse3dAlignment = false;
  // Each field is set away from its default, so a field that is not copied fails its check.
  const util::FindPoseParameters p = findPoseParameters(parameters);
  EXPECT_EQ(p.ransacSeed, 17);
  EXPECT_EQ(p.ransacErrorThreshold, 2e-4);
  EXPECT_EQ(p.ransacFailureProbability, 1e-3);
  EXPECT_EQ(p.ransacMinInlierRatio, 0.3);
  EXPECT_EQ(p.ransacMinIterations, 7);
  EXPECT_EQ(p.ransacMaxIterations, 70);
  EXPECT_FALSE(p.ransacUseMle);
  EXPECT_FALSE(p.findPoseUsePnp);
  EXPECT_FALSE(p.findPoseUse3dAlignment);
}

// Rendered stereo frames of a hand-held motion, tracked by the optical-flow
// tracker; the filter runs on the IMU. Every pose the start-up pushes into the
// filter moves the first camera, relative to the reference frame, as the
// truth does.
TEST(EkfInit, SolvesThePoseOnRenderedStereoFrames) {
  Parameters parameters;
  tracker::test::RigRun run(tracker::test::movingSequence(20));
  const testing_support::SyntheticSequence &sequence = *run.sequence;
  const Eigen::Matrix4d imuToFirst = sequence.rig().cameras[0].imuToCamera;
  // This maps second-camera coordinates into the first camera, via the IMU frame, as the stereo
  // triangulation needs.
  const Eigen::Matrix4d secondToFirst =
      imuToFirst * sequence.rig().cameras[1].imuToCamera.inverse();
  const tracker::Camera &first = *sequence.rig().cameras[0].camera;
  const tracker::Camera &second = *sequence.rig().cameras[1].camera;

  auto filter = EKF::create(parameters);
  TrackWindow window(parameters);
  window.addFrame(0, 0.0);
  const testing_support::ImuSample &start = sequence.imu().front();
  filter->initializeOrientation(start.accelerometer);
  // The filter starts at the true pose, with index -1 meaning the current pose. The checks below
  // only compare relative motion.
  filter->transform(start.truth.position, start.truth.filterQuaternion(), -1);
  auto init = EkfInit::create(parameters);
  PoseRecorder recorder;
  init->connectDebugAPI(&recorder);
  auto tracker = tracker::Tracker::build(parameters);
  const tracker::FeaturePredictor predictor = run.truthPredictor();
  std::size_t imu = 0;
  int referenceFrame = -1, successes = 0;
  for (int i = 0; i < sequence.frameCount(); ++i) {
    const double t = sequence.frameTime(i);
    // This feeds every IMU sample up to the frame time. The 1e-9 margin keeps a sample stamped
    // exactly at the frame time from being lost to rounding.
    for (; imu < sequence.imu().size() && sequence.imu()[imu].time <= t + 1e-9; ++imu) {
      const testing_support::ImuSample &s = sequence.imu()[imu];
      filter->predict(s.time, s.gyroscope, s.accelerometer);
      filter->normalizeOrientation(true);
    }
    tracker::TrackerInput input;
    input.frameSet = run.makeFrameSet(i, parameters);
    input.overlaps = run.overlaps.get();
    input.predictor = &predictor;
    tracker::TrackerOutput output;
    tracker->process(input, output.features);
    window.frame(0).frameId = i;
    window.frame(0).time = t;
    int stereoPoints = 0;
    for (const tracker::Feature &f : output.features) {
      // Only features tracked in the first camera enter the window, mirroring the start-up's
      // first-camera rule.
      if (f.cameras[0] != 0 || !tracker::isTracked(f.status[0])) continue;
      TrackObservation observation;
      observation.cameraIndex = 0;
      observation.views[0].pixel = Eigen::Vector2d(f.points[0].x, f.points[0].y);
      Eigen::Vector3d p;
      // Depth is added only when the second camera also tracked the feature and triangulation
      // succeeds. Other observations go in without a stereo point.
      if (f.cameras[1] == 1 && tracker::isTracked(f.status[1]) &&
          tracker::triangulateStereoPixels(first, second, f.points[0], f.points[1], secondToFirst,
                                           p)) {
        observation.inverseDepthPoint = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z());
        ++stereoPoints;
      }
      window.frame(0).observations[f.id] = observation;
    }
    std::vector<tracker::Frame *> frames;
    input.frameSet->getFramesToTrack(frames);
    // The back end stops asking once start-up is done.
    const bool updated = !init->isInitialized() &&
                         init->initialize(*filter, window, first, output, frames, *input.frameSet);
    // This mirrors kMinReferencePoints: the first frame with 20 first-camera stereo points is
    // where the reference gets taken.
    if (referenceFrame < 0 && stereoPoints >= 20) referenceFrame = i;
    if (updated) {
      ++successes;
      // Relative motion of the first camera since the reference frame.
      const int entry = window.findFrame(referenceFrame);
      // Entry 0 has no trail pose, so the reference must sit at entry 1 or later.
      ASSERT_GT(entry, 0);
      // This is the first camera's motion from the filter's reference trail pose to its current
      // pose. It is the same quantity `solvePose` fed in as a constraint.
      const Eigen::Matrix4d estimated =
          util::cameraToWorldMatrix(filter->posePosition(entry - 1),
                                    filter->poseOrientation(entry - 1), imuToFirst)
              .inverse() *
          util::cameraToWorldMatrix(filter->position(), filter->orientation(), imuToFirst);
      const Eigen::Matrix4d truth = sequence.trajectory()
                                        .at(sequence.frameTime(referenceFrame))
                                        .cameraToWorld(imuToFirst)
                                        .inverse() *
                                    sequence.trajectory().at(t).cameraToWorld(imuToFirst);
      // The tolerances are 1 cm in translation and 0.3 degrees in rotation.
      EXPECT_LT((estimated.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm(), 0.01);
      const Eigen::Matrix3d rotationError =
          estimated.topLeftCorner<3, 3>() * truth.topLeftCorner<3, 3>().transpose();
      EXPECT_LT(Eigen::AngleAxisd(rotationError).angle(), 0.3 * test::kDegree);
    }
    filter->shiftTrail(window.addFrame(i, t) - 1);
  }
  ASSERT_GE(referenceFrame, 0);
  // Exactly half a trail of successes happens because calls stop once that count is reached.
  EXPECT_EQ(successes, parameters.odometry.cameraTrailLength / 2);
  EXPECT_TRUE(init->isInitialized());
  EXPECT_TRUE(init->measuresStartMotion());
  // Each successful solve pushes one debug pose.
  EXPECT_EQ(recorder.poses.size(), static_cast<std::size_t>(successes));
}

}  // namespace
}  // namespace odometry
