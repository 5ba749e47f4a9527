#ifndef ORVANDEL_TRACKER_FEATURES_ROOT_REFINEMENT_LANES_H_
#define ORVANDEL_TRACKER_FEATURES_ROOT_REFINEMENT_LANES_H_

// Up to four isolated real roots of one polynomial refined side by side, one
// per lane of a vector of four doubles (AVX where util::cpuHasAvx() holds,
// else two SSE2 pairs). The refinement of a root is a chain of dependent
// Horner steps, so a lone root leaves most of the processor idle; in lanes
// the roots of a polynomial share the latency of one.
//
// Each lane takes the steps of the scalar refinement: from the middle of its
// bracket (low, high], where p changes sign, Newton steps that fall back to
// bisection when a step leaves the bracket or does not halve the previous
// one, until the value is within its rounding error of zero or the step or
// the bracket is at the level of rounding, at most 100 steps. A lane that
// has stopped keeps its values while the others go on, so every root has the
// bits of its own scalar refinement.

namespace tracker {

constexpr int kRootLanes = 4;

// coefficients[i] multiplies t^i, magnitudes[i] is its absolute value
// (i = 0 .. degree). For each lane k < count: found[k] is false when p does
// not change sign in (low[k], high[k]], else roots[k] is the root there (high
// itself when p vanishes at high). Lanes from count on are not read or written.
void refineRootsInLanes(const double *coefficients, const double *magnitudes, int degree,
                        const double *low, const double *high, int count, double *roots,
                        bool *found);

// The same, compiled for the baseline only: the reference of the tests.
void refineRootsInLanesBaseline(const double *coefficients, const double *magnitudes, int degree,
                                const double *low, const double *high, int count, double *roots,
                                bool *found);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_ROOT_REFINEMENT_LANES_H_
