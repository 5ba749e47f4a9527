#include "testing/trajectory_evaluation.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "testing/scene_random.h"
#include "testing/temporary_directory.h"

namespace testing_support {
namespace {

constexpr double kDegreesPerRadian = 180.0 / M_PI;

// A curving, climbing, turning flight sampled every 0.1 s over 20 s.
std::vector<PoseSample> flight() {
  std::vector<PoseSample> poses;
  for (int k = 0; k <= 200; ++k) {
    const double t = 0.1 * k;
    PoseSample p;
    p.time = 100.0 + t;
    p.position = Eigen::Vector3d(3.0 * std::sin(0.2 * t), 2.0 * std::cos(0.3 * t), 0.1 * t);
    p.orientation = Eigen::AngleAxisd(0.15 * t, Eigen::Vector3d::UnitZ()) *
                    Eigen::AngleAxisd(0.1 * std::sin(t), Eigen::Vector3d::UnitX());
    poses.push_back(p);
  }
  return poses;
}

// The estimate's frame: world_estimate = transform(world_true).
std::vector<PoseSample> moved(const std::vector<PoseSample> &poses, const Eigen::Quaterniond &q,
                              const Eigen::Vector3d &t) {
  std::vector<PoseSample> out = poses;
  for (PoseSample &p : out) {
    p.position = q * p.position + t;
    p.orientation = q * p.orientation;
  }
  return out;
}

TEST(TrajectoryEvaluationTest, AlignmentRecoversAKnownTransform) {
  const std::vector<PoseSample> truth = flight();
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(2.5, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector3d shift(4.0, -7.0, 1.5);
  const std::vector<PoseSample> estimate = moved(truth, yaw, shift);
  const TrajectoryErrors errors = evaluateTrajectory(estimate, truth);
  EXPECT_EQ(errors.poses, 201);
  EXPECT_NEAR(errors.duration, 20.0, 1e-9);
  // The alignment undoes the transform: R = yaw^-1, t = -R shift.
  EXPECT_LT((errors.alignment.rotation - yaw.inverse().toRotationMatrix()).norm(), 1e-12);
  EXPECT_LT((errors.alignment.translation + errors.alignment.rotation * shift).norm(), 1e-12);
  EXPECT_LT(errors.ateRmse, 1e-12);
  EXPECT_LT(errors.rotationRmseDegrees, 1e-6);
  EXPECT_LT(errors.tiltMaxDegrees, 1e-6);

  // A tilted frame: yaw and translation cannot explain it, a rigid alignment can.
  const Eigen::Quaterniond tilted(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()));
  const std::vector<PoseSample> tiltedEstimate = moved(truth, tilted, shift);
  EXPECT_GT(evaluateTrajectory(tiltedEstimate, truth).ateRmse, 0.05);
  EvaluationOptions rigid;
  rigid.alignment = TrajectoryAlignment::kRigid;
  const TrajectoryErrors rigidErrors = evaluateTrajectory(tiltedEstimate, truth, rigid);
  EXPECT_LT((rigidErrors.alignment.rotation - tilted.inverse().toRotationMatrix()).norm(), 1e-9);
  EXPECT_LT(rigidErrors.ateRmse, 1e-9);
  EXPECT_LT(rigidErrors.tiltMaxDegrees, 1e-6);

  // Least squares on noisy points: the yaw still comes out close.
  SceneRandom random(5);
  std::vector<Eigen::Vector3d> e, g;
  for (const PoseSample &p : truth) {
    g.push_back(p.position);
    e.push_back(yaw * p.position + shift +
                0.01 * Eigen::Vector3d(random.normal(), random.normal(), random.normal()));
  }
  const RigidAlignment noisy = alignYawAndTranslation(e, g);
  EXPECT_NEAR(Eigen::AngleAxisd(noisy.rotation * yaw.toRotationMatrix()).angle(), 0.0, 2e-3);
}

// Hand-made figures: a 10 m straight walk at 1 m/s with poses every second.
std::vector<PoseSample> walk(double scale, double sideways) {
  std::vector<PoseSample> poses;
  for (int k = 0; k <= 10; ++k) {
    PoseSample p;
    p.time = k;
    p.position = Eigen::Vector3d(scale * k, k % 2 == 0 ? sideways : -sideways, 0.0);
    poses.push_back(p);
  }
  return poses;
}

TEST(TrajectoryEvaluationTest, HandComputedErrors) {
  EvaluationOptions none;
  none.alignment = TrajectoryAlignment::kNone;
  none.rpeDistances = {1.0, 4.0};
  none.rpeTimes = {2.0};
  // 10 cm to the side at every pose: ATE 0.1 m, 1 % of the 10 m path.
  const TrajectoryErrors side = evaluateTrajectory(walk(1.0, 0.1), walk(1.0, 0.0), none);
  EXPECT_NEAR(side.pathLength, 10.0, 1e-12);
  EXPECT_NEAR(side.ateRmse, 0.1, 1e-12);
  EXPECT_NEAR(side.ateMax, 0.1, 1e-12);
  EXPECT_NEAR(side.atePercent, 1.0, 1e-12);

  // 10 % too long a stride: every metre is off by 10 cm, every 4 m by 40 cm.
  const TrajectoryErrors drift = evaluateTrajectory(walk(1.1, 0.0), walk(1.0, 0.0), none);
  ASSERT_EQ(drift.relative.size(), 3u);
  EXPECT_TRUE(drift.relative[0].overDistance);
  EXPECT_EQ(drift.relative[0].pairs, 10);
  EXPECT_NEAR(drift.relative[0].translationRmse, 0.1, 1e-12);
  EXPECT_NEAR(drift.relative[0].translationPercent, 10.0, 1e-9);
  EXPECT_EQ(drift.relative[1].pairs, 7);
  EXPECT_NEAR(drift.relative[1].translationRmse, 0.4, 1e-12);
  EXPECT_FALSE(drift.relative[2].overDistance);
  EXPECT_EQ(drift.relative[2].pairs, 9);
  EXPECT_NEAR(drift.relative[2].translationRmse, 0.2, 1e-12);
  // ATE without alignment grows along the walk: sqrt(mean((0.1 k)^2)).
  EXPECT_NEAR(drift.ateRmse, 0.1 * std::sqrt(385.0 / 11.0), 1e-12);

  // A body tilted by 2 degrees about its x axis, with the positions right.
  std::vector<PoseSample> tilted = walk(1.0, 0.0);
  for (PoseSample &p : tilted)
    p.orientation = Eigen::AngleAxisd(2.0 / kDegreesPerRadian, Eigen::Vector3d::UnitX());
  const TrajectoryErrors tilt = evaluateTrajectory(tilted, walk(1.0, 0.0));
  EXPECT_NEAR(tilt.tiltRmseDegrees, 2.0, 1e-9);
  EXPECT_NEAR(tilt.tiltMaxDegrees, 2.0, 1e-9);
  EXPECT_NEAR(tilt.rotationRmseDegrees, 2.0, 1e-9);
  EXPECT_NEAR(tilt.relative[0].rotationRmseDegrees, 0.0, 1e-9);  // a constant error
  // A heading error alone is no tilt.
  for (PoseSample &p : tilted) p.orientation = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ());
  EXPECT_NEAR(evaluateTrajectory(tilted, walk(1.0, 0.0), none).tiltMaxDegrees, 0.0, 1e-9);
}

TEST(TrajectoryEvaluationTest, PairsWithTheInterpolatedTruth) {
  const std::vector<PoseSample> truth = flight();
  // Estimates between the truth's poses, and some outside it.
  std::vector<PoseSample> estimate;
  for (double t = 99.0; t < 121.0; t += 0.037) {
    // The truth's index is taken only inside it: a negative double has no size_t.
    const double steps = std::floor((t - 100.0) / 0.1);
    if (t < 100.0 || steps + 1 >= static_cast<double>(truth.size())) {
      estimate.push_back({t, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity()});
      continue;
    }
    const size_t k = static_cast<size_t>(steps);
    const double f = (t - truth[k].time) / 0.1;
    estimate.push_back({t, (1 - f) * truth[k].position + f * truth[k + 1].position,
                        truth[k].orientation.slerp(f, truth[k + 1].orientation)});
  }
  int within = 0;
  for (const PoseSample &p : estimate) within += p.time >= 100.0 && p.time <= truth.back().time;
  const TrajectoryErrors errors = evaluateTrajectory(estimate, truth);
  EXPECT_EQ(errors.poses, within);
  EXPECT_GT(within, 500);
  EXPECT_LT(errors.ateRmse, 1e-9);
  EXPECT_LT(errors.rotationRmseDegrees, 1e-6);

  // A gap in the truth longer than allowed leaves its estimates unpaired.
  std::vector<PoseSample> gappy = truth;
  gappy.erase(gappy.begin() + 50, gappy.begin() + 60);  // 1.1 s without truth
  EXPECT_LT(evaluateTrajectory(estimate, gappy).poses, errors.poses - 20);

  EXPECT_THROW(evaluateTrajectory({estimate.front()}, truth), std::runtime_error);
  std::vector<PoseSample> unordered = estimate;
  std::swap(unordered[3], unordered[4]);
  EXPECT_THROW(evaluateTrajectory(unordered, truth), std::invalid_argument);
}

TEST(TrajectoryEvaluationTest, TumFilesRoundTripAndRefuseBadLines) {
  TemporaryDirectory directory;
  const std::vector<PoseSample> truth = flight();
  writeTumFile(directory.file("truth.tum"), truth);
  const std::vector<PoseSample> read = readTumFile(directory.file("truth.tum"));
  ASSERT_EQ(read.size(), truth.size());
  for (size_t k = 0; k < truth.size(); ++k) {
    EXPECT_NEAR(read[k].time, truth[k].time, 1e-9);
    EXPECT_LT((read[k].position - truth[k].position).norm(), 1e-8);
    EXPECT_LT(read[k].orientation.angularDistance(truth[k].orientation), 1e-8);
  }
  // The columns: t x y z qx qy qz qw.
  std::ifstream file(directory.file("truth.tum"));
  double v[8];
  for (double &x : v) file >> x;
  EXPECT_NEAR(v[3], truth[0].position.z(), 1e-9);
  EXPECT_NEAR(v[7], truth[0].orientation.w(), 1e-9);

  const std::string line = "1.0 0 0 0 0 0 0 1\n";
  struct Case {
    const char *name;
    std::string text;
    const char *message;
  };
  const Case cases[] = {
      {"seven numbers", line + "2.0 0 0 0 0 0 1\n", ":2: expected 8"},
      {"word", line + "2.0 0 0 zero 0 0 0 1\n", ":2: expected 8"},
      {"not unit", "# comment\n" + line + "2.0 0 0 0 0 0 0 2\n", ":3: not a unit"},
      {"repeated time", line + line, ":2: times"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(directory.file("bad.tum")) << c.text;
    try {
      readTumFile(directory.file("bad.tum"));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(readTumFile(directory.file("missing.tum")), std::runtime_error);
  EXPECT_THROW(writeTumFile(directory.file("no/such/folder.tum"), truth), std::runtime_error);

  // Comments, blank lines, commas and CR LF are accepted.
  std::ofstream(directory.file("mixed.tum")) << "# t x y z qx qy qz qw\r\n\r\n"
                                             << "1.5,1,2,3,0,0,0,1\r\n";
  const std::vector<PoseSample> mixed = readTumFile(directory.file("mixed.tum"));
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].position, Eigen::Vector3d(1, 2, 3));

  // Through files, as the command-line tool does.
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(-1.0, Eigen::Vector3d::UnitZ()));
  writeTumFile(directory.file("estimate.tum"), moved(truth, yaw, Eigen::Vector3d(1, 2, 3)));
  const TrajectoryErrors errors =
      evaluateTumFiles(directory.file("estimate.tum"), directory.file("truth.tum"));
  EXPECT_LT(errors.ateRmse, 1e-7);
  const std::string report = formatTrajectoryErrors(errors);
  EXPECT_NE(report.find("ATE RMSE: 0.0000 m"), std::string::npos) << report;
  EXPECT_NE(report.find("RPE over 1 m"), std::string::npos) << report;
}

}  // namespace
}  // namespace testing_support
