#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_STEREO_FUSION_LANES_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_STEREO_FUSION_LANES_H_

// The stereo-point fusion's work per pair (see stereo_point_fusion.cpp for the
// maths): the pair's terms, its twelve perturbations and the point's change
// along its own directions, for a batch of pairs at once. Each pair is a lane
// of its own, formed by the same operations in the same order as the
// single-pair form written with Eigen's fixed-size expressions (whose
// evaluation order is spelled out in the kernels), so the batch keeps its
// bits.

namespace odometry {

// Pairs per batch. Matrices are column-major: entry e = r + 3 c holds (r, c).
constexpr int kFusionLanes = 8;

// The perturbations of one pair, in the order of their output slots.
constexpr int kCenterPerturbations = 0;             // 3: the pair's centre along e_t
constexpr int kOwnRotationPerturbations = 3;        // 4: the pair's rotation derivatives
constexpr int kReferenceRotationPerturbations = 7;  // 4: the reference's
constexpr int kTimeShiftPerturbation = 11;
constexpr int kFusionPerturbations = 12;

struct StereoFusionLanes {
  // One lane per pair. The pair's camera and stereo point:
  double s[3][kFusionLanes] = {};       // the stereo point, inverse-depth form
  double center[3][kFusionLanes] = {};  // the camera centre
  double Rk[9][kFusionLanes] = {};      // the world-to-camera rotation
  double dRk[4][9][kFusionLanes] = {};  // its derivatives
  double Sigma[9][kFusionLanes] = {};   // the stereo point's covariance
  double ds[3][kFusionLanes] = {};      // its change with the time shift
  // What stereoFusionPairTerms forms from them:
  double Pc[3][kFusionLanes] = {};     // g(s), the point in the pair's camera
  double G[9][kFusionLanes] = {};      // dg/ds at s
  double dG[3][9][kFusionLanes] = {};  // dG/ds_m
  double W[3][kFusionLanes] = {};      // the point in the world
  double d[3][kFusionLanes] = {};      // W - c0
  double h[3][kFusionLanes] = {};      // g(R0 d)
  double H[9][kFusionLanes] = {};      // dg/dP0
  double dH[3][9][kFusionLanes] = {};  // dH/dP0_m
  double RkTG[9][kFusionLanes] = {};
  double R0RkTG[9][kFusionLanes] = {};
  double HR0[9][kFusionLanes] = {};
  double HR0RkT[9][kFusionLanes] = {};
  double SigmaMT[9][kFusionLanes] = {};
  double C[9][kFusionLanes] = {};   // M Sigma M^T, the covariance of h
  double normC[kFusionLanes] = {};  // its Frobenius norm
  double L[9][kFusionLanes] = {};   // information of h, C^-1
  double Lh[3][kFusionLanes] = {};  // L h, the pair's share of eta

  // Shared by all pairs: the reference centre, rotation and its derivatives.
  double c0[3] = {};
  double R0[9] = {};
  double dR0[4][9] = {};
};

// Per lane and perturbation: d eta and d Lambda; then the fused point's
// change dX along the pair's own directions (perturbations 0 .. 6).
constexpr int kOwnDirections = 7;
struct StereoFusionChanges {
  double dEta[kFusionPerturbations][3][kFusionLanes] = {};
  double dLambda[kFusionPerturbations][9][kFusionLanes] = {};
  double dX[kOwnDirections][3][kFusionLanes] = {};
};

// Forms what the pair's perturbations reuse, from Pc to L and L h, of lanes
// 0 .. count - 1 from their s, center, Rk, Sigma and the shared c0 and R0
// (M = H R0 Rk^T G is not kept), on the fastest path; lanes up to the next
// multiple of the vector width too.
void stereoFusionPairTerms(StereoFusionLanes &lanes, int count);

// The same on the portable and the AVX path; for tests.
void stereoFusionPairTermsPortable(StereoFusionLanes &lanes, int count);
void stereoFusionPairTermsAvx(StereoFusionLanes &lanes, int count);

// Forms the changes of lanes 0 .. count - 1 (at most kFusionLanes; lanes up
// to the next multiple of the vector width are formed too, from whatever
// they hold). The time-shift perturbation only when `withTimeShift`.
void stereoFusionPerturbations(const StereoFusionLanes &lanes, int count, bool withTimeShift,
                               StereoFusionChanges &changes);

// The same on the portable path (two lanes at a time), which
// stereoFusionPerturbations takes on processors without AVX; for tests.
void stereoFusionPerturbationsPortable(const StereoFusionLanes &lanes, int count,
                                       bool withTimeShift, StereoFusionChanges &changes);

// The AVX path (four lanes at a time), which stereoFusionPerturbations takes
// on processors with AVX but without AVX-512F; for tests, on processors with
// AVX only.
void stereoFusionPerturbationsAvx(const StereoFusionLanes &lanes, int count, bool withTimeShift,
                                  StereoFusionChanges &changes);

// dX = T (d eta - d Lambda x) of lanes 0 .. count - 1 along the pair's own
// directions, with T = toWorld Lambda^-1 (3 x 3, column-major) and the fused
// point x, on the fastest path.
void stereoFusionPointChanges(StereoFusionChanges &changes, int count, const double *x,
                              const double *T);

// The same on the portable and the AVX path; for tests.
void stereoFusionPointChangesPortable(StereoFusionChanges &changes, int count, const double *x,
                                      const double *T);
void stereoFusionPointChangesAvx(StereoFusionChanges &changes, int count, const double *x,
                                 const double *T);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_STEREO_FUSION_LANES_H_
