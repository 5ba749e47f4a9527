#ifndef ORVANDEL_API_VALUES_CONVERSIONS_H_
#define ORVANDEL_API_VALUES_CONVERSIONS_H_

// Conversions at the boundary between the public records and the engine's own
// forms. Publicly, matrices are row-major nested arrays and quaternions keep
// their scalar part last; inside they are column-major Eigen matrices and
// four-vectors (w, x, y, z). The odometry's orientation is world-to-body, the
// public one body-to-world: the two are conjugates.

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "orvandel/types.h"
#include "tracker/camera/track.h"

namespace api {

orvandel::Vector3d toVector3d(const Eigen::Vector3d &v);
Eigen::Vector3d fromVector3d(const orvandel::Vector3d &v);
// (w, x, y, z) to the public order, no sign change.
orvandel::Quaternion quaternionToPublic(const Eigen::Vector4d &q);
Eigen::Vector4d quaternionFromPublic(const orvandel::Quaternion &q);
// Time and position copied; the world-to-body orientation conjugated into the
// public body-to-world one.
orvandel::Pose poseFromOdometry(double time, const Eigen::Vector3d &position,
                                const Eigen::Vector4d &orientation);

orvandel::Matrix3d matrix3ToArray(const Eigen::Matrix3d &m);
Eigen::Matrix3d matrix3FromArray(const orvandel::Matrix3d &m);
orvandel::Matrix4d matrix4ToArray(const Eigen::Matrix4d &m);
Eigen::Matrix4d matrix4FromArray(const orvandel::Matrix4d &m);

Eigen::Vector2d pixelToEigen(const orvandel::PixelCoordinates &pixel);
orvandel::PixelCoordinates pixelFromEigen(const Eigen::Vector2d &pixel);

// Host feature lists into tracker features: the output keeps its storage and
// holds exactly the `count` new records (id and points set; cameras -1,
// statuses none, the second point of a mono feature absent). A count no
// vector can hold throws std::length_error "vector too long".
void featuresFromMono(const orvandel::MonocularFeature *features, std::size_t count,
                      std::vector<tracker::Feature> &out);
void featuresFromStereo(const orvandel::StereoFeature *features, std::size_t count,
                        std::vector<tracker::Feature> &out);

// diag(h^2, h^2, v^2).
orvandel::Matrix3d covarianceFromAccuracy(double horizontal, double vertical);
// The square root of the Frobenius norm of the horizontal 2x2 block
// (not the inverse of covarianceFromAccuracy).
double horizontalAccuracyFromCovariance(const orvandel::Matrix3d &covariance);

}  // namespace api

#endif  // ORVANDEL_API_VALUES_CONVERSIONS_H_
