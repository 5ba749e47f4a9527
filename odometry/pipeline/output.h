#ifndef ORVANDEL_ODOMETRY_PIPELINE_OUTPUT_H_
#define ORVANDEL_ODOMETRY_PIPELINE_OUTPUT_H_

// The back end's result for one time, handed to the public interface's output
// callback. A plain record: copying it copies the values and shares what is
// held by pointer (pose trail, feature list, drawing data, GNSS and mapping
// results), which come from the back end's pools and are not changed once the
// output has been handed on.
//
// Quaternions are (w, x, y, z) with the filter's convention: the rotation
// maps world coordinates into IMU coordinates. 3x3 matrices are column-major.

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

#include "odometry/visual_update/point_feature.h"
#include "orvandel/types.h"

namespace odometry {

struct EnuVioOutput;
struct FrameVisualization;
struct SlamResult;

struct Output {
  struct PoseTrailPose {
    double time = 0.0;
    std::int32_t frameNumber = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  };

  Output();

  double time = 0.0;          // frame time for frame outputs, trigger time for trigger outputs
  std::int32_t tag = 0;       // the frame set's tag, or the trigger's
  float focalLength = -1.0f;  // -1 when none is available
  bool stationaryVisual = false;
  bool stationaryImu = false;
  std::int32_t statusLabel = 0;                   // 0..3, see trackingStatusFromLabel
  std::shared_ptr<EnuVioOutput> globalPose;       // empty until GNSS is aligned
  float angularVelocity[3] = {0.0f, 0.0f, 0.0f};  // rad/s
  float acceleration[3] = {0.0f, 0.0f, 0.0f};     // m/s^2
  std::shared_ptr<std::vector<PointFeature>> pointFeatures;
  std::shared_ptr<FrameVisualization> visualization;
  std::shared_ptr<const SlamResult> slamOutput;           // empty when mapping is off
  std::shared_ptr<std::vector<PoseTrailPose>> poseTrail;  // newest first
  PoseTrailPose currentPose;
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
  // (1, 1, 1) when the filter does not estimate the scale.
  Eigen::Vector3d accelerometerScale = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBiasVariance = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBiasVariance = Eigen::Vector3d::Zero();
  // (0, 0, 0) when the filter does not estimate the scale.
  Eigen::Vector3d accelerometerScaleVariance = Eigen::Vector3d::Zero();

  Eigen::Vector3d position() const { return currentPose.position; }
  Eigen::Vector4d orientation() const { return currentPose.orientation; }
  std::int32_t frameNumber() const { return currentPose.frameNumber; }

  // 0 when the output holds no trail list.
  int poseTrailSize() const;
  // Fields of trail entry i. An index not below poseTrailSize() throws
  // std::out_of_range "invalid vector subscript".
  double poseTrailTime(int i) const;
  std::int32_t poseTrailFrameNumber(int i) const;
  Eigen::Vector3d poseTrailPosition(int i) const;
  Eigen::Vector4d poseTrailOrientation(int i) const;

  void setPosition(const Eigen::Vector3d &p) { currentPose.position = p; }
  void setOrientation(const Eigen::Vector4d &q) { currentPose.orientation = q; }
  void setVelocity(const Eigen::Vector3d &v) { velocity = v; }
  void setPoseTrail(std::shared_ptr<std::vector<PoseTrailPose>> &&trail) {
    poseTrail = std::move(trail);
  }
  // Writes time, position and orientation of trail entry `index`, growing the
  // trail with zero entries when it is shorter. Does nothing without a trail
  // list. The entry's frame number is left as it was.
  void setPoseTrailPose(int index, double time, const Eigen::Vector3d &position,
                        const Eigen::Vector4d &orientation);

 private:
  const PoseTrailPose &trailEntry(int i) const;
};

// The public tracking status of a back-end status label: 0 and 1 INIT, 2
// TRACKING, 3 LOST_TRACKING. Any other label is the fatal error "invalid label".
orvandel::TrackingStatus trackingStatusFromLabel(int label);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_OUTPUT_H_
