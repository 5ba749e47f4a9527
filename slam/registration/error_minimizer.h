#ifndef ORVANDEL_SLAM_REGISTRATION_ERROR_MINIMIZER_H_
#define ORVANDEL_SLAM_REGISTRATION_ERROR_MINIMIZER_H_

// The step of one ICP iteration: the rigid motion that best moves the
// matched reading points onto their reference points, and the covariance of
// that motion.
//
// The covariance follows Censi's estimate for a least-squares registration
// with fixed pairs: with the cost's Hessian H over the six motion parameters
// (rotation angles about x, y, z, then translation) and independent noise of
// standard deviation sigma on every coordinate of both clouds, the motion's
// covariance is 2 sigma^2 H^-1. Directions the pairs do not constrain at all
// (a plane leaves two translations and one rotation free) get a variance a
// billion times that of the best-constrained direction instead of an
// infinite one, so eigenvalues stay finite and their ratios meaningful.

#include <Eigen/Core>
#include <memory>

namespace slam {

// The pairs that passed the outlier filters, with their weights.
struct IcpMatchedPoints {
  Eigen::Matrix3Xf reading;           // reading points, moved by the current estimate
  Eigen::Matrix3Xf reference;         // their reference points
  Eigen::Matrix3Xf referenceNormals;  // the reference points' normals (may be empty)
  Eigen::VectorXf weights;
};

class ErrorMinimizer {
 public:
  using Covariance = Eigen::Matrix<double, 6, 6>;

  virtual ~ErrorMinimizer() = default;

  // The 4x4 motion that takes the reading onto the reference. Throws
  // IcpConvergenceError without pairs or with a non-finite result.
  virtual Eigen::Matrix4f compute(const IcpMatchedPoints &matched) = 0;

  // Covariance of the motion found by the last `compute`, ordered (rotation,
  // translation): the lower-right 3x3 block belongs to the translation.
  virtual const Covariance &covariance() const = 0;
};

// Minimises the distances of the reading points to the tangent planes of
// their reference points (which need normals). With `force4Dof` only the
// rotation about the z axis and the translation move: roll and pitch stay.
std::unique_ptr<ErrorMinimizer> createPointToPlaneMinimizer(bool force4Dof);

// Minimises the distances between paired points (closed form, by SVD).
std::unique_ptr<ErrorMinimizer> createPointToPointMinimizer();

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_ERROR_MINIMIZER_H_
