#ifndef ORVANDEL_TRACKER_FEATURES_CHEIRALITY_VOTES_H_
#define ORVANDEL_TRACKER_FEATURES_CHEIRALITY_VOTES_H_

// The vote by which the five-point estimator picks one of the four poses of
// an essential matrix: for the two rotations R (each with t and -t) and the
// five sample points p = (x, y, 1), q = (u, v, 1), the signs of the two
// depths of d2 q = d1 R p + t in the least-squares sense, by Cramer's
// numerators. The ten (rotation, point) pairs go four to a vector (AVX where
// util::cpuHasAvx() holds, else two SSE2 pairs), each lane taking the
// operations of the scalar expressions in their order:
//   a = R p: a_i = (R_i0 x + R_i1 y) + R_i2,
//   aa = (a0 a0 + a1 a1) + a2 a2, bb = (u u + v v) + 1, ab = (a0 u + a1 v) + a2,
//   at = (a0 t0 + a1 t1) + a2 t2, bt = (u t0 + v t1) + t2,
// a pair with |aa bb - ab ab| < 1e-14 is skipped, and otherwise
// ab bt - bb at and aa bt - ab at both positive vote for (R, t), both
// negative for (R, -t).

namespace tracker {

// rotations: two row-major 3x3 matrices; t: 3 entries; x, y, u, v: the five
// points' coordinates. counts[2 r] and counts[2 r + 1] receive the votes for
// (rotation r, t) and (rotation r, -t).
void cheiralityVotes(const double *rotations, const double *t, const double *x, const double *y,
                     const double *u, const double *v, int counts[4]);

// The same, compiled for the baseline only: the reference of the tests.
void cheiralityVotesBaseline(const double *rotations, const double *t, const double *x,
                             const double *y, const double *u, const double *v, int counts[4]);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_CHEIRALITY_VOTES_H_
