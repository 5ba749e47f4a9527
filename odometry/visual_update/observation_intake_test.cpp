#include "odometry/visual_update/observation_intake.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "odometry/visual_update/visual_update_test_helpers.h"
#include "tracker/camera/frame_visualization.h"
#include "util/filter_pose.h"

namespace odometry {
namespace {

using test::RigFrames;
using test::TrueTrail;
using tracker::Feature;
using tracker::TrackStatus;

// Pixel of world point X in a camera of a trail entry.
Eigen::Vector2d pixelOf(const TrueTrail &trail, const Eigen::Vector3d &X, int entry, int camera) {
  const Eigen::Vector3d y = (trail.worldToCamera(entry, camera) * X.homogeneous()).head<3>();
  Eigen::Vector2d pixel;
  EXPECT_TRUE(trail.camera(camera).rayToPixel(y, pixel));
  return pixel;
}

Feature::Point point(const Eigen::Vector2d &p) {
  return {static_cast<float>(p.x()), static_cast<float>(p.y())};
}

// The stereo features of the scene points as the newest trail entry shows them.
std::vector<Feature> stereoFeatures(const TrueTrail &trail, const std::vector<Eigen::Vector3d> &X) {
  std::vector<Feature> features;
  for (std::size_t id = 0; id < X.size(); ++id) {
    Feature f;
    f.id = static_cast<int>(id);
    f.cameras = {{0, 1}};
    f.status = {{TrackStatus::TRACKED, TrackStatus::TRACKED}};
    f.points = {{point(pixelOf(trail, X[id], 0, 0)), point(pixelOf(trail, X[id], 0, 1))}};
    features.push_back(f);
  }
  return features;
}

double distanceFromFirstCamera(const TrueTrail &trail, const Eigen::Vector3d &X) {
  return (trail.worldToCamera(0, 0) * X.homogeneous()).head<3>().norm();
}

TEST(ObservationIntake, StereoFeaturesOfTheRenderedSceneGetTheirDepth) {
  const TrueTrail trail;
  const RigFrames frames(trail.rig(), trail.parameters, true);
  const std::vector<Eigen::Vector3d> X = trail.scenePoints(40, 11);
  ASSERT_GE(X.size(), 30u);
  std::vector<Feature> features = stereoFeatures(trail, X);
  // A feature whose second observation is only "flow" is kept as a mono one.
  features[3].status[1] = TrackStatus::FLOW;

  TrackWindow window(trail.parameters);
  window.addFrame(0, 0.0);
  float focalLength = 0.0f;
  std::vector<uint64_t> accepted = {99};
  FrameVisualization visualization;
  addObservations(window, features, focalLength, accepted, frames.frames(), trail.parameters,
                  &visualization);

  EXPECT_EQ(focalLength, static_cast<float>(trail.camera(0).getFocalLength()));
  ASSERT_EQ(accepted.size(), features.size());
  for (std::size_t k = 0; k < accepted.size(); ++k) EXPECT_EQ(accepted[k], k);
  EXPECT_EQ(visualization.trackTrails.size(), features.size());
  for (std::size_t id = 0; id < X.size(); ++id) {
    SCOPED_TRACE(id);
    const TrackObservation &o = *window.find(0, static_cast<int32_t>(id));
    const Eigen::Vector3d inCamera = (trail.worldToCamera(0, 0) * X[id].homogeneous()).head<3>();
    EXPECT_LT((o.views[0].normalized - inCamera.head<2>() / inCamera.z()).norm(), 1e-6);
    if (id == 3) {
      EXPECT_EQ(o.stereoCameraIndex, -1);
      EXPECT_FALSE(o.hasStereoDepth);
      EXPECT_EQ(features[id].depth, -1.0f);
      continue;
    }
    ASSERT_TRUE(o.hasStereoDepth);
    EXPECT_EQ(o.stereoCameraIndex, 1);
    // The pixels are rounded to floats: a few micrometres per metre.
    const Eigen::Vector3d I = o.inverseDepthPoint;
    const Eigen::Vector3d P(I.x() / I.z(), I.y() / I.z(), 1.0 / I.z());
    EXPECT_LT((P - inCamera).norm(), 1e-4 * inCamera.squaredNorm());
    EXPECT_NEAR(features[id].depth, inCamera.norm(), 1e-4 * inCamera.squaredNorm());
    EXPECT_TRUE(o.inverseDepthCovariance.isApprox(
        o.inverseDepthJacobian * o.inverseDepthJacobian.transpose(), 1e-12));
  }
}

TEST(ObservationIntake, DepthLimitTurnsFarStereoFeaturesIntoMonoOnes) {
  const TrueTrail trail;
  Parameters parameters = trail.parameters;
  const std::vector<Eigen::Vector3d> X = trail.scenePoints(40, 12);
  std::vector<double> depths;
  for (const Eigen::Vector3d &x : X) depths.push_back(distanceFromFirstCamera(trail, x));
  std::vector<double> sorted = depths;
  std::sort(sorted.begin(), sorted.end());
  parameters.odometry.limitStereoDepth = true;
  parameters.odometry.stereoMaxDepth = static_cast<float>(sorted[sorted.size() / 2]);
  const RigFrames frames(trail.rig(), parameters, true);
  std::vector<Feature> features = stereoFeatures(trail, X);
  // A depth the tracker already set counts, even when the stereo point is
  // near: this feature becomes mono although it triangulates.
  const std::size_t preset = std::min_element(depths.begin(), depths.end()) - depths.begin();
  features[preset].depth = 1000.0f;

  TrackWindow window(parameters);
  window.addFrame(0, 0.0);
  float focalLength = 0.0f;
  std::vector<uint64_t> accepted;
  addObservations(window, features, focalLength, accepted, frames.frames(), parameters, nullptr);
  ASSERT_EQ(accepted.size(), X.size());
  int far = 0;
  for (std::size_t id = 0; id < X.size(); ++id) {
    SCOPED_TRACE(id);
    const TrackObservation &o = *window.find(0, static_cast<int32_t>(id));
    const bool beyond = id == preset || depths[id] > parameters.odometry.stereoMaxDepth + 1e-3;
    if (!beyond && depths[id] > parameters.odometry.stereoMaxDepth - 1e-3) continue;
    if (beyond) {
      ++far;
      EXPECT_EQ(features[id].cameras[1], -1);
      EXPECT_EQ(features[id].status[1], TrackStatus::NONE);
      EXPECT_EQ(features[id].depth, -1.0f);
      EXPECT_EQ(o.stereoCameraIndex, -1);
      EXPECT_FALSE(o.hasStereoDepth);
      EXPECT_GT(o.inverseDepthPoint.z(), 0.0);  // the point stays in the observation
    } else {
      EXPECT_EQ(features[id].cameras[1], 1);
      EXPECT_TRUE(o.hasStereoDepth);
      EXPECT_GT(features[id].depth, 0.0f);
    }
  }
  EXPECT_GE(far, static_cast<int>(X.size()) / 2 - 1);
}

// `depthErrorScale` stretches a stereo point's uncertainty along its viewing
// ray only (a uniform scale of the covariance would change nothing the
// fusion computes); `stereoAsDepthObservation` keeps one primary-camera
// observation that still carries the stereo point.
TEST(ObservationIntake, StereoDepthSettings) {
  const TrueTrail trail;
  const std::vector<Eigen::Vector3d> X = trail.scenePoints(10, 13);
  // The Euclidean covariance of an observation's stereo point, split into
  // its variance along the primary ray and the part across it.
  auto split = [](const TrackObservation &o, double &along, Eigen::Matrix3d &across) {
    Eigen::Matrix3d G;
    util::inverseDepthProjection(o.inverseDepthPoint, G);
    const Eigen::Matrix3d Sigma = G * o.inverseDepthCovariance * G.transpose();
    const Eigen::Vector2d &x = o.views[0].normalized;
    const Eigen::Vector3d u = Eigen::Vector3d(x.x(), x.y(), 1.0).normalized();
    const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - u * u.transpose();
    along = u.dot(Sigma * u);
    across = P * Sigma * P;
  };
  auto intake = [&](const Parameters &parameters, TrackWindow &window) {
    const RigFrames frames(trail.rig(), parameters, true);
    std::vector<Feature> features = stereoFeatures(trail, X);
    window.addFrame(0, 0.0);
    float focalLength = 0.0f;
    std::vector<uint64_t> accepted;
    addObservations(window, features, focalLength, accepted, frames.frames(), parameters, nullptr);
    ASSERT_EQ(accepted.size(), X.size());
  };
  TrackWindow reference(trail.parameters);
  intake(trail.parameters, reference);
  for (double scale : {0.1, 0.5, 2.0, 10.0}) {
    SCOPED_TRACE(scale);
    Parameters parameters = trail.parameters;
    parameters.odometry.depthErrorScale = static_cast<float>(scale);
    TrackWindow window(parameters);
    intake(parameters, window);
    for (std::size_t id = 0; id < X.size(); ++id) {
      const TrackObservation &o = *window.find(0, static_cast<int32_t>(id));
      const TrackObservation &r = *reference.find(0, static_cast<int32_t>(id));
      EXPECT_EQ(o.inverseDepthPoint, r.inverseDepthPoint);
      double along = 0.0, alongBefore = 0.0;
      Eigen::Matrix3d across, acrossBefore;
      split(o, along, across);
      split(r, alongBefore, acrossBefore);
      EXPECT_NEAR(along / alongBefore, scale * scale, 1e-5 * scale * scale);
      EXPECT_LT((across - acrossBefore).norm(), 1e-6 * acrossBefore.norm());
    }
  }
  Parameters parameters = trail.parameters;
  parameters.odometry.stereoAsDepthObservation = true;
  TrackWindow window(parameters);
  intake(parameters, window);
  for (std::size_t id = 0; id < X.size(); ++id) {
    const TrackObservation &o = *window.find(0, static_cast<int32_t>(id));
    EXPECT_EQ(o.stereoCameraIndex, -1);
    EXPECT_TRUE(o.hasStereoDepth);
    const Eigen::Vector3d inCamera = (trail.worldToCamera(0, 0) * X[id].homogeneous()).head<3>();
    Eigen::Matrix3d unused;
    EXPECT_LT((util::inverseDepthProjection(o.inverseDepthPoint, unused) - inCamera).norm(),
              1e-3 * inCamera.norm());
  }
}

TEST(ObservationIntake, NoFeaturesLeavesOnlyTheFocalLengthAndPrunes) {
  const TrueTrail trail;
  const RigFrames frames(trail.rig(), trail.parameters, true);
  TrackWindow window(trail.parameters);
  window.addFrame(0, 0.0);
  window.frame(0).observations[5] = TrackObservation();
  window.addFrame(1, 0.1);
  std::vector<Feature> none;
  float focalLength = -1.0f;
  std::vector<uint64_t> accepted = {1, 2};
  addObservations(window, none, focalLength, accepted, frames.frames(), trail.parameters, nullptr);
  EXPECT_GT(focalLength, 0.0f);
  EXPECT_TRUE(accepted.empty());
  EXPECT_TRUE(window.frame(1).observations.empty());
  std::vector<tracker::Frame *> noFrames;
  EXPECT_THROW(
      addObservations(window, none, focalLength, accepted, noFrames, trail.parameters, nullptr),
      std::out_of_range);
}

// A rolling-shutter camera: each view is seen at its row's readout time. The
// velocity of entry 0 is the backward difference to entry 1; one frame later
// the same observation (then entry 1) gets the central difference over its
// neighbours, and its coordinates are corrected again with it.
TEST(ObservationIntake, RollingShutterVelocitiesBackwardThenCentral) {
  const TrueTrail trail;
  const double readout = 0.02;
  const RigFrames frames(trail.rig(), trail.parameters, true, readout);
  const double height = frames.frames()[0]->getCameraHeight();
  const std::vector<Eigen::Vector3d> X = trail.scenePoints(1, 13);
  ASSERT_EQ(X.size(), 1u);
  const double dt = 1.0 / 30.0;
  // Track 7 moves with acceleration in the image, so the backward and the
  // central differences differ. Track 8 is a static point that the second
  // camera sees only in the last frame.
  auto movingPixel = [](int k) {
    return Eigen::Vector2d(300.0 + 20.0 * k + 15.0 * k * k, 150.0 + 10.0 * k * k);
  };
  auto featuresAt = [&](int k) {
    Feature moving;
    moving.id = 7;
    moving.cameras = {{0, -1}};
    moving.status = {{TrackStatus::TRACKED, TrackStatus::NONE}};
    moving.points[0] = point(movingPixel(k));
    Feature still;
    still.id = 8;
    still.cameras = {{0, k == 2 ? 1 : -1}};
    still.status = {{TrackStatus::TRACKED, k == 2 ? TrackStatus::TRACKED : TrackStatus::NONE}};
    still.points = {{point(pixelOf(trail, X[0], 0, 0)), point(pixelOf(trail, X[0], 0, 1))}};
    return std::vector<Feature>{moving, still};
  };

  TrackWindow window(trail.parameters);
  window.addFrame(0, 0.0);
  std::vector<TrackObservation> firstSeen;  // track 7 right after each intake
  for (int k = 0; k < 3; ++k) {
    if (k > 0) window.addFrame(k, k * dt);
    std::vector<Feature> features = featuresAt(k);
    float focalLength = 0.0f;
    std::vector<uint64_t> accepted;
    addObservations(window, features, focalLength, accepted, frames.frames(), trail.parameters,
                    nullptr);
    ASSERT_EQ(accepted.size(), 2u);
    firstSeen.push_back(*window.find(0, 7));
  }
  const auto raw = [&](int k) { return firstSeen[k].views[0].rawNormalized; };
  const auto fraction = [&](int k) { return movingPixel(k).y() / height; };
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(firstSeen[k].views[0].shutterFraction, fraction(k));
  auto expectCorrected = [&](const TrackObservation &o, const Eigen::Vector2d &velocity) {
    EXPECT_LT((o.views[0].velocity - velocity).norm(), 1e-12 * velocity.norm());
    const Eigen::Vector2d corrected =
        o.views[0].rawNormalized - (o.views[0].shutterFraction - 0.5) * readout * velocity;
    EXPECT_LT((o.views[0].normalized - corrected).norm(), 1e-15);
  };
  // Right after frame 1: backward difference, in both entries.
  const Eigen::Vector2d backward1 =
      (raw(1) - raw(0)) / (dt + (fraction(1) - fraction(0)) * readout);
  expectCorrected(firstSeen[1], backward1);
  // After frame 2: entry 0 backward, entry 1 (frame 1) central.
  const Eigen::Vector2d backward2 =
      (raw(2) - raw(1)) / (dt + (fraction(2) - fraction(1)) * readout);
  const Eigen::Vector2d central =
      (raw(2) - raw(0)) / (2 * dt + (fraction(2) - fraction(0)) * readout);
  ASSERT_GT((central - backward1).norm(), 0.1 * central.norm());
  expectCorrected(*window.find(0, 7), backward2);
  expectCorrected(*window.find(1, 7), central);
  // The second camera's view of track 8 is new in entry 0: it has no
  // velocity and keeps its coordinates (no velocity from the unobserved
  // placeholder of the older entry).
  const TrackObservation &still = *window.find(0, 8);
  EXPECT_EQ(still.stereoCameraIndex, 1);
  EXPECT_EQ(still.views[1].velocity, Eigen::Vector2d::Zero());
  EXPECT_EQ(still.views[1].normalized, still.views[1].rawNormalized);
  EXPECT_TRUE(still.hasStereoDepth);
}

}  // namespace
}  // namespace odometry
