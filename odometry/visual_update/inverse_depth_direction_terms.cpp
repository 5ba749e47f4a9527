// The direction terms of one inverse-depth entry, lane by lane. Each lane
// repeats the single-direction form's operations in its order:
//   dh      = ((theta_0 dQ e1 + theta_1 dQ e2) + dQ e3) + theta_2 dd,
//   dDiag   = (-dh_z) iz2,
//   d02     = (-dh_x) iz2 + (((2 h_x) dh_z) iz2) iz   (d12 alike with y),
//   dJ(0,j) = -(dDiag B(0,j) + d02 B(2,j)) - (iz dB(0,j) + P(0,2) dB(2,j)),
//   dr_0    = -(iz dh_x + P(0,2) dh_z),
//   v_r     = dr_r - ((dJ(r,0) s_0 + dJ(r,1) s_1) + dJ(r,2) s_2),
//   out_j   = (dJ(0,j) w_0 + dJ(1,j) w_1) + (J(0,j) v_0 + J(1,j) v_1).
// The lanes are independent, so they are formed two (SSE2), four (AVX) or
// eight (AVX-512) at a time with the compiler's vector types: every vector
// operation is the scalar operation in each lane (products rounded before
// they are added: the kernels enable no fused multiply-add), which keeps the
// bits. The unit changes of theta have dB = 0 and skip the last term of dJ:
// where a vector holds lanes of both kinds, it forms that term and then
// keeps, lane by lane, the dJ without it for theta's lanes (subtracting a
// zero product would turn a -0 into +0).

#include "odometry/visual_update/inverse_depth_direction_terms.h"

#include <cstring>

#include "util/cpu_features.h"

namespace odometry {

namespace {

typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));
typedef double Oct __attribute__((vector_size(64)));

// The lane masks of each vector type.
template <typename V>
struct MaskOf;
template <>
struct MaskOf<Pair> {
  typedef long long Type __attribute__((vector_size(16)));
};
template <>
struct MaskOf<Quad> {
  typedef long long Type __attribute__((vector_size(32)));
};
template <>
struct MaskOf<Oct> {
  typedef long long Type __attribute__((vector_size(64)));
};

// Vectors only pass by reference between these helpers: a wide vector passed
// by value outside a function compiled for it would change the call
// convention.
template <typename V>
inline __attribute__((always_inline)) void splat(V &v, double x) {
  for (std::size_t i = 0; i < sizeof(V) / sizeof(double); ++i) v[i] = x;
}

template <typename V>
inline __attribute__((always_inline)) void load(V &v, const double *p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename V>
inline __attribute__((always_inline)) void store(double *p, const V &v) {
  std::memcpy(p, &v, sizeof v);
}

// Lane by lane `a` where the lane index is below `limit`, else `b`: a choice
// of bits, no arithmetic.
template <typename V>
inline __attribute__((always_inline)) void chooseBelow(V &a, const V &b, int first, int limit) {
  using Mask = typename MaskOf<V>::Type;
  Mask below;
  for (std::size_t i = 0; i < sizeof(V) / sizeof(double); ++i) {
    below[i] = first + static_cast<int>(i) < limit ? -1 : 0;
  }
  a = (V)(((Mask)a & below) | ((Mask)b & ~below));
}

// Lanes 0 .. total - 1 (rounded up to the vector width; the lane arrays have
// room) of the terms for the changes dh, with dB = [dQ e1, dQ e2, dd] of
// `geometry` in the lanes below `moved` and dB = 0 in the others.
template <typename V>
inline __attribute__((always_inline)) void termLanes(const DirectionTermEntry &e,
                                                     const double (*dh)[kDirectionLanes],
                                                     const GeometryLanes &geometry, int moved,
                                                     int total, double (*out)[kDirectionLanes],
                                                     double (*sums)[kDirectionLanes]) {
  constexpr int width = sizeof(V) / sizeof(double);
  V iz, iz2, twoHx, twoHy, p02, p12, B[9], J[6], w0, w1, s0, s1, s2;
  splat(iz, e.iz);
  splat(iz2, e.iz2);
  splat(twoHx, e.twoHx);
  splat(twoHy, e.twoHy);
  splat(p02, e.p02);
  splat(p12, e.p12);
  for (int k = 0; k < 9; ++k) splat(B[k], e.B[k]);
  for (int k = 0; k < 6; ++k) splat(J[k], e.J[k]);
  splat(w0, e.w[0]);
  splat(w1, e.w[1]);
  splat(s0, e.s[0]);
  splat(s1, e.s[1]);
  splat(s2, e.s[2]);
  for (int l = 0; l < total; l += width) {
    V dhx, dhy, dhz;
    load(dhx, dh[0] + l);
    load(dhy, dh[1] + l);
    load(dhz, dh[2] + l);
    const V dDiagonal = -dhz * iz2;
    const V d02 = -dhx * iz2 + twoHx * dhz * iz2 * iz;
    const V d12 = -dhy * iz2 + twoHy * dhz * iz2 * iz;
    V dJ[6];  // column-major 2 x 3
    for (int j = 0; j < 3; ++j) {
      dJ[2 * j] = -(dDiagonal * B[3 * j] + d02 * B[3 * j + 2]);
      dJ[2 * j + 1] = -(dDiagonal * B[3 * j + 1] + d12 * B[3 * j + 2]);
    }
    if (l < moved) {
      // Rows 0..2 of dB's column j: rows 3j.. of dQ for j < 2, dd for j = 2.
      const bool mixed = l + width > moved;
      for (int j = 0; j < 3; ++j) {
        const int row = j < 2 ? 3 * j : 9;
        V b0, b1, b2;
        load(b0, geometry.rows[row] + l);
        load(b1, geometry.rows[row + 1] + l);
        load(b2, geometry.rows[row + 2] + l);
        V dJ0 = dJ[2 * j] - (iz * b0 + p02 * b2);
        V dJ1 = dJ[2 * j + 1] - (iz * b1 + p12 * b2);
        if (mixed) {
          chooseBelow(dJ0, dJ[2 * j], l, moved);
          chooseBelow(dJ1, dJ[2 * j + 1], l, moved);
        }
        dJ[2 * j] = dJ0;
        dJ[2 * j + 1] = dJ1;
      }
    }
    const V dr0 = -(iz * dhx + p02 * dhz);
    const V dr1 = -(iz * dhy + p12 * dhz);
    const V v0 = dr0 - (dJ[0] * s0 + dJ[2] * s1 + dJ[4] * s2);
    const V v1 = dr1 - (dJ[1] * s0 + dJ[3] * s1 + dJ[5] * s2);
    const V term[3] = {(dJ[0] * w0 + dJ[1] * w1) + (J[0] * v0 + J[1] * v1),
                       (dJ[2] * w0 + dJ[3] * w1) + (J[2] * v0 + J[3] * v1),
                       (dJ[4] * w0 + dJ[5] * w1) + (J[4] * v0 + J[5] * v1)};
    for (int j = 0; j < 3; ++j) {
      store(out[j] + l, term[j]);
      if (sums != nullptr) {
        V sum;
        load(sum, sums[j] + l);
        store(sums[j] + l, sum + term[j]);
      }
    }
  }
}

// dh of the geometry lanes at theta and of theta's unit changes after them,
// then their terms.
template <typename V>
inline __attribute__((always_inline)) void entryLanes(const DirectionTermEntry &e,
                                                      const double *theta,
                                                      const GeometryLanes &geometry, int lanes,
                                                      double (*out)[kDirectionLanes],
                                                      double (*sums)[kDirectionLanes] = nullptr) {
  constexpr int width = sizeof(V) / sizeof(double);
  const int total = lanes + kThetaLanes;
  V t0, t1, t2;
  splat(t0, theta[0]);
  splat(t1, theta[1]);
  splat(t2, theta[2]);
  const auto &g = geometry.rows;
  // Formed for every lane the terms read (the unused ones from zeros), then
  // theta's lanes written over.
  double dh[3][kDirectionLanes];
  for (int l = 0; l < total; l += width) {
    for (int r = 0; r < 3; ++r) {
      V q0, q1, q2, dd;
      load(q0, g[r] + l);
      load(q1, g[3 + r] + l);
      load(q2, g[6 + r] + l);
      load(dd, g[9 + r] + l);
      store(dh[r] + l, t0 * q0 + t1 * q1 + q2 + t2 * dd);
    }
  }
  const double *B = e.B;
  for (int m = 0; m < kThetaLanes; ++m) {
    // dh = B e_m as Eigen's fixed-size product forms it: rows 0 and 1 summed
    // from the left, row 2 adds its last two products first.
    const double u[3] = {m == 0 ? 1.0 : 0.0, m == 1 ? 1.0 : 0.0, m == 2 ? 1.0 : 0.0};
    dh[0][lanes + m] = B[0] * u[0] + B[3] * u[1] + B[6] * u[2];
    dh[1][lanes + m] = B[1] * u[0] + B[4] * u[1] + B[7] * u[2];
    dh[2][lanes + m] = B[2] * u[0] + (B[5] * u[1] + B[8] * u[2]);
  }
  termLanes<V>(e, dh, geometry, lanes, total, out, sums);
}

// The terms, and with `sums` the terms added to them and the entry's own
// columns written (see addEntryDirectionTerms).
template <typename V>
inline __attribute__((always_inline)) void entryTerms(
    const DirectionTermEntry &e, const double *theta, const GeometryLanes &geometry, int lanes,
    double (*out)[kDirectionLanes], double (*sums)[kDirectionLanes], const OwnColumns *own) {
  if (sums == nullptr) {
    entryLanes<V>(e, theta, geometry, lanes, out);
    return;
  }
  double terms[3][kDirectionLanes];
  entryLanes<V>(e, theta, geometry, lanes, terms, sums);
  for (int l = 0; l < own->lanes; ++l) {
    for (int r = 0; r < 3; ++r) {
      own->columns[3 * l + r] = l < own->negated ? 0.0 - terms[r][l] : 0.0 + terms[r][l];
    }
  }
}

__attribute__((target("avx"))) void entryTermsAvx(const DirectionTermEntry &e, const double *theta,
                                                  const GeometryLanes &geometry, int lanes,
                                                  double (*out)[kDirectionLanes],
                                                  double (*sums)[kDirectionLanes],
                                                  const OwnColumns *own) {
  entryTerms<Quad>(e, theta, geometry, lanes, out, sums, own);
}

__attribute__((target("avx512f"))) void entryTermsAvx512(
    const DirectionTermEntry &e, const double *theta, const GeometryLanes &geometry, int lanes,
    double (*out)[kDirectionLanes], double (*sums)[kDirectionLanes], const OwnColumns *own) {
  entryTerms<Oct>(e, theta, geometry, lanes, out, sums, own);
}

void entryTermsPortable(const DirectionTermEntry &e, const double *theta,
                        const GeometryLanes &geometry, int lanes, double (*out)[kDirectionLanes],
                        double (*sums)[kDirectionLanes], const OwnColumns *own) {
  entryTerms<Pair>(e, theta, geometry, lanes, out, sums, own);
}

using EntryTermsKernel = void (*)(const DirectionTermEntry &, const double *, const GeometryLanes &,
                                  int, double (*)[kDirectionLanes], double (*)[kDirectionLanes],
                                  const OwnColumns *);

EntryTermsKernel kernelOfWidth(int width) {
  if (width == 8) return entryTermsAvx512;
  if (width == 4) return entryTermsAvx;
  return entryTermsPortable;
}

int widestRunning() {
  if (util::cpuHasAvx512F()) return 8;
  if (util::cpuHasAvx()) return 4;
  return 2;
}

EntryTermsKernel widestKernel() {
  static const EntryTermsKernel kernel = kernelOfWidth(widestRunning());
  return kernel;
}

}  // namespace

bool directionLaneWidthRuns(int width) {
  if (width == 8) return util::cpuHasAvx512F();
  if (width == 4) return util::cpuHasAvx();
  return width == 2;
}

void entryDirectionTerms(const DirectionTermEntry &e, const Eigen::Vector3d &theta,
                         const GeometryLanes &geometry, int lanes,
                         double (&out)[3][kDirectionLanes]) {
  widestKernel()(e, theta.data(), geometry, lanes, out, nullptr, nullptr);
}

void entryDirectionTermsWith(int width, const DirectionTermEntry &e, const Eigen::Vector3d &theta,
                             const GeometryLanes &geometry, int lanes,
                             double (&out)[3][kDirectionLanes]) {
  kernelOfWidth(width)(e, theta.data(), geometry, lanes, out, nullptr, nullptr);
}

void addEntryDirectionTerms(const DirectionTermEntry &e, const Eigen::Vector3d &theta,
                            const GeometryLanes &geometry, int lanes,
                            double (&sums)[3][kDirectionLanes], const OwnColumns &own) {
  double unused[3][kDirectionLanes];
  widestKernel()(e, theta.data(), geometry, lanes, unused, sums, &own);
}

void addEntryDirectionTermsWith(int width, const DirectionTermEntry &e,
                                const Eigen::Vector3d &theta, const GeometryLanes &geometry,
                                int lanes, double (&sums)[3][kDirectionLanes],
                                const OwnColumns &own) {
  double unused[3][kDirectionLanes];
  kernelOfWidth(width)(e, theta.data(), geometry, lanes, unused, sums, &own);
}

}  // namespace odometry
