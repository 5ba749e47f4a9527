#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_TWO_COLUMN_PSEUDO_INVERSE_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_TWO_COLUMN_PSEUDO_INVERSE_H_

// The Moore-Penrose pseudo-inverse of a 3x2 matrix, as the two-view
// triangulation needs it for its two rays: the minimum-norm least-squares
// solution, also for parallel rays (rank 1).

#include <Eigen/Core>

namespace odometry {

using PseudoInverseInput = Eigen::Matrix<double, 3, 2>;
using PseudoInverse = Eigen::Matrix<double, 2, 3>;

// Through Eigen's complete orthogonal decomposition of [M | 0], for any M.
PseudoInverse pseudoInverseByDecomposition(const PseudoInverseInput &M);

// The same bits as pseudoInverseByDecomposition for every M. Two independent
// columns, the case of two triangulated rays, take a written-out form of the
// decomposition's steps, zero entries included where they change none of
// its branches. Rank 1, entries that are not finite or of extreme scale, and
// a step that would reach a branch or a signed zero the written-out form
// does not follow (a zero below the first entry of the longer column, for
// one) are handed to the decomposition.
PseudoInverse pseudoInverse(const PseudoInverseInput &M);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_TWO_COLUMN_PSEUDO_INVERSE_H_
