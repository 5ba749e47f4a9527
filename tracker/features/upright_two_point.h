#ifndef ORVANDEL_TRACKER_FEATURES_UPRIGHT_TWO_POINT_H_
#define ORVANDEL_TRACKER_FEATURES_UPRIGHT_TWO_POINT_H_

// Pose of a camera whose rotation is known up to a turn about one axis: two
// 3-D points and their viewing rays determine the angle about the axis and the
// translation. The stereo outlier test built on it triangulates points in the
// previous stereo pair and, with the camera orientations the odometry knows,
// leaves only a yaw and a translation to estimate.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "tracker/camera/track.h"
#include "tracker/features/ransac_pipeline.h"
#include "util/sample_consensus/estimator.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

struct UprightPose {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Solutions (at most two) of lambda_i rays[i] = R(theta) points[i] + t, with
// R(theta) a rotation by theta about the unit `axis`, unit rays and positive
// depths lambda_i. Replaces `solutions`.
void uprightTwoPointPose(const Eigen::Vector3d &axis, const Eigen::Vector3d points[2],
                         const Eigen::Vector3d rays[2], std::vector<UprightPose> *solutions);

struct UprightCorrespondence {
  Eigen::Vector3d modelPoint = Eigen::Vector3d::Zero();  // rotated triangulated point
  Eigen::Vector3d ray = Eigen::Vector3d::Zero();         // rotated current unit ray
  Eigen::Vector2d imagePoint = Eigen::Vector2d::Zero();  // current normalised point
};

class UprightEstimator : public theia::Estimator<UprightCorrespondence, UprightPose> {
 public:
  UprightEstimator(const Eigen::Vector3d &axis, const Eigen::Matrix3d &backRotation)
      : axis_(axis), backRotation_(backRotation) {}
  int sampleSize() const override { return 2; }
  bool estimateModel(const std::vector<UprightCorrespondence> &data,
                     std::vector<UprightPose> *models) const override;
  // Squared distance, in normalised image units, between the image point and
  // the projection of backRotation * (R model point + t).
  double error(const UprightCorrespondence &datum, const UprightPose &model) const override;

 private:
  Eigen::Vector3d axis_;
  Eigen::Matrix3d backRotation_;
};

class StereoUpright2p {
 public:
  using PointList = std::vector<Feature::Point>;
  // (previous pixels, current pixels) of the group's tracks, in group order.
  using PointLists = std::pair<PointList, PointList>;

  static std::unique_ptr<StereoUpright2p> build(const odometry::Parameters &parameters);
  virtual ~StereoUpright2p() = default;

  // previousFrames: the previous (first, second) frames of the pair; of
  // currentFrames only the first is used. points: first camera's lists, then
  // second camera's. poses: camera-to-world poses at the previous and the
  // current frame set, of which only the rotations are read. On success the
  // result's count and kind are written and the inliers' flags set; on
  // failure (fewer than two usable tracks, no model) nothing is written.
  virtual bool estimate(const std::array<Frame *, 2> &previousFrames,
                        const std::array<Frame *, 2> &currentFrames,
                        const std::array<PointLists, 2> &points,
                        const std::array<Eigen::Matrix4d, 2> &poses, RansacPipeline::Result &result,
                        std::vector<bool> &inlierFlags) = 0;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_UPRIGHT_TWO_POINT_H_
