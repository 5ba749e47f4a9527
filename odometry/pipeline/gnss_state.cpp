#include "odometry/pipeline/gnss_state.h"

#include <Eigen/Geometry>
#include <cmath>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/horizontal_accuracy.h"
#include "odometry/pipeline/nearest_sample_queue.h"
#include "parameters/parameters.h"
#include "util/allocator.h"
#include "util/filter_pose.h"
#include "util/transform.h"

namespace odometry {
namespace {

constexpr std::size_t kQueuedFixes = 10;

enum AlignmentState { kNoReference = 0, kReferenceTaken = 1, kAligned = 2 };

// The rotation block of the filter quaternion, normalised.
Eigen::Matrix3d worldToImu(const Eigen::Vector4d &q) {
  return util::quaternionToRotationMatrix(q.normalized());
}

class GnssStateImplementation : public GnssState {
 public:
  explicit GnssStateImplementation(const Parameters &parameters)
      : parameters(parameters),
        outputPool([] { return std::make_unique<EnuVioOutput>(); }, "GNSS output", 0),
        samples(kQueuedFixes) {}

  void addSample(const GnssSample &sample, EKF *filter) final {
    if (!sample.enuPosition.allFinite() || !sample.covariance.allFinite()) return;
    const OdometryParameters &o = parameters.odometry;
    const double accuracy = horizontalAccuracy(sample.covariance);
    if (o.gnssMaxAccuracy > 0.0 && accuracy > o.gnssMaxAccuracy) return;
    samples.push(sample);
    if (!filter) return;

    // The antenna in the odometry world: the lever arm turned into the world
    // and added to the IMU position.
    const Eigen::Vector3d leverArm =
        worldToImu(filter->orientation()).transpose() * parameters.imuToGnss;
    const Eigen::Vector3d antenna = filter->position() + leverArm;
    switch (alignmentState) {
      case kNoReference:
        firstEnuPosition = sample.enuPosition;
        firstAntennaPosition = antenna;
        alignmentState = kReferenceTaken;
        return;
      case kReferenceTaken:
        tryAlign(sample.enuPosition, antenna);
        return;
      default:
        break;
    }
    if (!o.gnssPositionUpdates) return;
    // The fix in the odometry world, moved from the antenna to the IMU.
    const Eigen::Vector3d fix = enuFromWorld.inverse() * sample.enuPosition;
    const double deviation = accuracy * o.gnssCovarianceScale;
    filter->updatePositionIsotropic(fix - leverArm, deviation * deviation, -1);
  }

  std::shared_ptr<EnuVioOutput> enuOutput(const EKF &filter) final {
    if (alignmentState != kAligned) return nullptr;
    const Eigen::Matrix3d B = enuFromWorld.linear();
    std::shared_ptr<EnuVioOutput> out = outputPool.acquire();
    out->position = enuFromWorld * filter.position();
    // R(q) maps world into IMU; R(q) B^T maps ENU into IMU.
    out->orientation =
        util::rotationMatrixToQuaternion(worldToImu(filter.orientation()) * B.transpose());
    out->orientation.normalize();
    out->velocity = B * filter.velocity();
    out->positionCovariance = B * filter.positionCovariance() * B.transpose();
    out->velocityCovariance = B * filter.velocityCovariance() * B.transpose();
    return out;
  }

  std::unique_ptr<GnssSample> takeNearestSample(double t) final { return samples.takeNearest(t); }

 private:
  // Heading and offset from the travel since the reference fix, once the
  // antenna has moved far enough sideways. The heading is the angle between
  // the horizontal direction travelled in ENU and the one travelled in the
  // odometry world; the offset then maps the current antenna position onto
  // the current fix.
  void tryAlign(const Eigen::Vector3d &enuPosition, const Eigen::Vector3d &antenna) {
    const Eigen::Vector3d enuTravel = enuPosition - firstEnuPosition;
    if (!(enuTravel.head<2>().norm() > parameters.odometry.gnssAlignDistance)) return;
    const Eigen::Vector3d odometryTravel = antenna - firstAntennaPosition;
    const double yaw = std::atan2(enuTravel.y(), enuTravel.x()) -
                       std::atan2(odometryTravel.y(), odometryTravel.x());
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    enuFromWorld.setIdentity();
    enuFromWorld.linear() = Rz;
    enuFromWorld.translation() = enuPosition - Rz * antenna;
    alignmentState = kAligned;
  }

  const Parameters &parameters;
  Eigen::Vector3d firstEnuPosition = Eigen::Vector3d::Zero();
  Eigen::Vector3d firstAntennaPosition = Eigen::Vector3d::Zero();
  // Maps odometry world coordinates into ENU: Rz(yaw) and a translation.
  Eigen::Isometry3d enuFromWorld = Eigen::Isometry3d::Identity();
  util::Allocator<EnuVioOutput> outputPool;
  NearestSampleQueue<GnssSample> samples;
  int alignmentState = kNoReference;
};

}  // namespace

std::unique_ptr<GnssState> GnssState::create(const Parameters &parameters) {
  return std::make_unique<GnssStateImplementation>(parameters);
}

}  // namespace odometry
