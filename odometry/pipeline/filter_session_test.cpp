// The filter back end's answers before its first step, as a reset leaves it.

#include <gtest/gtest.h>

#include "odometry/pipeline/back_end.h"
#include "odometry/pipeline/control.h"
#include "odometry/pipeline/output.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// A trigger released in the step that resets the back end is answered by the
// new back end before it has stepped: from the pose the reset kept, or not
// at all when the reset kept none (never from the empty filter's origin).
TEST(FilterSession, TriggersBeforeTheFirstStep) {
  Parameters parameters;
  std::unique_ptr<BackEnd> backEnd = BackEnd::create(parameters, nullptr);
  EXPECT_FALSE(backEnd->answersTriggers());

  const Eigen::Vector3d position(1.0, -2.0, 3.0);
  const Eigen::Vector4d orientation = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
  backEnd = BackEnd::recreate(parameters, std::move(backEnd));
  backEnd->setInitialPose(position, orientation);
  ASSERT_TRUE(backEnd->answersTriggers());
  Output out;
  backEnd->fillOutput(0.5, out, true);
  EXPECT_EQ(out.time, 0.5);
  EXPECT_EQ(out.position(), position);
  EXPECT_EQ(out.orientation(), orientation);
}

// Conditioning on the last pose before any IMU sample has nothing to act on:
// it is ignored with a warning, on the caller's thread and on the worker;
// once the filter has a pose it conditions.
TEST(FilterSession, ConditioningBeforeAnyImuSample) {
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker);
    Parameters parameters;
    parameters.odometry.vioThread = worker;
    parameters.odometry.visualUpdatesEnabled = false;  // IMU samples go on at once
    auto control = Control::create(
        parameters, [](const Output &) {}, nullptr);
    const auto conditionAndWait = [&] {
      ::testing::internal::CaptureStderr();
      control->conditionOnLastPose();
      // A waiting task runs after the posted one.
      control->enqueueAndWaitVisualizationHelper([](const BackEnd &) {});
      return ::testing::internal::GetCapturedStderr();
    };
    const std::string ignored = "conditionOnLastPose ignored: the filter has no pose yet";
    EXPECT_NE(conditionAndWait().find(ignored), std::string::npos);
    for (int k = 0; k < 40; ++k) {
      control->addGyro(k * 0.005, Eigen::Vector3d::Zero());
      control->addAcc(k * 0.005, Eigen::Vector3d(0.0, 0.0, 9.81));
    }
    bool stepped = false;
    for (int wait = 0; wait < 5000 && !stepped; ++wait) {
      control->enqueueAndWaitVisualizationHelper([&](const BackEnd &b) {
        double t = 0.0;
        stepped = b.latestPoseTime(t);
      });
    }
    ASSERT_TRUE(stepped);
    EXPECT_EQ(conditionAndWait().find(ignored), std::string::npos);
  }
}

}  // namespace
}  // namespace odometry
