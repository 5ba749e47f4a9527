#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_THREE_POINT_POSE_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_THREE_POINT_POSE_H_

// Closed-form pose of a calibrated camera from three 2-D/3-D matches (the
// perspective-three-point problem), without heap memory: it runs hundreds of
// times per frame set inside the absolute-pose sample consensus.
//
// The three unknown depths along the viewing rays are tied to the three
// distances between the world points by the law of cosines; with the depth
// ratios u = s2 / s1 and v = s3 / s1 two of the equations give u as a
// rational function of v, and the third a quartic in v (Grunert's
// elimination). Each positive root gives the depths, which a few Gauss-Newton
// steps on the three distance equations polish; the pose then maps the world
// triangle onto the camera triangle.

#include <Eigen/Core>

namespace theia {

constexpr int kMaxThreePointPoses = 4;

// Features are normalised image coordinates (x/z, y/z of the viewing ray);
// every solution maps world into camera coordinates: x_camera = R * X + t,
// with all three points in front of the camera. Writes up to four solutions
// and returns their number: 0 for degenerate input (coincident or collinear
// world points, parallel rays) or when no real solution exists.
int threePointPoses(const Eigen::Vector2d features[3], const Eigen::Vector3d points[3],
                    Eigen::Matrix3d rotations[kMaxThreePointPoses],
                    Eigen::Vector3d translations[kMaxThreePointPoses]);

// The real roots of c[4] x^4 + c[3] x^3 + c[2] x^2 + c[1] x + c[0] (degree
// dropping to three when c[4] vanishes against the other coefficients),
// polished by Newton steps. A pair of complex roots whose imaginary part is
// within rounding of zero counts as a double real root. Returns the count.
int realQuarticRoots(const double c[5], double roots[4]);

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_THREE_POINT_POSE_H_
