#include "odometry/pipeline/external_pose_state.h"

#include <cmath>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/horizontal_accuracy.h"
#include "odometry/pipeline/nearest_sample_queue.h"
#include "odometry/visual_update/track_window.h"
#include "parameters/parameters.h"
#include "util/filter_pose.h"
#include "util/transform.h"

namespace odometry {
namespace {

constexpr std::size_t kQueuedPoses = 10;

// Finite numbers throughout, and an orientation that has a direction (an
// all-zero quaternion would align the heading to an arbitrary one).
bool isUsable(const SampleSync::PoseSample &sample) {
  return std::isfinite(sample.time) && sample.position.allFinite() &&
         sample.orientation.allFinite() && sample.orientation.squaredNorm() > 0.0 &&
         sample.positionCovariance.allFinite() && std::isfinite(sample.orientationVariance);
}

class ExternalPoseStateImplementation : public ExternalPoseState {
 public:
  explicit ExternalPoseStateImplementation(const Parameters &parameters)
      : parameters(parameters), samples(kQueuedPoses) {}

  void addSample(const SampleSync::PoseSample &sample, EKF *filter,
                 const TrackWindow *window) final {
    const OdometryParameters &o = parameters.odometry;
    if (aligned && o.externalPoseOnce) return;
    if (!isUsable(sample)) return;
    int poseIndex = -1;
    if (filter) {
      // Window entry k belongs to trail pose k - 1 (entry 0: the current
      // pose); an entry beyond the trail has no pose to correct.
      const int k = window->nearestFrame(sample.time);
      if (k >= filter->poseCount()) return;
      poseIndex = k - 1;
    }
    const double accuracy = horizontalAccuracy(sample.positionCovariance);
    if (o.externalPoseMaxUncertainty > 0.0 && accuracy > o.externalPoseMaxUncertainty) return;
    if (!samples.empty() && samples.newest().time > sample.time) return;
    samples.push(sample);
    if (!filter) return;

    if (!aligned || o.externalPoseReanchor) {
      align(sample, *filter, poseIndex);
      return;
    }
    if (!o.externalPoseUpdates) return;
    const double scale = static_cast<double>(o.externalPoseCovarianceScale);
    filter->updatePosition(sample.position, sample.positionCovariance * scale * scale, poseIndex);
  }

  bool isAligned() const final { return aligned; }

  void reset() final {
    aligned = false;
    samples.clear();
  }

  std::unique_ptr<SampleSync::PoseSample> takeNearestSample(double t) final {
    return samples.takeNearest(t);
  }

 private:
  // Re and Ri are the sample's IMU-to-source rotation and the filter pose's
  // world-to-IMU rotation, so Re Ri maps the filter world into the source
  // world; Y is its rotation about the vertical axis. Ri Y^T is the filter's
  // own attitude of that pose with the source's heading, and moving the
  // whole state rigidly onto it (and onto the sample position) turns the
  // filter world into the source world without touching roll or pitch.
  void align(const SampleSync::PoseSample &sample, EKF &filter, int poseIndex) {
    const Eigen::Matrix3d Re = util::quaternionToRotationMatrix(sample.orientation.normalized());
    const Eigen::Matrix3d Ri =
        util::quaternionToRotationMatrix(filter.poseOrientation(poseIndex).normalized());
    const Eigen::Matrix3d Y = util::projectToYawRotation(Re * Ri);
    Eigen::Vector4d target = util::rotationMatrixToQuaternion(Ri * Y.transpose());
    target.normalize();
    filter.transform(sample.position, target, poseIndex);
    aligned = true;
  }

  const Parameters &parameters;
  NearestSampleQueue<SampleSync::PoseSample> samples;
  bool aligned = false;
};

}  // namespace

std::unique_ptr<ExternalPoseState> ExternalPoseState::create(const Parameters &parameters) {
  return std::make_unique<ExternalPoseStateImplementation>(parameters);
}

}  // namespace odometry
