#include "tracker/features/cheirality_votes.h"

#include <cstring>

#include "util/cpu_features.h"

namespace tracker {
namespace {

// Four doubles in one value and their comparison masks. Never passed by
// value, so that no calling convention depends on the target.
using Quad = double __attribute__((vector_size(32)));
using QuadMask = long long __attribute__((vector_size(32)));

constexpr int kPoints = 5;
// Ten (rotation, point) pairs, lane 5 r + i, padded to three quads.
constexpr int kLanes = 12;

#define ORVANDEL_ALWAYS_INLINE inline __attribute__((always_inline))

ORVANDEL_ALWAYS_INLINE void load(Quad &quad, const double *p) {
  std::memcpy(&quad, p, sizeof(Quad));
}

ORVANDEL_ALWAYS_INLINE void votes(const double *rotations, const double *t, const double *x,
                                  const double *y, const double *u, const double *v,
                                  int counts[4]) {
  // The operands lane by lane. The padding lanes are all zero: a = 0 makes
  // aa bb - ab ab = 0, so they are skipped like a degenerate pair.
  alignas(32) double r[9][kLanes] = {}, px[kLanes] = {}, py[kLanes] = {}, qu[kLanes] = {},
                     qv[kLanes] = {};
  for (int lane = 0; lane < 2 * kPoints; ++lane) {
    const int rotation = lane / kPoints, point = lane % kPoints;
    for (int k = 0; k < 9; ++k) r[k][lane] = rotations[9 * rotation + k];
    px[lane] = x[point];
    py[lane] = y[point];
    qu[lane] = u[point];
    qv[lane] = v[point];
  }
  long long positive[kLanes], negative[kLanes];
  for (int q = 0; q < kLanes / 4; ++q) {
    Quad m[9], xs, ys, us, vs;
    for (int k = 0; k < 9; ++k) load(m[k], r[k] + 4 * q);
    load(xs, px + 4 * q);
    load(ys, py + 4 * q);
    load(us, qu + 4 * q);
    load(vs, qv + 4 * q);
    const Quad a0 = (m[0] * xs + m[1] * ys) + m[2];
    const Quad a1 = (m[3] * xs + m[4] * ys) + m[5];
    const Quad a2 = (m[6] * xs + m[7] * ys) + m[8];
    const Quad aa = (a0 * a0 + a1 * a1) + a2 * a2;
    const Quad bb = (us * us + vs * vs) + 1.0;
    const Quad ab = (a0 * us + a1 * vs) + a2;
    const Quad at = (a0 * t[0] + a1 * t[1]) + a2 * t[2];
    const Quad bt = (us * t[0] + vs * t[1]) + t[2];
    const Quad determinant = aa * bb - ab * ab;
    // |determinant| < 1e-14 skips; NaN does not (and then fails both tests).
    const QuadMask counted = ~((determinant < 1e-14) & (determinant > -1e-14));
    const Quad first = ab * bt - bb * at;
    const Quad second = aa * bt - ab * at;
    const QuadMask ahead = counted & (first > 0.0) & (second > 0.0);
    const QuadMask behind = counted & (first < 0.0) & (second < 0.0);
    std::memcpy(positive + 4 * q, &ahead, sizeof(ahead));
    std::memcpy(negative + 4 * q, &behind, sizeof(behind));
  }
  for (int c = 0; c < 4; ++c) counts[c] = 0;
  for (int lane = 0; lane < 2 * kPoints; ++lane) {
    const int rotation = lane / kPoints;
    counts[2 * rotation] -= static_cast<int>(positive[lane]);  // each mask is 0 or -1
    counts[2 * rotation + 1] -= static_cast<int>(negative[lane]);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx"))) void votesAvx(const double *rotations, const double *t,
                                             const double *x, const double *y, const double *u,
                                             const double *v, int counts[4]) {
  votes(rotations, t, x, y, u, v, counts);
}
#endif

#undef ORVANDEL_ALWAYS_INLINE

}  // namespace

void cheiralityVotesBaseline(const double *rotations, const double *t, const double *x,
                             const double *y, const double *u, const double *v, int counts[4]) {
  votes(rotations, t, x, y, u, v, counts);
}

void cheiralityVotes(const double *rotations, const double *t, const double *x, const double *y,
                     const double *u, const double *v, int counts[4]) {
#if defined(__x86_64__)
  if (util::cpuHasAvx()) return votesAvx(rotations, t, x, y, u, v, counts);
#endif
  cheiralityVotesBaseline(rotations, t, x, y, u, v, counts);
}

}  // namespace tracker
