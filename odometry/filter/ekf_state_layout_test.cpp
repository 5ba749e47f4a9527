/*
 * Checks where EkfStateLayout puts each block for every mix of optional inertial blocks, then what
 * EKF::create builds. It covers the initial mean and a purely diagonal covariance with every
 * variance multiplied by the squared noise scale. It also checks which initial bias and scale
 * lists are taken, and which parameter settings make construction throw with the offending keys
 * named. A death test checks that the inertial factory stops for a size it does not support.
 */
#include "odometry/filter/ekf_state_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_inertial.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

struct LayoutCase {
  double accScaleStd;
  bool timeShift;
  int bat, sft, N;
};

TEST(EkfStateLayout, BlockStartsForEveryInertialSize) {
  // BAT takes the three entries from 16 and pushes SFT to 19, so N runs 16, 17, 19, 20 over the
  // four combinations.
  const LayoutCase cases[] = {{0.0, false, -1, -1, 16},
                              {0.0, true, -1, 16, 17},
                              {0.01, false, 16, -1, 19},
                              {0.01, true, 16, 19, 20}};
  for (const LayoutCase &c : cases) {
    Parameters parameters;
    parameters.odometry.accScaleStd = c.accScaleStd;
    parameters.odometry.estimateTimeShift = c.timeShift;
    const EkfStateLayout layout(parameters);
    SCOPED_TRACE(c.N);
    EXPECT_EQ(layout.index(POS), 0);
    EXPECT_EQ(layout.index(VEL), 3);
    EXPECT_EQ(layout.index(ORI), 6);
    EXPECT_EQ(layout.index(BGA), 10);
    EXPECT_EQ(layout.index(BAA), 13);
    EXPECT_EQ(layout.index(BAT), c.bat);
    EXPECT_EQ(layout.index(SFT), c.sft);
    EXPECT_EQ(layout.index(CAM), c.N);
    // Default parameters hold 20 trail poses of 7 entries and no point blocks, hence N + 140.
    EXPECT_EQ(layout.size(), c.N + 140);
    EXPECT_EQ(layout.posePositionIndex(-1), 0);
    EXPECT_EQ(layout.poseOrientationIndex(-1), 6);
    // Pose 2 starts at N + 7 * 2, and its quaternion follows its 3 position entries at N + 17.
    EXPECT_EQ(layout.posePositionIndex(2), c.N + 14);
    EXPECT_EQ(layout.poseOrientationIndex(2), c.N + 17);
  }
}

TEST(EkfStateLayout, DefaultsAndPointBlocks) {
  Parameters parameters;
  // 157 = 17 + 140, so the defaults estimate the time shift but not the accelerometer scale.
  EXPECT_EQ(EkfStateLayout(parameters).size(), 157);
  parameters.odometry.pointStateCount = 4;
  parameters.odometry.cameraTrailLength = 5;
  const EkfStateLayout layout(parameters);
  // N is 17, then 5 poses × 7 = 35 and 4 points × 3 = 12, giving 64.
  EXPECT_EQ(layout.size(), 17 + 35 + 12);
  EXPECT_EQ(layout.cameraPoseCount, 5);
  EXPECT_EQ(layout.pointBlockCount, 4);
}

TEST(EkfStateLayout, InvalidVariablePrintsAndReturnsMinusOne) {
  const EkfStateLayout layout{Parameters()};
  testing::internal::CaptureStderr();
  // 8 is one past CAM, so no case of the switch matches and index falls through to the error line.
  EXPECT_EQ(layout.index(static_cast<EkfVariable>(8)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel ERROR: Invalid EkfVariable for index()\n");
}

TEST(EkfConstruction, InitialCovarianceCarriesTheNoiseScale) {
  Parameters parameters;
  const auto ekf = EKF::create(parameters);
  // Every variance is stored multiplied by the square of the default noise scale of 500.
  const double s = 500.0 * 500.0;
  const Eigen::VectorXd d = ekf->covariance().diagonal();
  ASSERT_EQ(ekf->stateSize(), 157);
  for (int k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(d(k), 1e-10 * s);       // POS
    EXPECT_DOUBLE_EQ(d(3 + k), 0.01 * s);    // VEL
    EXPECT_DOUBLE_EQ(d(10 + k), 1e-4 * s);   // BGA
    EXPECT_DOUBLE_EQ(d(13 + k), 1e-12 * s);  // BAA
  }
  for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(d(6 + k), s);  // ORI
  // With the default layout SFT is entry 16 and the trail begins at 17.
  EXPECT_NEAR(d(16), 1e-10 * s, 1e-20);                       // SFT
  for (int i = 0; i < 20; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(d(17 + 7 * i + k), 100.0 * 100.0 * s);
    // Pose i has its position at 17 + 7i and its quaternion at 20 + 7i, and each quaternion starts
    // at identity.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(d(20 + 7 * i + k), 10.0 * s, 1e-6 * s);
    EXPECT_EQ(ekf->poseOrientation(i), Eigen::Vector4d(1, 0, 0, 0));
  }
  const Eigen::MatrixXd offDiagonal = ekf->covariance() - Eigen::MatrixXd(d.asDiagonal());
  // The initial covariance is exactly diagonal: no block starts correlated with another.
  EXPECT_EQ(offDiagonal.cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(ekf->orientation(), Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_EQ(ekf->accScale(), Eigen::Vector3d::Ones());
  EXPECT_EQ(ekf->accScaleVariance(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->timeShift(), 0.0);
  EXPECT_EQ(ekf->poseCount(), 20);
  EXPECT_EQ(ekf->trailSize(), 1);
  double t = 0.0;
  // Before any sample or reset, time returns false and writes -1.
  EXPECT_FALSE(ekf->time(t));
  EXPECT_EQ(t, -1.0);
}

TEST(EkfConstruction, InitialBiasesAndScaleUsedOnlyWithThreeEntries) {
  Parameters parameters;
  parameters.odometry.accScaleStd = 0.01;
  parameters.odometry.initialGyroBias = {0.1, 0.2, 0.3};
  // A list is used only when it has exactly three entries, so the four-entry accelerometer bias is
  // ignored and that bias stays zero.
  parameters.odometry.initialAccBias = {1.0, 2.0, 3.0, 4.0};
  parameters.odometry.initialAccScale = {1.1, 1.2, 1.3};
  const auto ekf = EKF::create(parameters);
  EXPECT_EQ(ekf->gyroBias(), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(ekf->accBias(), Eigen::Vector3d::Zero());
  EXPECT_EQ(ekf->accScale(), Eigen::Vector3d(1.1, 1.2, 1.3));
  // accScaleStd 0.01 gives a scale variance of 0.01² = 1e-4 times the noise scale.
  EXPECT_DOUBLE_EQ(ekf->accScaleVariance()(0), 1e-4 * 500.0 * 500.0);

  parameters.odometry.initialAccScale = {2.0};
  EXPECT_EQ(EKF::create(parameters)->accScale(), Eigen::Vector3d::Ones());
}

TEST(EkfConstruction, RefusesCountsThatLeaveNoTrail) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 0;
  // A trail of zero poses and a negative point count are both refused with invalid_argument.
  EXPECT_THROW(EKF::create(parameters), std::invalid_argument);
  parameters.odometry.cameraTrailLength = 3;
  parameters.odometry.pointStateCount = -1;
  EXPECT_THROW(EKF::create(parameters), std::invalid_argument);
  // 7 * 613566757 + 17 wraps to 20 in 32 bits: refused, never a tiny state.
  parameters.odometry.pointStateCount = 0;
  parameters.odometry.cameraTrailLength = 613566757;
  EXPECT_THROW(EKF::create(parameters), std::bad_alloc);
}

// Settings that could only abort or silently misbehave once the filter runs
// are refused when it is built, with the keys named in the message.
TEST(EkfConstruction, RefusesSettingsThatCannotWorkNamingTheKeys) {
  struct Case {
    const char *name;
    void (*set)(OdometryParameters &);
    std::vector<std::string> keys;  // empty: accepted
  };
  const Case cases[] = {
      {"averaging without held state",
       [](OdometryParameters &p) { p.holdStateWhenStationary = false; },
       {"stationaryImuAveraging", "holdStateWhenStationary"}},
      {"neither averaging nor held state",
       [](OdometryParameters &p) {
         p.holdStateWhenStationary = false;
         p.stationaryImuAveraging = false;
       },
       {}},
      {"prior time zero",
       [](OdometryParameters &p) { p.initialVelocityPriorTime = 0.0; },
       {"initialVelocityPriorTime"}},
      {"prior time negative",
       [](OdometryParameters &p) { p.initialVelocityPriorTime = -4.0; },
       {"initialVelocityPriorTime"}},
      {"prior time not a number",
       [](OdometryParameters &p) { p.initialVelocityPriorTime = std::nan(""); },
       {"initialVelocityPriorTime"}},
      {"prior time unused without the prior",
       [](OdometryParameters &p) {
         p.initialVelocityPrior = false;
         p.initialVelocityPriorTime = 0.0;
       },
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    c.set(parameters.odometry);
    // An empty key list marks a setting the filter must accept.
    if (c.keys.empty()) {
      EXPECT_NO_THROW(EKF::create(parameters));
      continue;
    }
    try {
      EKF::create(parameters);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument &error) {
      for (const std::string &key : c.keys) {
        // Every key involved must appear somewhere in the message text.
        EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
      }
    }
  }
}

TEST(EkfInertialDeathTest, OnlyTheFourInertialSizesExist) {
  Parameters parameters;
  // 18 is none of the inertial sizes the layout can produce (16, 17, 19, 20), so the factory stops
  // with this message.
  EXPECT_DEATH(createExtendedInertial(parameters, Eigen::MatrixXd::Identity(30, 30), 18),
               "Orvandel ERROR: EKFInertial support not compiled for size 18.\n");
}

}  // namespace
}  // namespace odometry
