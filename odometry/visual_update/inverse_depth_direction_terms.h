#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_DIRECTION_TERMS_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_DIRECTION_TERMS_H_

// What one entry of the inverse-depth triangulation adds to the right-hand
// side dg - dA s of a pass, for a batch of derivative directions at once
// (see inverse_depth_triangulation.cpp for the maths). With J = -P B, a
// direction changes h by dh and B by dB; the term is
//   dJ^T w + J^T (dr - dJ s),  dJ = -(dP B + P dB),  dr = -P dh,
// w = r - J s shared by all directions of the entry. Each direction is a
// lane of its own, formed by the same operations in the same order as the
// single-direction form written with Eigen's fixed-size expressions (whose
// evaluation order is spelled out below), so the batch keeps its bits.

#include <Eigen/Core>

namespace odometry {

// The lanes of one entry's directions that move its cameras: rows 0..8 the
// change dQ of Q (column-major, row 3c + r holds dQ(r, c)), rows 9..11 the
// change dd of d, one column per lane. dB = [dQ e1, dQ e2, dd]. A call on n
// lanes also forms the lanes up to the next multiple of the vector width
// (four with AVX, two without), whose results are not used: lanes never
// stored hold zeros.
constexpr int kDirectionLanes = 12;
struct GeometryLanes {
  double rows[12][kDirectionLanes] = {};
};

// The entry at the pass's theta, as the kernels read it.
struct DirectionTermEntry {
  double iz = 0.0;     // 1 / h_z
  double iz2 = 0.0;    // iz iz
  double twoHx = 0.0;  // 2 h_x
  double twoHy = 0.0;  // 2 h_y
  double p02 = 0.0;    // P(0, 2) = -h_x iz iz
  double p12 = 0.0;    // P(1, 2)
  double B[9] = {};    // dh / dtheta, column-major
  double J[6] = {};    // dr / dtheta, column-major 2 x 3
  double w[2] = {};    // r - J s
  double s[3] = {};    // the pass's step
};

// Lanes 0 .. lanes - 1 (at most kDirectionLanes) of `geometry` at theta: dh = theta_0 dQ e1 +
// theta_1 dQ e2 + dQ e3 + theta_2 dd, and out[j][lane] the term's entry j.
void geometryDirectionTerms(const DirectionTermEntry &e, const Eigen::Vector3d &theta,
                            const GeometryLanes &geometry, int lanes,
                            double (&out)[3][kDirectionLanes]);

// The same on the portable path (two lanes at a time), which
// geometryDirectionTerms takes on processors without AVX; for tests.
void geometryDirectionTermsPortable(const DirectionTermEntry &e, const Eigen::Vector3d &theta,
                                    const GeometryLanes &geometry, int lanes,
                                    double (&out)[3][kDirectionLanes]);

// The three unit changes of theta (dh = B e_m, B unchanged): out.col(m),
// formed in one four-lane step with AVX, else two two-lane steps.
void thetaDirectionTerms(const DirectionTermEntry &e, Eigen::Matrix3d &out);

// The same on the portable path, which thetaDirectionTerms takes on
// processors without AVX; for tests.
void thetaDirectionTermsPortable(const DirectionTermEntry &e, Eigen::Matrix3d &out);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_DIRECTION_TERMS_H_
