#ifndef ORVANDEL_SLAM_FEATURES_TWO_VIEW_TRIANGULATION_H_
#define ORVANDEL_SLAM_FEATURES_TWO_VIEW_TRIANGULATION_H_

// Triangulation of one point from two viewing rays: the generalised weighted
// midpoint of Lee and Civera with their cheirality test. Closed form.

#include <Eigen/Core>

namespace slam {

// `a`: unit ray in the reference camera, whose centre is the origin; `b`:
// unit ray in the other camera, whose pose in the reference frame is (R, t)
// (a point y of the other camera is R y + t). Writes the point, in the
// reference frame, and returns true when the rays meet in front of both
// cameras and the point's distance d from the reference centre satisfies
// dMin < d <= dMax. Parallel rays (the sine of their angle at most 1e-12,
// which rounding cannot tell from 0), points behind either camera and
// non-finite results are refused.
bool triangulateTwoRays(const Eigen::Vector3d &a, const Eigen::Vector3d &b,
                        const Eigen::Matrix3d &R, const Eigen::Vector3d &t, double dMin,
                        double dMax, Eigen::Vector3d &point);

}  // namespace slam

#endif  // ORVANDEL_SLAM_FEATURES_TWO_VIEW_TRIANGULATION_H_
