#include "odometry/pipeline/relative_pose_update.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_state_layout.h"
#include "parameters/parameters.h"
#include "testing/finite_difference.h"
#include "util/filter_pose.h"

namespace odometry {
namespace {

using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;
using Eigen::Vector4d;

Vector4d filterQuaternion(const Eigen::Quaterniond &q) {
  return Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Body-to-body motion T_r⁻¹·T_c between two filter poses.
Matrix4d motionBetween(const Vector3d &pr, const Vector4d &qr, const Vector3d &pc,
                       const Vector4d &qc) {
  return util::poseMatrix(pr, qr).inverse() * util::poseMatrix(pc, qc);
}

struct Poses {
  Vector3d pr, pc;
  Vector4d qr, qc;
};

Poses somePoses() {
  Poses p;
  p.pr = Vector3d(0.3, -1.2, 0.8);
  p.pc = Vector3d(0.5, -1.0, 0.9);
  p.qr =
      filterQuaternion(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Vector3d(1, 2, 3).normalized())));
  p.qc = filterQuaternion(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Vector3d(-1, 0.5, 2).normalized())));
  return p;
}

TEST(RelativePoseUpdate, JacobianMatchesFiniteDifferences) {
  const Poses p = somePoses();
  // A measured motion near, but not at, the poses' own.
  Matrix4d motion = motionBetween(p.pr, p.qr, p.pc, p.qc);
  motion.topLeftCorner<3, 3>() =
      motion.topLeftCorner<3, 3>() * Eigen::AngleAxisd(0.05, Vector3d::UnitX()).toRotationMatrix();
  motion.topRightCorner<3, 1>() += Vector3d(0.01, -0.02, 0.005);
  Eigen::VectorXd x(14);
  x << p.pr, p.qr * 1.1, p.pc, p.qc * 0.9;  // the filter's quaternions need not be unit
  const auto predicted = [&](const Eigen::VectorXd &v) -> Eigen::VectorXd {
    return relativePoseMeasurement(v.segment<3>(0), v.segment<4>(3), v.segment<3>(7),
                                   v.segment<4>(10), motion)
        .predicted;
  };
  const RelativePoseMeasurement m = relativePoseMeasurement(
      x.segment<3>(0), x.segment<4>(3), x.segment<3>(7), x.segment<4>(10), motion);
  EXPECT_LT((m.jacobian - testing_support::numericJacobian(predicted, x)).cwiseAbs().maxCoeff(),
            1e-7);
}

// The measurement sees only the motion between the poses: moving both
// rigidly in the world (any tilt, heading or offset) changes nothing of it.
TEST(RelativePoseUpdate, BlindToACommonRigidMotionOfBothPoses) {
  const Poses p = somePoses();
  const Matrix4d motion = motionBetween(p.pr, p.qr, p.pc, p.qc);
  const RelativePoseMeasurement at = relativePoseMeasurement(p.pr, p.qr, p.pc, p.qc, motion);
  EXPECT_LT((at.predicted - at.measured).norm(), 1e-12);

  Matrix4d world = Matrix4d::Identity();
  world.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.2, Vector3d(0.3, 1, 0.1).normalized()).toRotationMatrix();
  world.topRightCorner<3, 1>() = Vector3d(4, -2, 1);
  const auto moved = [&](const Vector3d &position, const Vector4d &orientation, Vector3d &p2,
                         Vector4d &q2) {
    const Matrix4d pose = world * util::poseMatrix(position, orientation);
    p2 = pose.topRightCorner<3, 1>();
    q2 = util::rotationMatrixToQuaternion(pose.topLeftCorner<3, 3>().transpose()).normalized();
  };
  Poses q;
  moved(p.pr, p.qr, q.pr, q.qr);
  moved(p.pc, p.qc, q.pc, q.qc);
  const RelativePoseMeasurement after = relativePoseMeasurement(q.pr, q.qr, q.pc, q.qc, motion);
  EXPECT_LT((after.predicted - after.measured).norm(), 1e-12);

  // Off the measured motion, the residual keeps its size.
  Vector3d pc = p.pc + Vector3d(0.02, 0, -0.01), pc2;
  Vector4d qc2;
  moved(pc, p.qc, pc2, qc2);
  const RelativePoseMeasurement off = relativePoseMeasurement(p.pr, p.qr, pc, p.qc, motion);
  const RelativePoseMeasurement offMoved = relativePoseMeasurement(q.pr, q.qr, pc2, qc2, motion);
  EXPECT_NEAR((off.predicted - off.measured).norm(),
              (offMoved.predicted - offMoved.measured).norm(), 1e-12);
}

// On a filter: the relative pose lands on the measurement, while the current
// orientation keeps the uncertainty that an absolute orientation update
// would take away.
TEST(RelativePoseUpdate, FilterTakesTheMotionAndKeepsItsTiltUncertainty) {
  Parameters parameters;
  const auto run = [&parameters]() {
    auto filter = EKF::create(parameters);
    filter->initializeOrientation(Vector3d(0.3, 0.2, 9.8));
    for (int i = 0; i <= 40; ++i) {
      filter->predict(0.005 * i, Vector3d(0.1, -0.2, 0.3), Vector3d(0.5, 0.2, 9.8));
      if (i == 20) filter->shiftTrail(-1);
    }
    return filter;
  };
  // Summed variance of the current orientation's quaternion components.
  const auto orientationVariance = [](const EKF &f) {
    const int ori = f.stateLayout().poseOrientationIndex(-1);
    return f.covariance().block<4, 4>(ori, ori).trace();
  };
  auto filter = run();
  const double before = orientationVariance(*filter);

  Matrix4d motion = motionBetween(filter->posePosition(0), filter->poseOrientation(0),
                                  filter->position(), filter->orientation());
  // The gyroscope already knows the turn far better than the measurement:
  // only the displacement is moved.
  motion.topRightCorner<3, 1>() += Vector3d(0.02, 0.0, -0.01);
  updateRelativePose(*filter, 0, motion, 1e-6);
  const Matrix4d after = motionBetween(filter->posePosition(0), filter->poseOrientation(0),
                                       filter->position(), filter->orientation());
  EXPECT_LT((after.topRightCorner<3, 1>() - motion.topRightCorner<3, 1>()).norm(), 2e-3);
  const Matrix3d rotationError =
      after.topLeftCorner<3, 3>() * motion.topLeftCorner<3, 3>().transpose();
  EXPECT_LT(Eigen::AngleAxisd(rotationError).angle(), 2e-3);
  EXPECT_GT(orientationVariance(*filter), 0.5 * before);

  auto pinned = run();
  pinned->updateOrientation(pinned->orientation(), 1e-6);
  EXPECT_LT(orientationVariance(*pinned), 0.1 * before);
}

}  // namespace
}  // namespace odometry
