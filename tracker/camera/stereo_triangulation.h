#ifndef ORVANDEL_TRACKER_CAMERA_STEREO_TRIANGULATION_H_
#define ORVANDEL_TRACKER_CAMERA_STEREO_TRIANGULATION_H_

// Triangulation of one feature seen at the same time by the two cameras of a
// stereo pair. It belongs to the visual update, but the tracker's stereo
// outlier rejection needs it as well, so it lives at the tracker layer where
// both can reach it.

#include <Eigen/Core>

#include "tracker/camera/track.h"

namespace odometry {

// z0, z1: normalised image coordinates (x/z, y/z) of the feature in the first
// and the second camera. secondToFirst: rigid transform taking second-camera
// coordinates into first-camera coordinates; its translation is the second
// camera's centre seen from the first.
//
// The point is the midpoint of the two viewing rays weighted by inverse ray
// depth, written in inverse-depth form (X/Z, Y/Z, 1/Z) in first-camera
// coordinates. Fails, writing nothing, when the baseline is shorter than 1e-3
// (squared length below 1e-6), when the rays are parallel, and when the rays
// meet behind a camera. Otherwise the outputs are written and the result says
// whether all of them are finite.
//
// jacobian (3x4): derivative of the point with respect to (x0, y0, x1, y1)
// with the transform held fixed; covariance: jacobian * jacobian^T, the
// point's covariance under unit noise on the image coordinates. Both are
// requested together, or neither.
bool triangulateStereo(const Eigen::Vector2d &z0, const Eigen::Vector2d &z1,
                       const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &point,
                       Eigen::Matrix3d *covariance = nullptr,
                       Eigen::Matrix<double, 3, 4> *jacobian = nullptr);

}  // namespace odometry

namespace tracker {

class Camera;

// The point seen at `firstPixel` by camera `first` and at `secondPixel` by
// camera `second` of a stereo pair, in first-camera coordinates (x, y, z):
// both pixels normalised, triangulated with odometry::triangulateStereo and
// turned back from inverse-depth form. False when a pixel cannot be
// normalised, the triangulation fails or the point is not in front (z > 0).
bool triangulateStereoPixels(const Camera &first, const Camera &second,
                             const Feature::Point &firstPixel, const Feature::Point &secondPixel,
                             const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &point);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_STEREO_TRIANGULATION_H_
