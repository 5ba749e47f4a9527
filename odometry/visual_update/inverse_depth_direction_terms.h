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
// change dd of d, one column per lane. dB = [dQ e1, dQ e2, dd]. A call on
// n lanes also reads the lanes after them up to the next multiple of the
// vector width (eight with AVX-512, four with AVX, two without): lanes never
// stored hold zeros.
constexpr int kDirectionLanes = 16;
struct GeometryLanes {
  double rows[12][kDirectionLanes] = {};
};

// The three unit changes of theta follow an entry's geometry lanes, so at
// most this many geometry lanes fit.
constexpr int kThetaLanes = 3;
constexpr int kMostGeometryLanes = kDirectionLanes - kThetaLanes;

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

// All directions of an entry in one sweep of lanes: out[j][lane] is the
// term's entry j of
//   lanes 0 .. lanes - 1 (at most kMostGeometryLanes): `geometry` at theta,
//     dh = theta_0 dQ e1 + theta_1 dQ e2 + dQ e3 + theta_2 dd;
//   lanes lanes .. lanes + 2: the unit changes e_m of theta, dh = B e_m with
//     B unchanged.
// Taking the widest vectors this processor runs.
void entryDirectionTerms(const DirectionTermEntry &e, const Eigen::Vector3d &theta,
                         const GeometryLanes &geometry, int lanes,
                         double (&out)[3][kDirectionLanes]);

// The same with vectors of `width` lanes: 2 (the portable path), 4 (AVX) or
// 8 (AVX-512); for tests, on a width that directionLaneWidthRuns.
void entryDirectionTermsWith(int width, const DirectionTermEntry &e, const Eigen::Vector3d &theta,
                             const GeometryLanes &geometry, int lanes,
                             double (&out)[3][kDirectionLanes]);
bool directionLaneWidthRuns(int width);

// Where an entry's own pose columns go: lanes 0 .. lanes - 1 of its terms as
// columns of three rows, the first `negated` of them as 0 - x, the others as
// 0 + x (the differences from zero of a right-hand side that only this
// entry adds to: 0 - x is +0 where -x would be -0).
struct OwnColumns {
  double *columns;
  int lanes;
  int negated;
};

// entryDirectionTerms, with every lane's term added to sums[j][lane] (each
// lane's sum in the order of the calls) and the entry's own columns written
// as `own` says; the terms themselves are not kept.
void addEntryDirectionTerms(const DirectionTermEntry &e, const Eigen::Vector3d &theta,
                            const GeometryLanes &geometry, int lanes,
                            double (&sums)[3][kDirectionLanes], const OwnColumns &own);
void addEntryDirectionTermsWith(int width, const DirectionTermEntry &e,
                                const Eigen::Vector3d &theta, const GeometryLanes &geometry,
                                int lanes, double (&sums)[3][kDirectionLanes],
                                const OwnColumns &own);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_INVERSE_DEPTH_DIRECTION_TERMS_H_
