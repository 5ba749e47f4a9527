/*
 * Checks the ground-truth loading against the shipped files and a few hand-written ones. The tests
 * cover how closely the fitted trajectory reproduces every recorded row, which sequences have
 * smoothed position jumps, how steady gravity stays in the IMU frame, dead reckoning of simulated
 * IMU samples against the fit, the shape of the IMU-to-camera transform, and the reader's error
 * messages. Small helpers provide rotation vectors, the rotation exponential, quantiles and
 * options that cover a whole sequence.
 */
#include "testing/euroc_groundtruth.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "testing/imu_simulator.h"
#include "testing/temporary_directory.h"

namespace testing_support {
namespace {

// Degrees per radian.
constexpr double kDegrees = 180.0 / M_PI;

Eigen::Vector3d rotationVector(const Eigen::Matrix3d &r) {
  // An angle-axis built from a rotation matrix has its angle in [0, pi], so the vector's norm is
  // the rotation angle used as an error.
  const Eigen::AngleAxisd aa(r);
  return aa.angle() * aa.axis();
}

Eigen::Matrix3d expSo3(const Eigen::Vector3d &v) {
  const double angle = v.norm();
  // Dividing by a zero angle would give NaN; the identity is the exact value at zero.
  if (angle == 0.0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, v / angle).toRotationMatrix();
}

double quantile(std::vector<double> values, double q) {
  // The index is q times the count, truncated and held at the last element. For 10 values, q = 0.5
  // gives index 5 and q = 0.999 gives index 9. The vector is a by-value copy, so nth_element
  // leaves the caller's data untouched.
  const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * values.size()));
  std::nth_element(values.begin(), values.begin() + k, values.end());
  return values[k];
}

EurocTrajectoryOptions wholeSequence(const std::string &name) {
  EurocTrajectoryOptions options;
  options.sequence = name;
  // With no rest, timeWarp is linear and the trajectory runs over the whole recording, so endTime
  // matches the last row's time.
  options.fit.restDuration = 0.0;
  return options;
}

// The fit, seen through the left camera, gives back every recorded row: the
// camera centre within a few millimetres and the rotation within a small
// fraction of a degree, except at the position jumps it smooths.
TEST(EurocGroundTruthTest, FitReproducesEveryRecordedCameraPose) {
  for (const std::string &name : eurocSequenceNames()) {
    SCOPED_TRACE(name);
    const std::vector<EurocPoseRow> rows = readEurocGroundTruth(eurocGroundTruthPath(name));
    ASSERT_GT(rows.size(), 1500u);
    // 20 Hz rows are 0.05 s apart.
    EXPECT_NEAR(rows[1].time - rows[0].time, 0.05, 1e-6);
    const auto trajectory = makeEurocTrajectory(wholeSequence(name));
    EXPECT_NEAR(trajectory->endTime(), rows.back().time, 1e-9);
    std::vector<double> positionErrors, angleErrors;
    for (const EurocPoseRow &row : rows) {
      // Jump times are shifted to the first row's origin, the same origin as row.time, so they
      // compare directly. Rows within 0.6 s of a jump sit on its ramp and are skipped.
      const auto &jumps = trajectory->smoothedJumps();
      const bool nearJump = std::any_of(jumps.begin(), jumps.end(), [&](const PositionJump &j) {
        return std::abs(j.time - row.time) < 0.6;
      });
      if (nearJump) continue;
      const Eigen::Matrix4d cameraToWorld =
          trajectory->at(row.time).cameraToWorld(eurocImuToCamera());
      positionErrors.push_back((cameraToWorld.topRightCorner<3, 1>() - row.cameraPosition).norm());
      // Where fit and row agree, this product is the identity, so its angle is the orientation
      // error in degrees.
      angleErrors.push_back(
          rotationVector(row.worldToCamera * cameraToWorld.topLeftCorner<3, 3>()).norm() *
          kDegrees);
    }
    EXPECT_LT(quantile(positionErrors, 0.5), 0.001);
    // The 99.9% quantile lets a handful of rows exceed the bound.
    EXPECT_LT(quantile(positionErrors, 0.999), 0.005);
    EXPECT_LT(quantile(angleErrors, 0.5), 0.05);
    EXPECT_LT(quantile(angleErrors, 0.99), 0.2);
  }
}

TEST(EurocGroundTruthTest, SmoothsTheRecordedJumps) {
  const auto mh03 = makeEurocTrajectory(wholeSequence("MH_03_medium"));
  const auto mh04 = makeEurocTrajectory(wholeSequence("MH_04_difficult"));
  ASSERT_GE(mh03->smoothedJumps().size(), 4u);
  ASSERT_GE(mh04->smoothedJumps().size(), 1u);
  double largest = 0.0;
  for (const PositionJump &jump : mh04->smoothedJumps())
    largest = std::max(largest, jump.step.norm());
  // The largest step in MH_04_difficult is close to 0.127 m.
  EXPECT_NEAR(largest, 0.127, 0.01);
  for (const auto &jumps : {mh03->smoothedJumps(), mh04->smoothedJumps()}) {
    for (const PositionJump &jump : jumps) EXPECT_LT(jump.step.norm(), 0.15);
  }
  // Smooth flights have none.
  for (const char *name : {"MH_01_easy", "V1_01_easy", "V1_02_medium"}) {
    EXPECT_TRUE(makeEurocTrajectory(wholeSequence(name))->smoothedJumps().empty()) << name;
  }
  // Accelerations stay those of a flying vehicle, jumps included.
  for (const auto *trajectory : {mh03.get(), mh04.get()}) {
    // Sampled every 10 ms across the whole trajectory, so the ramps that replace the jumps are
    // checked too.
    for (double t = 0.0; t < trajectory->endTime(); t += 0.01) {
      ASSERT_LT(trajectory->at(t).acceleration.norm(), 15.0) << t;
    }
  }
}

// Through the IMU-to-camera transform gravity keeps close to one direction
// of the IMU frame (the vehicle tilts by tens of degrees at most); reading
// the rows as IMU poses instead would swing it all around.
TEST(EurocGroundTruthTest, GravityIsSteadyInTheImuFrame) {
  for (const std::string &name : eurocSequenceNames()) {
    SCOPED_TRACE(name);
    const std::vector<EurocPoseRow> rows = readEurocGroundTruth(eurocGroundTruthPath(name));
    const std::vector<TimedPose> poses = eurocImuPoses(rows);
    std::vector<Eigen::Vector3d> ups, misreadUps;
    Eigen::Vector3d mean = Eigen::Vector3d::Zero(), misreadMean = Eigen::Vector3d::Zero();
    // Every fifth pose is enough to see the spread.
    for (size_t k = 0; k < poses.size(); k += 5) {
      // Row 2 of imuToWorld, transposed, is world up expressed in IMU axes.
      ups.push_back(poses[k].imuToWorld.row(2).transpose());
      // The misreading takes worldToCamera as if it were imuToWorld and reads its row 2 in the
      // same way.
      misreadUps.push_back(rows[k].worldToCamera.row(2).transpose());
      mean += ups.back();
      misreadMean += misreadUps.back();
    }
    // The normalised mean of the unit vectors is the typical up direction, so mean.x() below is
    // the cosine of its angle to the IMU x axis.
    mean.normalize();
    misreadMean.normalize();
    const auto largestAngle = [](const std::vector<Eigen::Vector3d> &directions,
                                 const Eigen::Vector3d &from) {
      double largest = 0.0;
      for (const Eigen::Vector3d &d : directions) {
        // The clamp keeps acos defined when rounding pushes a dot product slightly past 1.
        largest = std::max(largest, std::acos(std::clamp(d.dot(from), -1.0, 1.0)) * kDegrees);
      }
      return largest;
    };
    // Up is about 20 degrees from the IMU's x axis on average; the vehicle
    // tilts by up to 30 degrees from there.
    EXPECT_LT(std::acos(mean.x()) * kDegrees, 25.0);
    const double worst = largestAngle(ups, mean);
    const double worstMisread = largestAngle(misreadUps, misreadMean);
    EXPECT_LT(worst, 35.0);
    // The misreading spreads up by more than 60 degrees, so the 35-degree bound above really
    // distinguishes the two readings.
    EXPECT_GT(worstMisread, 60.0);
  }
}

// Integrating noise-free simulated samples over one second follows the fit,
// during the ramp out of rest and during the most aggressive flight.
TEST(EurocGroundTruthTest, DeadReckoningOfSimulatedImuFollowsTheFit) {
  struct Case {
    const char *sequence;
    double segmentStart;
    double from;  // sequence time
  };
  // segmentStart is passed as fit.startTime, and from is the start of the one-second integration
  // window in the trajectory's own time.
  for (const Case &c : {Case{"MH_01_easy", 50.0, 2.3}, Case{"MH_04_difficult", 30.0, 10.0},
                        Case{"V1_02_medium", 25.0, 6.0}, Case{"V2_02_medium", 40.0, 12.0}}) {
    SCOPED_TRACE(c.sequence);
    EurocTrajectoryOptions options;
    options.sequence = c.sequence;
    options.fit.startTime = c.segmentStart;
    options.fit.duration = 20.0;
    const auto trajectory = makeEurocTrajectory(options);
    const auto samples = simulateImu(*trajectory, ImuSimulatorOptions(), c.from, c.from + 1.0);
    const Eigen::Vector3d g(0, 0, -kGravity);
    // The integration starts from the true state, so every difference at the end comes from
    // integration alone.
    Eigen::Matrix3d r = samples.front().truth.imuToWorld;
    Eigen::Vector3d p = samples.front().truth.position;
    Eigen::Vector3d v = samples.front().truth.velocity;
    for (size_t k = 0; k + 1 < samples.size(); ++k) {
      const double dt = samples[k + 1].time - samples[k].time;
      // Adding g to the rotated reading gives world acceleration, which is the convention these
      // samples are integrated under.
      const Eigen::Vector3d a0 = r * samples[k].accelerometer + g;
      // Right-multiplying applies the mean gyroscope rate in IMU axes over the step, the trapezoid
      // rule for rotation.
      r = r * expSo3(0.5 * dt * (samples[k].gyroscope + samples[k + 1].gyroscope));
      const Eigen::Vector3d a1 = r * samples[k + 1].accelerometer + g;
      const Eigen::Vector3d vNext = v + 0.5 * dt * (a0 + a1);
      // The position uses the trapezoid of the old and new velocities, matching the velocity
      // update above.
      p += 0.5 * dt * (v + vNext);
      v = vNext;
    }
    const TrajectoryState &end = samples.back().truth;
    // Requiring more than 0.2 m of motion keeps the 1 mm bound from passing trivially.
    EXPECT_GT((end.position - samples.front().truth.position).norm(), 0.2);  // it moved
    EXPECT_LT((p - end.position).norm(), 1e-3);
    EXPECT_LT((v - end.velocity).norm(), 1e-3);
    // The angle of r transposed times the true rotation is the attitude error.
    EXPECT_LT(rotationVector(r.transpose() * end.imuToWorld).norm(), 1e-4);
  }
}

TEST(EurocGroundTruthTest, ImuToCameraIsTheVehiclesTransform) {
  const Eigen::Matrix4d m = eurocImuToCamera();
  const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
  // An orthonormal matrix with determinant +1 is a proper rotation.
  EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
  EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
  // Camera x along IMU y, camera y (down) along -IMU x, within two degrees.
  EXPECT_GT(r.row(0).dot(Eigen::Vector3d::UnitY()), std::cos(2.0 / kDegrees));
  // Row 1 of r picks out the IMU direction that maps to camera y, and its dot with -x must be
  // above cos 2 degrees.
  EXPECT_GT(-r.row(1).dot(Eigen::Vector3d::UnitX()), std::cos(2.0 / kDegrees));
  const Eigen::Vector3d offset = m.topRightCorner<3, 1>();
  // The IMU origin lies about 6.9 cm from the camera.
  EXPECT_NEAR(offset.norm(), 0.069, 0.002);
}

TEST(EurocGroundTruthTest, ReaderRefusesMalformedFiles) {
  TemporaryDirectory directory;
  const std::string good = "1403636580863555584.0 4.6 -1.8 0.78 1 0 0 0\r\n";
  struct Case {
    const char *name;
    std::string text;
    const char *message;
  };
  const Case cases[] = {
      {"short row", good + "1403636580913555456.0 4.6 -1.8 0.78 1 0 0\n", ":3: expected 8"},
      {"extra column", good + "1403636580913555456.0 4.6 -1.8 0.78 1 0 0 0 5\n", ":3: expected 8"},
      {"bad quaternion", good + "1403636580913555456.0 4.6 -1.8 0.78 0.5 0 0 0\n",
       ":3: not a unit"},
      {"time backwards", good + "1403636580813555456.0 4.6 -1.8 0.78 1 0 0 0\n", ":3: times"},
      {"bad time", good + "14036365809x3555456.0 4.6 -1.8 0.78 1 0 0 0\n", ":3: bad time"},
      {"no rows", "#timestamp\n", "no poses"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is reused; the ofstream truncates it for each case.
    const std::string path = directory.file("gt.txt");
    std::ofstream(path) << "#timestamp [ns] p_x p_y p_z q_w q_x q_y q_z\n" << c.text;
    try {
      readEurocGroundTruth(path);
      // Reached only if the reader accepted the file.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  // A missing file fails at opening, with "cannot read".
  EXPECT_THROW(readEurocGroundTruth(directory.file("missing.txt")), std::runtime_error);
  // Commas, as in the original files, and times exact to the nanosecond.
  const std::string path = directory.file("commas.txt");
  // Integer times with no fraction, 1 ns apart, separated by commas.
  std::ofstream(path) << "1403636580863555584,4.6,-1.8,0.78,1,0,0,0\n"
                      << "1403636580863555585,4.6,-1.8,0.78,1,0,0,0\n";
  const auto rows = readEurocGroundTruth(path);
  ASSERT_EQ(rows.size(), 2u);
  // A double holding the absolute time could not resolve 1 ns; the integer subtraction in the
  // reader can.
  EXPECT_NEAR(rows[1].time, 1e-9, 1e-15);
}

}  // namespace
}  // namespace testing_support
