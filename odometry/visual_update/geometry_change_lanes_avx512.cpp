// The quaternion lanes of geometry_change_lanes.cpp, the entry's own four
// and the anchor's four side by side in one AVX-512 vector (lanes
// kOwnTurnLanes .. kOwnTurnLanes + 7 of each row). Every product of the
// expressions is a sum of three products per coefficient; each lane repeats
// the order Eigen's fixed-size products give it: rows 0 and 1 summed from
// the left and row 2 adding its last two products first, except the
// transposed product -D^T t, which sums every row from the left. The two
// kinds of lane differ only in their factors (the anchor's lanes take R_i
// where the own lanes take D_i,k, and D_0,k where they take R_0) and in dd,
// which the anchor's lanes take without the first product.

#include <immintrin.h>

#include "odometry/visual_update/geometry_change_lanes.h"

namespace odometry {

namespace {

#define AVX512 __attribute__((target("avx512f"), always_inline)) inline

// p0 + p1 + p2 in the order of row r of a fixed-size product.
AVX512 __m512d rowSum(int r, const __m512d &p0, const __m512d &p1, const __m512d &p2) {
  return r < 2 ? (p0 + p1) + p2 : p0 + (p1 + p2);
}

constexpr __mmask8 kAnchorLanes = 0xF0;
static_assert(kAnchorTurnLanes == kOwnTurnLanes + 4, "the eight quaternion lanes are adjacent");

}  // namespace

__attribute__((target("avx512f"))) void entryGeometryChangesAvx512(const AnchorChanges &anchor,
                                                                   const TrailCameraPose &camera,
                                                                   const Eigen::Vector3d &baseline,
                                                                   GeometryLanes &lanes) {
  const double *R = camera.worldToCamera.data();
  const std::array<Eigen::Matrix3d, 4> &D = camera.rotationDerivatives;
  // X[3j + r]: the left-hand factor (r, j), D_i,k in the own lanes, R_i in
  // the anchor's.
  __m512d X[9];
  for (int e = 0; e < 9; ++e) {
    X[e] = _mm512_set_pd(R[e], R[e], R[e], R[e], D[3].data()[e], D[2].data()[e], D[1].data()[e],
                         D[0].data()[e]);
  }
  __m512d Y[9];
  for (int e = 0; e < 9; ++e) Y[e] = _mm512_load_pd(anchor.factors[e]);
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      const __m512d dQ = rowSum(r, X[r] * Y[c], X[3 + r] * Y[3 + c], X[6 + r] * Y[6 + c]);
      _mm512_storeu_pd(lanes.rows[3 * c + r] + kOwnTurnLanes, dQ);
    }
  }
  // The own centre's move dc_i,k(r) = sum_j (-D_i,k(j, r)) t_j, every row
  // from the left; the anchor's lanes take dc_0,k.
  const Eigen::Vector3d &t = camera.imuToCameraTranslation;
  const __m512d t0 = _mm512_set1_pd(t(0)), t1 = _mm512_set1_pd(t(1)), t2 = _mm512_set1_pd(t(2));
  __m512d dc[3];
  for (int r = 0; r < 3; ++r) {
    const __m512d own = ((-X[3 * r]) * t0 + (-X[3 * r + 1]) * t1) + (-X[3 * r + 2]) * t2;
    dc[r] = _mm512_mask_blend_pd(kAnchorLanes, own, _mm512_load_pd(anchor.centerRows[r]));
  }
  const __m512d b0 = _mm512_set1_pd(baseline(0)), b1 = _mm512_set1_pd(baseline(1)),
                b2 = _mm512_set1_pd(baseline(2));
  for (int r = 0; r < 3; ++r) {
    const __m512d moved = rowSum(r, _mm512_set1_pd(R[r]) * dc[0], _mm512_set1_pd(R[3 + r]) * dc[1],
                                 _mm512_set1_pd(R[6 + r]) * dc[2]);
    const __m512d turned = rowSum(r, X[r] * b0, X[3 + r] * b1, X[6 + r] * b2);
    _mm512_storeu_pd(lanes.rows[9 + r] + kOwnTurnLanes,
                     _mm512_mask_blend_pd(kAnchorLanes, turned - moved, moved));
  }
}

}  // namespace odometry
