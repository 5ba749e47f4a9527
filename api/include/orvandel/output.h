#ifndef ORVANDEL_OUTPUT_H_
#define ORVANDEL_OUTPUT_H_

// What the engine reports for every processed frame or trigger.

#include <memory>
#include <string>
#include <vector>

#include "orvandel/camera.h"
#include "orvandel/export.h"
#include "orvandel/types.h"

namespace orvandel {

// The pose in geographic terms, once GNSS fixes have been fused.
class ORVANDEL_EXPORT GnssVioOutput {
 public:
  WgsCoordinates coordinates;  // of the output frame's origin
  Quaternion orientation;      // output frame to local east-north-up
  Vector3d velocity;           // east-north-up, m/s
  Matrix3d enuPositionCovariance;
  Matrix3d velocityCovariance;

  // The pose of camera `cameraIndex` in the east-north-up frame whose origin
  // is the given fix. An index outside the output's cameras throws
  // std::out_of_range.
  virtual CameraPose getEnuCameraPose(int cameraIndex, WgsCoordinates origin) const = 0;
  virtual ~GnssVioOutput();
};

class ORVANDEL_EXPORT VioOutput {
 public:
  TrackingStatus status;
  // Position (metres, world) and orientation (output frame to world) of the
  // output frame at the output's time.
  Pose pose;
  Vector3d velocity;         // of the output frame's origin, world frame, m/s
  Vector3d angularVelocity;  // rad/s
  Vector3d acceleration;     // of the output frame's origin, m/s^2
  Matrix3d positionCovariance;
  Matrix3d velocityCovariance;
  std::vector<Pose> poseTrail;  // recent poses of the output frame
  std::vector<FeaturePoint> featurePoints;
  // The tag given with the frame (or trigger) whose processing made this output.
  int tag;
  std::shared_ptr<const GnssVioOutput> globalPose;  // empty without GNSS

  // The pose of camera `index`. An index outside the output's cameras throws
  // std::out_of_range.
  virtual CameraPose getCameraPose(int index) const = 0;
  // One line of compact JSON; empty for this base class.
  virtual std::string asJson() const;
  virtual ~VioOutput();
};

}  // namespace orvandel

#endif  // ORVANDEL_OUTPUT_H_
