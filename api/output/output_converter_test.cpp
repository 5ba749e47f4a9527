/*
 * Tests the output converter end to end: each test builds a Fixture, feeds it odometry outputs
 * made by outputAt, and reads the records the CollectingProcessor received. The checks cover the
 * frame change of the pose, the trail, velocity and acceleration, and the travelled distance. They
 * also cover feature points and camera poses, the global pose and its copies, the recorder and
 * pool release, more outputs than the pool holds, dropped outputs that are not finite, and a fatal
 * status label.
 */
#include "api/output/output_converter.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/output/output_test_helpers.h"
#include "api/values/conversions.h"
#include "odometry/pipeline/enu_vio_output.h"
#include "odometry/pipeline/output.h"
#include "parameters/parameters.h"
#include "util/gnss_converter.h"

namespace api {
namespace {

// The converter holds references to parameters, gnss and processor, so they are declared before it
// and destroyed after it. The camera source captures this, so a test can set matrices and cameras
// before a convert and that convert sees them.
struct Fixture {
  odometry::Parameters parameters;
  std::unique_ptr<util::GnssConverter> gnss = util::GnssConverter::create();
  CollectingProcessor processor;
  MatrixList matrices;
  CameraList cameras;
  std::unique_ptr<OutputConverter> converter;

  explicit Fixture(const Eigen::Matrix4d &imuToOutput = Eigen::Matrix4d::Identity()) {
    parameters.imuToOutput = imuToOutput;
    converter = OutputConverter::create(
        parameters, *gnss,
        [this](MatrixList &m, CameraList &c) {
          m = matrices;
          c = cameras;
        },
        processor);
  }

  // Returns the processor's latest record, which belongs to this output only when the output was
  // delivered.
  std::shared_ptr<const OutputRecord> convert(const odometry::Output &o) {
    converter->convert(o);
    return processor.last();
  }
};

// Orientation is given w first; the default (1, 0, 0, 0) is the identity.
odometry::Output outputAt(double time, const Eigen::Vector3d &p,
                          const Eigen::Vector4d &q = Eigen::Vector4d(1, 0, 0, 0)) {
  odometry::Output o;
  o.time = time;
  o.setPosition(p);
  o.setOrientation(q);
  return o;
}

Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return m;
}

void expectVector(const orvandel::Vector3d &v, double x, double y, double z) {
  EXPECT_NEAR(v.x, x, 1e-12);
  EXPECT_NEAR(v.y, y, 1e-12);
  EXPECT_NEAR(v.z, z, 1e-12);
}

// With an identity output frame only the orientation changes: (w, x, y, z) = (0.5, 0.5, 0.5, 0.5)
// becomes its conjugate, x = -0.5 and w = 0.5. Velocity, acceleration and angular velocity pass
// through unchanged.
TEST(OutputConverterTest, IdentityOutputFrameConjugatesTheOrientation) {
  Fixture f;
  odometry::Output o = outputAt(1.0, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0.5, 0.5, 0.5, 0.5));
  o.setVelocity(Eigen::Vector3d(1, 0, 0));
  o.angularVelocity[2] = 1.0f;
  o.acceleration[0] = 2.0f;
  o.tag = 9;
  o.statusLabel = 3;
  const auto r = f.convert(o);
  EXPECT_EQ(r->pose.orientation.x, -0.5);
  EXPECT_EQ(r->pose.orientation.w, 0.5);
  expectVector(r->pose.position, 1, 2, 3);
  expectVector(r->velocity, 1, 0, 0);
  expectVector(r->acceleration, 2, 0, 0);
  expectVector(r->angularVelocity, 0, 0, 1);
  EXPECT_EQ(r->tag, 9);
  EXPECT_EQ(r->status, orvandel::TrackingStatus::LOST_TRACKING);
}

TEST(OutputConverterTest, LeverArmCases) {
  struct Case {
    const char *name;
    Eigen::Matrix4d imuToOutput;
    orvandel::Vector3d position, velocity, acceleration;
  };
  // With ω = (0, 0, 1) and the output point at r = (-1, 0, 0), velocity gains ω × r = (0, -1, 0)
  // and acceleration gains ω × (ω × r) = (1, 0, 0). That gives (1, -1, 0) and (3, 0, 0).
  const Case cases[] = {
      {"translation 1 m", translation(1, 0, 0), {-1, 0, 0}, {1, -1, 0}, {3, 0, 0}},
      {"translation below a micrometre",
       translation(1e-7, 0, 0),
       {-1e-7, 0, 0},
       {1, 0, 0},
       {2, 0, 0}},
  };
  // The sub-micrometre case expects the position to move by -1e-7, while velocity and acceleration
  // stay as in the IMU within 1e-12, even though ω × r would be -1e-7 in y.
  for (const Case &c : cases) {
    Fixture f(c.imuToOutput);
    odometry::Output o = outputAt(1.0, Eigen::Vector3d::Zero());
    o.setVelocity(Eigen::Vector3d(1, 0, 0));
    o.angularVelocity[2] = 1.0f;
    o.acceleration[0] = 2.0f;
    const auto r = f.convert(o);
    SCOPED_TRACE(c.name);
    expectVector(r->pose.position, c.position.x, c.position.y, c.position.z);
    expectVector(r->velocity, c.velocity.x, c.velocity.y, c.velocity.z);
    expectVector(r->acceleration, c.acceleration.x, c.acceleration.y, c.acceleration.z);
  }
}

TEST(OutputConverterTest, OutputPoseIsTheImuPoseTimesOutputToImu) {
  // A rotated and shifted output frame; the public pose matrix must equal
  // IMU-to-world times output-to-IMU, for the current pose and the trail.
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
  imuToOutput.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  imuToOutput.block<3, 1>(0, 3) = Eigen::Vector3d(0.1, -0.2, 0.05);
  Fixture f(imuToOutput);
  const Eigen::Quaterniond worldToImu(
      Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0, 1, 1).normalized()));
  // q is packed w first from worldToImu.
  const Eigen::Vector4d q(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z());
  odometry::Output o = outputAt(4.0, Eigen::Vector3d(5, 6, 7), q);
  o.setPoseTrail(std::make_shared<std::vector<odometry::Output::PoseTrailPose>>());
  o.setPoseTrailPose(0, 3.5, Eigen::Vector3d(4, 5, 6), q);
  const auto r = f.convert(o);

  Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
  // The IMU-to-world rotation is the transpose of the world-to-IMU one; the trail pose reuses the
  // same rotation with its own position and time.
  imuToWorld.topLeftCorner<3, 3>() = worldToImu.toRotationMatrix().transpose();
  imuToWorld.block<3, 1>(0, 3) = Eigen::Vector3d(5, 6, 7);
  const Eigen::Matrix4d expected = imuToWorld * imuToOutput.inverse();
  EXPECT_TRUE(matrix4FromArray(r->pose.asMatrix()).isApprox(expected, 1e-12));
  ASSERT_EQ(r->poseTrail.size(), 1u);
  EXPECT_EQ(r->poseTrail[0].time, 3.5);
  imuToWorld.block<3, 1>(0, 3) = Eigen::Vector3d(4, 5, 6);
  EXPECT_TRUE(matrix4FromArray(r->poseTrail[0].asMatrix())
                  .isApprox(imuToWorld * imuToOutput.inverse(), 1e-12));
}

// A sample counts only when more than 0.5 s have passed since the last counted one, and the
// distance is measured from that counted position.
TEST(OutputConverterTest, TravelledDistance) {
  Fixture f;
  f.convert(outputAt(10.0, Eigen::Vector3d(0, 0, 0)));
  f.convert(outputAt(10.3, Eigen::Vector3d(1, 0, 0)));  // within half a second: nothing
  EXPECT_EQ(f.converter->travelledDistance().total, 0.0);
  // 0.6 s after 10.0, measured from (0, 0, 0) rather than from the skipped (1, 0, 0): √3 in total
  // and √2 horizontally, from x and y.
  f.convert(outputAt(10.6, Eigen::Vector3d(1, 1, 1)));
  EXPECT_NEAR(f.converter->travelledDistance().total, std::sqrt(3.0), 1e-15);
  EXPECT_NEAR(f.converter->travelledDistance().horizontalTotal, std::sqrt(2.0), 1e-15);
  f.convert(outputAt(11.1, Eigen::Vector3d(5, 5, 5)));  // exactly 0.5 s later: nothing
  EXPECT_NEAR(f.converter->travelledDistance().total, std::sqrt(3.0), 1e-15);
}

// Starts from the origin: (3, 4, 12) gives 13 in total and 5 horizontally.
TEST(OutputConverterTest, FirstUpdateCountsFromTheOrigin) {
  TravelledDistance d;
  d.update(1.0, Eigen::Vector3d(3, 4, 12));
  EXPECT_EQ(d.total, 13.0);
  EXPECT_EQ(d.horizontalTotal, 5.0);
}

TEST(OutputConverterTest, PointsCamerasAndCameraPoses) {
  Fixture f;
  f.cameras = {std::shared_ptr<const orvandel::Camera>(
      orvandel::Camera::buildPinhole({{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}}, 640, 480))};
  f.matrices = {matrix4ToArray(translation(0.1, 0, 0))};
  odometry::Output o = outputAt(1.0, Eigen::Vector3d(1, 2, 3));
  // A point with id 7 and status 2, the second field.
  o.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(
      std::vector<odometry::PointFeature>{{7, 2, 1.0f, 2.0f, Eigen::Vector3d(4, 5, 6)}});
  const auto r = f.convert(o);
  ASSERT_EQ(r->featurePoints.size(), 1u);
  EXPECT_EQ(r->featurePoints[0].id, 7);
  EXPECT_EQ(r->featurePoints[0].status, 2);
  expectVector(r->featurePoints[0].position, 4, 5, 6);
  const orvandel::CameraPose pose = r->getCameraPose(0);
  // Identity orientation plus the camera's 0.1 m x offset moves x from 1 to 1.1; with one camera,
  // indices -1 and 1 throw.
  expectVector(pose.pose.position, 1.1, 2, 3);
  EXPECT_EQ(pose.camera, f.cameras[0]);
  EXPECT_THROW(r->getCameraPose(-1), std::out_of_range);
  EXPECT_THROW(r->getCameraPose(1), std::out_of_range);
}

TEST(OutputConverterTest, GlobalPoseKeepsItsOwnCopies) {
  Fixture f;
  f.gnss->toEnu({60.0, 24.0, 10.0}, 1.0, -1.0);  // the origin
  f.cameras = {std::shared_ptr<const orvandel::Camera>(
      orvandel::Camera::buildPinhole({{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}}, 640, 480))};
  f.matrices = {matrix4ToArray(Eigen::Matrix4d::Identity())};
  odometry::Output o = outputAt(1.0, Eigen::Vector3d(1, 2, 3));
  o.globalPose = std::make_shared<odometry::EnuVioOutput>();
  o.globalPose->position = Eigen::Vector3d(100, 200, 5);
  o.globalPose->orientation = Eigen::Vector4d(1, 0, 0, 0);
  o.globalPose->velocity = Eigen::Vector3d(1, 2, 3);
  std::shared_ptr<const orvandel::GnssVioOutput> global = f.convert(o)->globalPose;
  ASSERT_TRUE(global);
  // 200 m north divided by the metres per degree of latitude; the altitude is the origin's 10 plus
  // 5 up.
  EXPECT_NEAR(global->coordinates.latitude, 60.0 + 200 / 111132.95277777778, 1e-12);
  EXPECT_NEAR(global->coordinates.altitude, 15.0, 1e-12);
  expectVector(global->velocity, 1, 2, 3);
  // Relative to its own coordinates the camera sits at the ENU origin; seen from the GNSS origin
  // it is back at (100, 200, 5).
  expectVector(global->getEnuCameraPose(0, global->coordinates).pose.position, 0, 0, 0);
  const orvandel::CameraPose fromOrigin = global->getEnuCameraPose(0, {60.0, 24.0, 10.0});
  // Through degrees and back: metres to a micrometre.
  EXPECT_NEAR(fromOrigin.pose.position.x, 100, 1e-6);
  EXPECT_NEAR(fromOrigin.pose.position.y, 200, 1e-6);
  EXPECT_NEAR(fromOrigin.pose.position.z, 5, 1e-9);
  EXPECT_EQ(fromOrigin.pose.time, 1.0);
  EXPECT_THROW(global->getEnuCameraPose(1, {60.0, 24.0, 10.0}), std::out_of_range);

  // The host keeps only the global pose; the output records are reused by
  // later outputs without one, which carry no global pose.
  f.processor.outputs.clear();
  f.cameras.clear();
  for (int i = 0; i < 10; ++i) {
    const auto r = f.convert(outputAt(2.0 + i, Eigen::Vector3d::Zero()));
    EXPECT_FALSE(r->globalPose);
    f.processor.outputs.clear();
  }
  // Ten reused records later, the kept global pose still holds time 1.0 and its camera, although
  // cameras was cleared.
  EXPECT_EQ(global->getEnuCameraPose(0, {60.0, 24.0, 10.0}).pose.time, 1.0);
}

TEST(OutputConverterTest, RecorderAndReleasedPool) {
  Fixture f;
  std::vector<int> recorded;
  f.converter->setRecorder([&](const std::shared_ptr<const orvandel::VioOutput> &output) {
    recorded.push_back(output->tag);
  });
  odometry::Output o = outputAt(1.0, Eigen::Vector3d::Zero());
  o.tag = 4;
  f.converter->convert(o);
  // A null recorder clears it, so the second output is delivered but not recorded.
  f.converter->setRecorder(nullptr);
  f.converter->convert(o);
  EXPECT_EQ(recorded, std::vector<int>{4});
  EXPECT_EQ(f.processor.outputs.size(), 2u);
  const auto kept = f.processor.last();
  // After the release the third output is not delivered, yet a record handed out earlier stays
  // readable.
  f.converter->releasePool();
  f.converter->convert(o);
  EXPECT_EQ(f.processor.outputs.size(), 2u);
  EXPECT_EQ(kept->tag, 4);  // outputs already handed out stay valid
}

TEST(OutputConverterTest, AHostMayKeepMoreOutputsThanThePoolHolds) {
  Fixture f;
  // 250 outputs, all kept by the collecting processor; the distinct tags and positions show that
  // no kept record was refilled by a later output.
  for (int i = 0; i < 250; ++i) {
    odometry::Output o = outputAt(i, Eigen::Vector3d(i, 0, 0));
    o.tag = i;
    f.converter->convert(o);
  }
  ASSERT_EQ(f.processor.outputs.size(), 250u);
  for (int i = 0; i < 250; ++i) {
    EXPECT_EQ(f.processor.outputs[i]->tag, i);
    EXPECT_EQ(f.processor.outputs[i]->pose.position.x, i);
  }
}

// A diverged state is never delivered or recorded, whatever the output frame,
// and never stops the process; the next finite output goes through.
TEST(OutputConverterTest, OutputsThatAreNotFiniteAreDropped) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    Eigen::Vector3d velocity;
  };
  const std::vector<Case> cases = {
      {"position", {nan, 0, 0}, {1, 0, 0, 0}, {0, 0, 0}},
      {"orientation", {0, 0, 0}, {nan, nan, nan, nan}, {0, 0, 0}},
      {"velocity", {0, 0, 0}, {1, 0, 0, 0}, {0, inf, 0}},
  };
  // Each case runs with an identity frame and with a 0.1 m translation, which takes the lever-arm
  // path.
  for (const Eigen::Matrix4d &imuToOutput :
       {Eigen::Matrix4d(Eigen::Matrix4d::Identity()), translation(0.1, 0, 0)}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Fixture f(imuToOutput);
      int recorded = 0;
      f.converter->setRecorder(
          [&](const std::shared_ptr<const orvandel::VioOutput> &) { ++recorded; });
      odometry::Output o = outputAt(1.0, c.position, c.orientation);
      o.setVelocity(c.velocity);
      testing::internal::CaptureStderr();
      // Two outputs that are not finite are converted while stderr is captured.
      f.converter->convert(o);
      f.converter->convert(o);
      const std::string warnings = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(f.processor.outputs.empty());
      EXPECT_EQ(recorded, 0);
      // One warning, for the first.
      EXPECT_EQ(warnings.find("Orvandel WARN: An output with a position"), 0u);
      EXPECT_EQ(warnings.find("Orvandel WARN", 1), std::string::npos);
      // A finite output then goes through and is recorded, and the distance stays finite because
      // the dropped outputs never reached it.
      f.converter->convert(outputAt(2.0, Eigen::Vector3d(1, 2, 3)));
      ASSERT_EQ(f.processor.outputs.size(), 1u);
      EXPECT_EQ(recorded, 1);
      EXPECT_TRUE(std::isfinite(f.converter->travelledDistance().total));
    }
  }
}

TEST(OutputConverterTest, InvalidStatusLabelIsFatal) {
  Fixture f;
  odometry::Output o = outputAt(1.0, Eigen::Vector3d::Zero());
  o.statusLabel = 4;
  // EXPECT_DEATH runs the convert in a child process, which must die with "invalid label" because
  // 4 is not a label the status conversion accepts.
  EXPECT_DEATH(f.converter->convert(o), "invalid label");
}

}  // namespace
}  // namespace api
