#include "tracker/features/cheirality_votes.h"

#include <cstring>

#include "util/cpu_features.h"

namespace tracker {
namespace {

// Four doubles in one value and their comparison masks. Never passed by
// value, so that no calling convention depends on the target.
using Quad = double __attribute__((vector_size(32)));
using QuadMask = long long __attribute__((vector_size(32)));

#define ORVANDEL_ALWAYS_INLINE inline __attribute__((always_inline))

ORVANDEL_ALWAYS_INLINE void load(Quad &quad, const double *p) {
  std::memcpy(&quad, p, sizeof(Quad));
}

ORVANDEL_ALWAYS_INLINE void broadcast(Quad &quad, double value) {
  const double lanes[4] = {value, value, value, value};
  load(quad, lanes);
}

// The lanes that vote for (R, t) and for (R, -t), as 0 or -1 each.
ORVANDEL_ALWAYS_INLINE void laneVotes(const Quad (&m)[9], const Quad &x, const Quad &y,
                                      const Quad &u, const Quad &v, const double *t,
                                      QuadMask &ahead, QuadMask &behind) {
  const Quad a0 = (m[0] * x + m[1] * y) + m[2];
  const Quad a1 = (m[3] * x + m[4] * y) + m[5];
  const Quad a2 = (m[6] * x + m[7] * y) + m[8];
  const Quad aa = (a0 * a0 + a1 * a1) + a2 * a2;
  const Quad bb = (u * u + v * v) + 1.0;
  const Quad ab = (a0 * u + a1 * v) + a2;
  const Quad at = (a0 * t[0] + a1 * t[1]) + a2 * t[2];
  const Quad bt = (u * t[0] + v * t[1]) + t[2];
  const Quad determinant = aa * bb - ab * ab;
  // |determinant| < 1e-14 skips; NaN does not (and then fails both tests).
  const QuadMask counted = ~((determinant < 1e-14) & (determinant > -1e-14));
  const Quad first = ab * bt - bb * at;
  const Quad second = aa * bt - ab * at;
  ahead = counted & (first > 0.0) & (second > 0.0);
  behind = counted & (first < 0.0) & (second < 0.0);
}

// The number of lanes from `first` to `last` set in a mask of 0 / -1 lanes.
ORVANDEL_ALWAYS_INLINE int countLanes(const QuadMask &mask, int first, int last) {
  long long lanes[4];
  std::memcpy(lanes, &mask, sizeof(lanes));
  long long sum = 0;
  for (int l = first; l <= last; ++l) sum -= lanes[l];
  return static_cast<int>(sum);
}

// Points 0-3 under each rotation in a vector of their own, point 4 under
// both in the first two lanes of a third; its other two lanes have R = 0,
// so a = 0 makes aa bb - ab ab = 0 and they are skipped like a degenerate
// pair.
ORVANDEL_ALWAYS_INLINE void votes(const double *rotations, const double *t, const double *x,
                                  const double *y, const double *u, const double *v,
                                  int counts[4]) {
  Quad xs, ys, us, vs;
  load(xs, x);
  load(ys, y);
  load(us, u);
  load(vs, v);
  for (int r = 0; r < 2; ++r) {
    Quad m[9];
    for (int k = 0; k < 9; ++k) broadcast(m[k], rotations[9 * r + k]);
    QuadMask ahead, behind;
    laneVotes(m, xs, ys, us, vs, t, ahead, behind);
    counts[2 * r] = countLanes(ahead, 0, 3);
    counts[2 * r + 1] = countLanes(behind, 0, 3);
  }
  Quad m[9], x4, y4, u4, v4;
  // Built in registers from two broadcasts and lane masks: a quad assembled
  // in memory and read back whole would wait for its separate stores.
  const QuadMask firstLane = {-1, 0, 0, 0}, secondLane = {0, -1, 0, 0};
  for (int k = 0; k < 9; ++k) {
    Quad first, second;
    broadcast(first, rotations[k]);
    broadcast(second, rotations[9 + k]);
    m[k] = (Quad)(((QuadMask)first & firstLane) | ((QuadMask)second & secondLane));
  }
  broadcast(x4, x[4]);
  broadcast(y4, y[4]);
  broadcast(u4, u[4]);
  broadcast(v4, v[4]);
  QuadMask ahead, behind;
  laneVotes(m, x4, y4, u4, v4, t, ahead, behind);
  for (int r = 0; r < 2; ++r) {
    counts[2 * r] += countLanes(ahead, r, r);
    counts[2 * r + 1] += countLanes(behind, r, r);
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
