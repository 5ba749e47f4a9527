// The stereo-point fusion's work per pair, lane by lane: the terms of the
// pair (its points, their inverse-depth projections, the products that its
// perturbations reuse, the information L of h), its twelve perturbations and
// the point's change along its own directions. A pair's perturbation moves its stereo point by ds,
// its camera centre by dck, its rotation by dRk or the reference rotation by dR0 (one of them at a
// time):
//   dW  = 0 + (dck | dRk^T Pc | Rk^T (G ds)),   dP0 = R0 dW (+ dR0 d),
//   dh  = H dP0,
//   dM  = (sum_m dP0_m dH_m) R0 Rk^T G
//         + (H dR0) Rk^T G | (H R0 dRk^T) G | H R0 Rk^T (sum_m ds_m dG_m),
//   half = dM Sigma M^T,   dLambda = ((-L) (half + half^T)) L,
//   dEta = dLambda h + L dh.
// A change that is absent adds nothing at all: dW starts from +0 (which turns
// a -0 into +0) and dP0 = R0 dW is formed even for dW = 0, as the single-pair
// form does.
//
// Every 3 x 3 product (matrix by matrix or vector) sums rows 0 and 1 from the
// left, ((a0 b0 + a1 b1) + a2 b2), and row 2 adds its last two products first,
// (a0 b0 + (a1 b1 + a2 b2)): Eigen forms two rows in a packet and reduces the
// last one by halves. A transposed matrix times a vector sums every row from
// the left. A sum `A += B C` adds the whole product to A.
//
// The lanes are independent, so they are formed two (SSE2), four (AVX) or
// eight (AVX-512F) at a time with the compiler's vector types: every vector
// operation is the scalar operation in each lane, products rounded before
// they are added (the file is compiled without contraction into fused
// multiply-adds), which keeps the bits.

#include "odometry/visual_update/stereo_fusion_lanes.h"

#include <cstring>

#include "util/cpu_features.h"

namespace odometry {

namespace {

typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));
typedef double Oct __attribute__((vector_size(64)));

#define LANE_INLINE inline __attribute__((always_inline))

// Vectors only pass by reference between these helpers: a 32- or 64-byte
// vector passed by value outside an AVX function would change the call
// convention.
template <typename V>
LANE_INLINE void splat(V &v, double x) {
  double lanes[sizeof(V) / sizeof(double)];
  for (double &lane : lanes) lane = x;
  std::memcpy(&v, lanes, sizeof v);
}

template <typename V>
LANE_INLINE void load(V &v, const double *p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename V>
LANE_INLINE void store(double *p, const V &v) {
  std::memcpy(p, &v, sizeof v);
}

template <typename V, int n>
LANE_INLINE void loadRows(V (&v)[n], const double (*rows)[kFusionLanes], int lane) {
  for (int e = 0; e < n; ++e) load(v[e], rows[e] + lane);
}

// Entry `row` of a 3 x 3 product, from its three products.
template <typename V>
LANE_INLINE void sum3(V &out, int row, const V &p0, const V &p1, const V &p2) {
  out = row < 2 ? (p0 + p1) + p2 : p0 + (p1 + p2);
}

// out = X Y.
template <typename V>
LANE_INLINE void product(const V (&X)[9], const V (&Y)[9], V (&out)[9]) {
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      sum3(out[r + 3 * c], r, X[r] * Y[3 * c], X[r + 3] * Y[3 * c + 1], X[r + 6] * Y[3 * c + 2]);
    }
  }
}

// A += X Y.
template <typename V>
LANE_INLINE void addProduct(V (&A)[9], const V (&X)[9], const V (&Y)[9]) {
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      V entry;
      sum3(entry, r, X[r] * Y[3 * c], X[r + 3] * Y[3 * c + 1], X[r + 6] * Y[3 * c + 2]);
      A[r + 3 * c] = A[r + 3 * c] + entry;
    }
  }
}

// out = X Y^T.
template <typename V>
LANE_INLINE void productTransposed(const V (&X)[9], const V (&Y)[9], V (&out)[9]) {
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      sum3(out[r + 3 * c], r, X[r] * Y[c], X[r + 3] * Y[c + 3], X[r + 6] * Y[c + 6]);
    }
  }
}

// out = X v.
template <typename V>
LANE_INLINE void apply(const V (&X)[9], const V (&v)[3], V (&out)[3]) {
  for (int r = 0; r < 3; ++r) sum3(out[r], r, X[r] * v[0], X[r + 3] * v[1], X[r + 6] * v[2]);
}

// out = 0 + X^T v (the transposed form sums every row from the left).
template <typename V>
LANE_INLINE void zeroPlusTransposedApply(const V (&X)[9], const V (&v)[3], V (&out)[3]) {
  V zero;
  splat(zero, 0.0);
  for (int r = 0; r < 3; ++r) {
    out[r] = zero + ((X[3 * r] * v[0] + X[3 * r + 1] * v[1]) + X[3 * r + 2] * v[2]);
  }
}

// out = v_0 D_0 + v_1 D_1 + v_2 D_2.
template <typename V>
LANE_INLINE void along(const V (&D)[3][9], const V (&v)[3], V (&out)[9]) {
  for (int e = 0; e < 9; ++e) out[e] = (v[0] * D[0][e] + v[1] * D[1][e]) + v[2] * D[2][e];
}

template <typename V, int n>
LANE_INLINE void storeRows(double (*rows)[kFusionLanes], int lane, const V (&v)[n]) {
  for (int e = 0; e < n; ++e) store(rows[e] + lane, v[e]);
}

// |C|: Eigen sums the squares of the nine entries in two-entry packets,
// (P01 + P23) + (P45 + P67), then adds the packet's two halves and the last
// square.
template <typename V>
LANE_INLINE void frobeniusNorm(const V (&C)[9], V &norm) {
  V q[9];
  for (int e = 0; e < 9; ++e) q[e] = C[e] * C[e];
  const V even = (q[0] + q[2]) + (q[4] + q[6]);
  const V odd = (q[1] + q[3]) + (q[5] + q[7]);
  const V squared = (even + odd) + q[8];
  for (std::size_t i = 0; i < sizeof(V) / sizeof(double); ++i) norm[i] = __builtin_sqrt(squared[i]);
}

// C^-1 as Eigen forms a 3 x 3 inverse: the cofactors
//   c_ij = C(i+1, j+1) C(i+2, j+2) - C(i+1, j+2) C(i+2, j+1)  (indices mod 3),
// the determinant from the first column's, (c00 C00 + c10 C10) + c20 C20,
// and every entry of the transposed cofactor matrix times 1 / det.
template <typename V>
LANE_INLINE void cofactor(const V (&C)[9], int i, int j, V &out) {
  const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
  out = C[i1 + 3 * j1] * C[i2 + 3 * j2] - C[i1 + 3 * j2] * C[i2 + 3 * j1];
}

template <typename V>
LANE_INLINE void inverse(const V (&C)[9], V (&L)[9]) {
  V cofactors[9];  // cofactors[i + 3 j] = c_ij
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) cofactor(C, i, j, cofactors[i + 3 * j]);
  }
  const V det = (cofactors[0] * C[0] + cofactors[1] * C[1]) + cofactors[2] * C[2];
  V one;
  splat(one, 1.0);
  const V inverseDet = one / det;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) L[j + 3 * i] = cofactors[i + 3 * j] * inverseDet;
  }
}

// g(p) = (p_x / p_z, p_y / p_z, 1 / p_z) with its derivative J and J's
// derivatives dJ_m, as util::inverseDepthProjection writes them (zeros are
// +0).
template <typename V>
LANE_INLINE void inverseDepthProjection(const V (&p)[3], V (&g)[3], V (&J)[9], V (&dJ)[3][9]) {
  V one, two, zero;
  splat(one, 1.0);
  splat(two, 2.0);
  splat(zero, 0.0);
  const V iz = one / p[2];
  const V iz2 = iz * iz;
  const V iz3 = iz2 * iz;
  for (V &e : J) e = zero;
  J[0] = iz;
  J[4] = iz;
  J[6] = -p[0] * iz2;
  J[7] = -p[1] * iz2;
  J[8] = -iz2;
  for (auto &m : dJ) {
    for (V &e : m) e = zero;
  }
  dJ[0][6] = -iz2;
  dJ[1][7] = -iz2;
  dJ[2][0] = -iz2;
  dJ[2][4] = -iz2;
  dJ[2][6] = two * p[0] * iz3;
  dJ[2][7] = two * p[1] * iz3;
  dJ[2][8] = two * iz3;
  g[0] = p[0] * iz;
  g[1] = p[1] * iz;
  g[2] = iz;
}

// What each pair's perturbations reuse, C and its inverse:
//   Pc = g(s), W = c + Rk^T Pc (Rk^T Pc summed from the left, Rk^T being a
//   transposed view), d = W - c0, h = g(R0 d), with G, dG, H, dH,
//   RkTG = Rk^T G (every row summed from the left, Rk^T being a transposed
//   view), R0RkTG = R0 RkTG, HR0 = H R0, HR0RkT = HR0 Rk^T,
//   M = H R0RkTG, SigmaMT = Sigma M^T, C = M SigmaMT, L = C^-1, L h.
template <typename V>
LANE_INLINE void pairTermLanes(StereoFusionLanes &b, int count) {
  constexpr int width = sizeof(V) / sizeof(double);
  V R0[9], c0[3];
  for (int e = 0; e < 9; ++e) splat(R0[e], b.R0[e]);
  for (int r = 0; r < 3; ++r) splat(c0[r], b.c0[r]);
  for (int lane = 0; lane < count; lane += width) {
    V s[3], center[3], Rk[9], Sigma[9];
    loadRows(s, b.s, lane);
    loadRows(center, b.center, lane);
    loadRows(Rk, b.Rk, lane);
    loadRows(Sigma, b.Sigma, lane);
    V Pc[3], G[9], dG[3][9], W[3], d[3], P0[3], h[3], H[9], dH[3][9];
    inverseDepthProjection(s, Pc, G, dG);
    for (int r = 0; r < 3; ++r) {
      W[r] = center[r] + ((Rk[3 * r] * Pc[0] + Rk[3 * r + 1] * Pc[1]) + Rk[3 * r + 2] * Pc[2]);
      d[r] = W[r] - c0[r];
    }
    apply(R0, d, P0);
    inverseDepthProjection(P0, h, H, dH);
    storeRows(b.Pc, lane, Pc);
    storeRows(b.G, lane, G);
    storeRows(b.W, lane, W);
    storeRows(b.d, lane, d);
    storeRows(b.h, lane, h);
    storeRows(b.H, lane, H);
    for (int m = 0; m < 3; ++m) {
      storeRows(b.dG[m], lane, dG[m]);
      storeRows(b.dH[m], lane, dH[m]);
    }
    V RkTG[9], R0RkTG[9], HR0[9], HR0RkT[9], M[9], SigmaMT[9], C[9];
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < 3; ++r) {
        RkTG[r + 3 * c] =
            (Rk[3 * r] * G[3 * c] + Rk[3 * r + 1] * G[3 * c + 1]) + Rk[3 * r + 2] * G[3 * c + 2];
      }
    }
    product(R0, RkTG, R0RkTG);
    product(H, R0, HR0);
    productTransposed(HR0, Rk, HR0RkT);
    product(H, R0RkTG, M);
    productTransposed(Sigma, M, SigmaMT);
    product(M, SigmaMT, C);
    storeRows(b.RkTG, lane, RkTG);
    storeRows(b.R0RkTG, lane, R0RkTG);
    storeRows(b.HR0, lane, HR0);
    storeRows(b.HR0RkT, lane, HR0RkT);
    storeRows(b.SigmaMT, lane, SigmaMT);
    storeRows(b.C, lane, C);
    V norm, L[9];
    frobeniusNorm(C, norm);
    store(b.normC + lane, norm);
    inverse(C, L);
    storeRows(b.L, lane, L);
    V Lh[3];
    apply(L, h, Lh);
    storeRows(b.Lh, lane, Lh);
  }
}

// One group of lanes starting at `lane`, the width of V.
template <typename V>
struct PairLanes {
  V H[9], dH[3][9], R0RkTG[9], SigmaMT[9], L[9], negativeL[9], h[3];
  V R0[9];

  LANE_INLINE void loadShared(const StereoFusionLanes &b, int lane) {
    loadRows(H, b.H, lane);
    for (int m = 0; m < 3; ++m) loadRows(dH[m], b.dH[m], lane);
    loadRows(R0RkTG, b.R0RkTG, lane);
    loadRows(SigmaMT, b.SigmaMT, lane);
    loadRows(L, b.L, lane);
    for (int e = 0; e < 9; ++e) negativeL[e] = -L[e];
    loadRows(h, b.h, lane);
    for (int e = 0; e < 9; ++e) splat(R0[e], b.R0[e]);
  }

  // dh and the first term of dM, from dP0.
  LANE_INLINE void fromP0(const V (&dP0)[3], V (&dh)[3], V (&dM)[9]) const {
    apply(H, dP0, dh);
    V weighted[9];
    along(dH, dP0, weighted);
    product(weighted, R0RkTG, dM);
  }

  // d eta and d Lambda from dM and dh, into output slot `slot`.
  LANE_INLINE void finish(const V (&dM)[9], const V (&dh)[3], StereoFusionChanges &out, int lane,
                          int slot) const {
    V half[9], sum[9], left[9], dLambda[9];
    product(dM, SigmaMT, half);
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < 3; ++r) sum[r + 3 * c] = half[r + 3 * c] + half[c + 3 * r];
    }
    product(negativeL, sum, left);
    product(left, L, dLambda);
    V first[3], second[3];
    apply(dLambda, h, first);
    apply(L, dh, second);
    for (int r = 0; r < 3; ++r) store(out.dEta[slot][r] + lane, first[r] + second[r]);
    for (int e = 0; e < 9; ++e) store(out.dLambda[slot][e] + lane, dLambda[e]);
  }
};

template <typename V>
LANE_INLINE void centerPerturbations(const PairLanes<V> &p, int lane, StereoFusionChanges &out) {
  for (int t = 0; t < 3; ++t) {
    // dW = 0 + e_t is e_t itself.
    V dW[3], dP0[3], dh[3], dM[9];
    for (int i = 0; i < 3; ++i) splat(dW[i], i == t ? 1.0 : 0.0);
    apply(p.R0, dW, dP0);
    p.fromP0(dP0, dh, dM);
    p.finish(dM, dh, out, lane, kCenterPerturbations + t);
  }
}

template <typename V>
LANE_INLINE void ownRotationPerturbations(const PairLanes<V> &p, const StereoFusionLanes &b,
                                          int lane, StereoFusionChanges &out) {
  V Pc[3], G[9], HR0[9];
  loadRows(Pc, b.Pc, lane);
  loadRows(G, b.G, lane);
  loadRows(HR0, b.HR0, lane);
  for (int l = 0; l < 4; ++l) {
    V dRk[9], dW[3], dP0[3], dh[3], dM[9], HR0dRkT[9];
    loadRows(dRk, b.dRk[l], lane);
    zeroPlusTransposedApply(dRk, Pc, dW);
    apply(p.R0, dW, dP0);
    p.fromP0(dP0, dh, dM);
    productTransposed(HR0, dRk, HR0dRkT);
    addProduct(dM, HR0dRkT, G);
    p.finish(dM, dh, out, lane, kOwnRotationPerturbations + l);
  }
}

template <typename V>
LANE_INLINE void referenceRotationPerturbations(const PairLanes<V> &p, const StereoFusionLanes &b,
                                                int lane, StereoFusionChanges &out) {
  V d[3], RkTG[9], zero[3], R0Zero[3];
  loadRows(d, b.d, lane);
  loadRows(RkTG, b.RkTG, lane);
  // dW = 0: R0 dW carries the signs of R0's zero products.
  for (int i = 0; i < 3; ++i) splat(zero[i], 0.0);
  apply(p.R0, zero, R0Zero);
  for (int l = 0; l < 4; ++l) {
    V dR0[9], moved[3], dP0[3], dh[3], dM[9], HdR0[9];
    for (int e = 0; e < 9; ++e) splat(dR0[e], b.dR0[l][e]);
    apply(dR0, d, moved);
    for (int i = 0; i < 3; ++i) dP0[i] = R0Zero[i] + moved[i];
    p.fromP0(dP0, dh, dM);
    product(p.H, dR0, HdR0);
    addProduct(dM, HdR0, RkTG);
    p.finish(dM, dh, out, lane, kReferenceRotationPerturbations + l);
  }
}

template <typename V>
LANE_INLINE void timeShiftPerturbation(const PairLanes<V> &p, const StereoFusionLanes &b, int lane,
                                       StereoFusionChanges &out) {
  V ds[3], G[9], Rk[9], dG[3][9], HR0RkT[9];
  loadRows(ds, b.ds, lane);
  loadRows(G, b.G, lane);
  loadRows(Rk, b.Rk, lane);
  for (int m = 0; m < 3; ++m) loadRows(dG[m], b.dG[m], lane);
  loadRows(HR0RkT, b.HR0RkT, lane);
  V Gds[3], dW[3], dP0[3], dh[3], dM[9], weighted[9];
  apply(G, ds, Gds);
  zeroPlusTransposedApply(Rk, Gds, dW);
  apply(p.R0, dW, dP0);
  p.fromP0(dP0, dh, dM);
  along(dG, ds, weighted);
  addProduct(dM, HR0RkT, weighted);
  p.finish(dM, dh, out, lane, kTimeShiftPerturbation);
}

template <typename V>
LANE_INLINE void perturbationLanes(const StereoFusionLanes &b, int count, bool withTimeShift,
                                   StereoFusionChanges &out) {
  constexpr int width = sizeof(V) / sizeof(double);
  for (int lane = 0; lane < count; lane += width) {
    PairLanes<V> p;
    p.loadShared(b, lane);
    centerPerturbations(p, lane, out);
    ownRotationPerturbations(p, b, lane, out);
    referenceRotationPerturbations(p, b, lane, out);
    if (withTimeShift) timeShiftPerturbation(p, b, lane, out);
  }
}

// dX = T (d eta - d Lambda x) along the own directions, both products in
// Eigen's order.
template <typename V>
LANE_INLINE void pointChangeLanes(StereoFusionChanges &c, int count, const double *x,
                                  const double *T) {
  constexpr int width = sizeof(V) / sizeof(double);
  V xs[3], Ts[9];
  for (int r = 0; r < 3; ++r) splat(xs[r], x[r]);
  for (int e = 0; e < 9; ++e) splat(Ts[e], T[e]);
  for (int lane = 0; lane < count; lane += width) {
    for (int u = 0; u < kOwnDirections; ++u) {
      V dEta[3], dLambda[9], dLambdaX[3], v[3], dX[3];
      loadRows(dEta, c.dEta[u], lane);
      loadRows(dLambda, c.dLambda[u], lane);
      apply(dLambda, xs, dLambdaX);
      for (int r = 0; r < 3; ++r) v[r] = dEta[r] - dLambdaX[r];
      apply(Ts, v, dX);
      for (int r = 0; r < 3; ++r) store(c.dX[u][r] + lane, dX[r]);
    }
  }
}

__attribute__((target("avx"))) void pairTermLanesAvx(StereoFusionLanes &b, int count) {
  pairTermLanes<Quad>(b, count);
}

__attribute__((target("avx512f"))) void pairTermLanesAvx512(StereoFusionLanes &b, int count) {
  pairTermLanes<Oct>(b, count);
}

__attribute__((target("avx"))) void perturbationLanesAvx(const StereoFusionLanes &b, int count,
                                                         bool withTimeShift,
                                                         StereoFusionChanges &out) {
  perturbationLanes<Quad>(b, count, withTimeShift, out);
}

__attribute__((target("avx512f"))) void perturbationLanesAvx512(const StereoFusionLanes &b,
                                                                int count, bool withTimeShift,
                                                                StereoFusionChanges &out) {
  perturbationLanes<Oct>(b, count, withTimeShift, out);
}

__attribute__((target("avx"))) void pointChangeLanesAvx(StereoFusionChanges &c, int count,
                                                        const double *x, const double *T) {
  pointChangeLanes<Quad>(c, count, x, T);
}

__attribute__((target("avx512f"))) void pointChangeLanesAvx512(StereoFusionChanges &c, int count,
                                                               const double *x, const double *T) {
  pointChangeLanes<Oct>(c, count, x, T);
}

enum class Path { kPortable, kAvx, kAvx512 };

Path fastestPath() {
  static const Path path = util::cpuHasAvx512F() ? Path::kAvx512
                           : util::cpuHasAvx()   ? Path::kAvx
                                                 : Path::kPortable;
  return path;
}

}  // namespace

void stereoFusionPairTerms(StereoFusionLanes &lanes, int count) {
  switch (fastestPath()) {
    case Path::kAvx512:
      pairTermLanesAvx512(lanes, count);
      return;
    case Path::kAvx:
      pairTermLanesAvx(lanes, count);
      return;
    case Path::kPortable:
      pairTermLanes<Pair>(lanes, count);
      return;
  }
}

void stereoFusionPairTermsPortable(StereoFusionLanes &lanes, int count) {
  pairTermLanes<Pair>(lanes, count);
}

void stereoFusionPairTermsAvx(StereoFusionLanes &lanes, int count) {
  pairTermLanesAvx(lanes, count);
}

void stereoFusionPerturbations(const StereoFusionLanes &lanes, int count, bool withTimeShift,
                               StereoFusionChanges &changes) {
  switch (fastestPath()) {
    case Path::kAvx512:
      perturbationLanesAvx512(lanes, count, withTimeShift, changes);
      return;
    case Path::kAvx:
      perturbationLanesAvx(lanes, count, withTimeShift, changes);
      return;
    case Path::kPortable:
      perturbationLanes<Pair>(lanes, count, withTimeShift, changes);
      return;
  }
}

void stereoFusionPerturbationsPortable(const StereoFusionLanes &lanes, int count,
                                       bool withTimeShift, StereoFusionChanges &changes) {
  perturbationLanes<Pair>(lanes, count, withTimeShift, changes);
}

void stereoFusionPerturbationsAvx(const StereoFusionLanes &lanes, int count, bool withTimeShift,
                                  StereoFusionChanges &changes) {
  perturbationLanesAvx(lanes, count, withTimeShift, changes);
}

void stereoFusionPointChanges(StereoFusionChanges &changes, int count, const double *x,
                              const double *T) {
  switch (fastestPath()) {
    case Path::kAvx512:
      pointChangeLanesAvx512(changes, count, x, T);
      return;
    case Path::kAvx:
      pointChangeLanesAvx(changes, count, x, T);
      return;
    case Path::kPortable:
      pointChangeLanes<Pair>(changes, count, x, T);
      return;
  }
}

void stereoFusionPointChangesPortable(StereoFusionChanges &changes, int count, const double *x,
                                      const double *T) {
  pointChangeLanes<Pair>(changes, count, x, T);
}

void stereoFusionPointChangesAvx(StereoFusionChanges &changes, int count, const double *x,
                                 const double *T) {
  pointChangeLanesAvx(changes, count, x, T);
}

}  // namespace odometry
