#ifndef ORVANDEL_ODOMETRY_PIPELINE_POSE_PRIOR_H_
#define ORVANDEL_ODOMETRY_PIPELINE_POSE_PRIOR_H_

// Pose priors of key frames from absolute samples: the external pose (or GNSS
// fix) nearest to a key frame, carried along the odometry's pose trail to the
// key frame's time and turned into a prior on the key frame's pose.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <vector>

#include "odometry/pipeline/sample_sync.h"
#include "util/transform.h"

namespace tracker {
class Frame;
}

namespace odometry {

class VioAdapter;
struct Parameters;

struct PosePrior {
  bool valid = false;
  double time = 0.0;  // time of the key-frame pose it constrains
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  bool hasOrientation = false;
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // stored x, y, z, w
  Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
  // Left to the mapping side; always the identity here.
  Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
};

struct ExternalPosePriorInput {
  const SampleSync::PoseSample *sample = nullptr;
  const VioAdapter *adapter = nullptr;
  // True from the key-frame back end: the prior constrains the IMU pose of the
  // trail pose just newer than the sample. False from the filter back end's
  // mapping hand-over: it constrains the first camera's pose at the current
  // pose.
  bool keyFrameMode = false;
  // A GNSS fix made into a pose sample (orientation all zeros): position
  // only, scaled by `gnssCovarianceScale` instead of
  // `externalPoseCovarianceScale`.
  bool isGnss = false;
  // Frames of the current frame set; the first one's IMU-to-camera matrix is
  // read outside key-frame mode (an empty list then throws std::out_of_range).
  const std::vector<tracker::Frame *> *frames = nullptr;
  const Parameters *parameters = nullptr;
};

// Fills `out`; out.valid is false when the sample's time does not lie within
// the trail (newer than the current pose or not newer than the oldest trail
// pose). Without orientation (GNSS, or `absolutePosePriorOrientation` off)
// the prior holds the sample position unchanged, the identity orientation and
// an infinite orientation variance.
void makeExternalPosePrior(PosePrior &out, const ExternalPosePriorInput &input);

// Finds the trail interval (pose i older, pose i - 1 newer) that holds time t
// and interpolates the pose at t in it (positions linearly, orientations by
// spherical interpolation). referenceTime receives the time of the reference
// pose and relativePose, when given, the pose at t seen from the reference
// pose. With useTrailTimes the reference is the interval's newer pose;
// without, it is the current pose (index -1) whichever interval holds t, so
// that a caller that puts the prior on the current frame carries the sample
// all the way to it. False when t is newer than the current pose, when t is
// not newer than the oldest trail pose, and when the adapter has no trail.
bool interpolateTrailPose(const VioAdapter &adapter, bool useTrailTimes, double t,
                          double &referenceTime, util::Transform *relativePose);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_POSE_PRIOR_H_
