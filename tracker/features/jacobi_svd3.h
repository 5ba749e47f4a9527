#ifndef ORVANDEL_TRACKER_FEATURES_JACOBI_SVD3_H_
#define ORVANDEL_TRACKER_FEATURES_JACOBI_SVD3_H_

// The singular vectors of a 3x3 float matrix by two-sided Jacobi sweeps, for
// the rotation fit of the rotation-only sample consensus, which solves one per
// sample. The operations and their order are those of Eigen's JacobiSVD of a
// fixed 3x3 float matrix with full U and V (scaling by the largest entry,
// sweeps over the pairs (1, 0), (2, 0), (2, 1) until every off-diagonal entry
// is at the level of rounding, signs made positive, singular values sorted
// in decreasing order), so that U and V have its bits; without its general
// machinery (preconditioners, strided rotations, out-of-line 2x2 steps) the
// same arithmetic takes a fraction of the time.

#include <Eigen/Core>

namespace tracker {

// matrix = U diag(s) V^T with U and V orthogonal and s decreasing. False when
// an entry of the matrix is not finite; U and V are then the identity.
bool jacobiSvd3(const Eigen::Matrix3f &matrix, Eigen::Matrix3f *u, Eigen::Matrix3f *v);

// The singular vectors of `count` matrices (nine floats each, column-major,
// one after the other) into u and v, laid out alike: for each the bits of
// jacobiSvd3(), identities for a matrix with an entry that is not finite.
// Where util::cpuHasAvx512Vl() or util::cpuHasAvx() holds, eight at a time
// in the lanes of a vector: the sweeps of one sample are a chain of
// dependent square roots and divisions, and eight such chains side by side
// take little longer than one. The 32 registers of AVX-512VL hold the three
// matrices of the eight sweeps, which AVX spills to the stack.
void jacobiSvd3Batch(const float *matrices, int count, float *u, float *v);

// The same through the lanes of one instruction set only where the
// processor has it (false and nothing written otherwise), and one matrix
// after the other: the references of the tests.
bool jacobiSvd3BatchAvx512Vl(const float *matrices, int count, float *u, float *v);
bool jacobiSvd3BatchAvx(const float *matrices, int count, float *u, float *v);
void jacobiSvd3BatchBaseline(const float *matrices, int count, float *u, float *v);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_JACOBI_SVD3_H_
